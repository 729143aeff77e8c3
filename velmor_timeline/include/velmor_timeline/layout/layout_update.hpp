#pragma once
// TimelineLayoutUpdate: the step from one kernel version to another, with the kernel's change set
// and the connection targets whose bodies an incremental projection must recompute.
//
// An update is an immutable value tied to its two versions (held by strong reference, compared by
// identity). The changed member ranges of a storyline are compared once per update and shared by
// its copies; the target sets are recomputed on every call. The member-range, record-change and
// target operations need an incremental update; on a full or initial one they fail with a state
// error "full layout update requires initial scene projection".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <velmor_timeline/engine/changes.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::timeline::layout {

// A connected clip whose anchor only moved along its storyline, with the time it moved.
struct ShiftedConnectionTarget {
  ElementHandle target;
  std::int64_t shift = 0;
};

class TimelineLayoutUpdate {
 public:
  // The first build of a layout: no previous version, the version's own change set, full.
  [[nodiscard]] static TimelineLayoutUpdate initial(TimelineVersionRef version);
  // The kernel's change set from previous to next; full exactly when it is a full rebuild. A state
  // error "change set is not bound to the supplied versions" when its revisions are not theirs;
  // the kernel's failure for a version of another lineage passes through.
  [[nodiscard]] static TimelineLayoutUpdate between(const TimelineKernel& kernel, TimelineVersionRef previous,
                                                    TimelineVersionRef next);

  // Null only for an initial update.
  [[nodiscard]] const TimelineVersionRef& previous() const noexcept { return previous_; }
  [[nodiscard]] const TimelineVersionRef& next() const noexcept { return next_; }
  [[nodiscard]] const TimelineChangeSet& changeSet() const noexcept { return changeSet_; }
  [[nodiscard]] bool full() const noexcept { return full_; }
  [[nodiscard]] bool isInitial() const noexcept { return previous_ == nullptr; }

  [[nodiscard]] auto changedStorylines() const { return changeSet_.changedStorylines(); }
  [[nodiscard]] auto changedElements() const { return changeSet_.changedElements(); }
  [[nodiscard]] auto changedConnectionOrders() const { return changeSet_.changedConnectionOrders(); }

  // The kernel's changed member ranges of storyline s from previous to next (membershipOnly as the
  // kernel's query takes it), compared on the first call and kept for the update's lifetime.
  [[nodiscard]] const StorylineMemberChanges& storylineMemberChanges(StorylineHandle s,
                                                                     bool membershipOnly = false) const;
  // Both kinds of those, with the runs that shared pages only moved, from the same comparison.
  [[nodiscard]] const StorylineMemberChangeKinds& storylineMemberChangeKinds(StorylineHandle s) const;

  // Empty when the change set's connection (transition) flag is clear.
  [[nodiscard]] std::vector<ConnectionRecordChange> connectionRecordChanges() const;
  [[nodiscard]] std::vector<TransitionRecordChange> transitionRecordChanges() const;

  // Targets whose connection changed, plus, for those that moved (appeared, vanished, changed
  // their local context or their order's storyline or side), the targets of the connections
  // anchored in their subtrees whose anchor storyline includeStoryline accepts (null: every one).
  // Distinct, in first-found order.
  [[nodiscard]] std::vector<ElementHandle> connectionProjectionTargets(
      const std::function<bool(StorylineHandle)>& includeStoryline = nullptr) const;
  // Targets of the connections anchored in the changed member ranges of the changed storylines,
  // before and after. A storyline with changed members is skipped unless memberFilter accepts it;
  // a connection counts when anchorFilter(storyline, anchor's local storyline) accepts it. An anchor
  // live in both versions at the same local context with the very same connection records is left
  // out: only its index moved, so its connected clips did not. With shifted, such an anchor that
  // moved along the same local storyline gives its targets there instead, with the time it moved
  // (their starts follow the anchor's by the connections' own offsets). The walk stops once it found
  // limit targets: the list then starts as the whole one would.
  [[nodiscard]] std::vector<ElementHandle> serialConnectionProjectionTargets(
      const std::function<bool(StorylineHandle)>& memberFilter,
      const std::function<bool(StorylineHandle, StorylineHandle)>& anchorFilter,
      std::size_t limit = std::numeric_limits<std::size_t>::max(),
      std::vector<ShiftedConnectionTarget>* shifted = nullptr) const;

 private:
  struct MemberChangesMemo;

  TimelineLayoutUpdate(TimelineVersionRef previous, TimelineVersionRef next, TimelineChangeSet changeSet, bool full);
  void requireIncremental() const;

  TimelineVersionRef previous_;
  TimelineVersionRef next_;
  TimelineChangeSet changeSet_;
  bool full_;
  std::shared_ptr<MemberChangesMemo> memberChanges_;
};

}  // namespace velmor::timeline::layout
