#pragma once
// LayoutOwnerSelectionIndex: which elements of a chosen set (the selection) lie in a stretch of a
// kernel sequence, for one kernel version.
//
// Two sequences are indexed: each storyline's serial sequence and the ownership tour (where an
// element's subtree is one contiguous run of tokens). For every rope page with selected elements
// below it the index stores how many, stamped with the page object's identity; a count is used
// only for the page with that very identity, so stale entries of vanished pages are harmless, and
// the counts of unchanged pages carry over from version to version. A range query costs the path
// lengths plus the selected elements found; advance recounts only pages the update created.
//
// Values are immutable and share structure with their predecessors; UI thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/sequence_view.hpp>
#include <velmor_timeline/layout/layout_update.hpp>

namespace velmor::timeline::layout {

class LayoutOwnerSelectionIndex {
 public:
  struct SelectedPage {
    std::uint64_t stamp = 0;
    std::int64_t count = 0;
  };
  using PageCounts = PersistentRadix<SelectedPage>;

  [[nodiscard]] static LayoutOwnerSelectionIndex empty(TimelineVersionRef version);

  [[nodiscard]] const TimelineVersionRef& version() const noexcept { return version_; }
  [[nodiscard]] const PersistentRadix<ElementHandle>& selected() const noexcept { return selected_; }
  [[nodiscard]] const PageCounts& serialPages() const noexcept { return serialPages_; }
  [[nodiscard]] const PageCounts& ownershipPages() const noexcept { return ownershipPages_; }
  [[nodiscard]] bool contains(ElementHandle element) const;

  // Removals first. State errors "duplicate or inconsistent owner subscription", "cannot subscribe
  // a stale or detached owner", "inconsistent selected page count". Nothing handled: this index.
  [[nodiscard]] LayoutOwnerSelectionIndex subscribe(std::span<const ElementHandle> added,
                                                    std::span<const ElementHandle> removed) const;
  // The same selection on update's target; a state error "owner index requires its exact adjacent
  // version" unless the update is incremental from this index's version.
  [[nodiscard]] LayoutOwnerSelectionIndex advance(const TimelineLayoutUpdate& update) const;
  // Called on the advanced index: the selected changed elements and those in the changed member
  // ranges of the changed storylines, before and after.
  [[nodiscard]] std::vector<ElementHandle> serialCandidates(const LayoutOwnerSelectionIndex& previous,
                                                            const TimelineLayoutUpdate& update) const;
  // Called on the advanced index: the selected elements inside the ownership subtrees of the touched
  // elements and of the changed member ranges, before and after, leaving out those known accepts
  // (a caller that has them already: a ripple near the start reaches every owner by both indexes,
  // and an owner left out needs no position of its own).
  [[nodiscard]] std::vector<ElementHandle> canonicalCandidates(
      const LayoutOwnerSelectionIndex& previous, const TimelineLayoutUpdate& update,
      const std::function<bool(ElementHandle)>& known = nullptr) const;

 private:
  friend struct velmor::timeline::detail::TestView;

  // The selected elements at positions [start, end) of a sequence of this index's version, in
  // order. RangeFailure "invalid owner range"; StateFailure "owner range uses a foreign sequence
  // page" for a root of another version.
  [[nodiscard]] std::vector<ElementHandle> inRange(const std::optional<TimelineSequenceNode>& root, std::int64_t start,
                                                   std::int64_t end, bool ownership) const;
  // inRange over a storyline's serial sequence, leaving out what twin (the same storyline's sequence
  // in the previous version, whose walk over the same range was just made) shares at the same
  // positions.
  [[nodiscard]] std::vector<ElementHandle> inRangeBeside(const std::optional<TimelineSequenceNode>& root,
                                                         const std::optional<TimelineSequenceNode>& twin,
                                                         std::int64_t start, std::int64_t end) const;
  // The intervals merged where they touch or overlap, each queried over the ownership sequence,
  // without the elements known accepts.
  [[nodiscard]] std::vector<ElementHandle> inOwnershipRanges(
      std::vector<RopeInterval> intervals, const std::function<bool(ElementHandle)>& known = nullptr) const;

  LayoutOwnerSelectionIndex(TimelineVersionRef version, PersistentRadix<ElementHandle> selected, PageCounts serial,
                            PageCounts ownership)
      : version_(std::move(version)),
        selected_(std::move(selected)),
        serialPages_(std::move(serial)),
        ownershipPages_(std::move(ownership)) {}
  void requireCandidateVersions(const LayoutOwnerSelectionIndex& previous, const TimelineLayoutUpdate& update,
                                const char* message) const;

  TimelineVersionRef version_;
  PersistentRadix<ElementHandle> selected_;
  PageCounts serialPages_;
  PageCounts ownershipPages_;
};

}  // namespace velmor::timeline::layout
