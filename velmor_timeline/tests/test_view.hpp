/*
 * Lets tests call inner steps of the layout index, rope editor, audio gain, retime map and writer
 * transaction through static functions of one stateless struct. For members that are private,
 * those classes must name this struct as a friend, so renaming it or its namespace breaks that
 * access. The object under test is passed in as the first argument where one is needed. Returned
 * references, pointers and spans do not own what they show, so that object has to outlive them.
 */
#pragma once
// The tests' one window on private steps of the kernel's classes; each forwards unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <velmor_timeline/engine/audio_gain.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/retime_map.hpp>
#include <velmor_timeline/engine/rope_editor.hpp>
#include <velmor_timeline/layout/layout_owner_selection.hpp>

namespace velmor::timeline::detail {

struct TestView {
  static std::vector<ElementHandle> inRange(const layout::LayoutOwnerSelectionIndex& index,
                                            const std::optional<TimelineSequenceNode>& root, std::int64_t start,
                                            std::int64_t end, bool ownership) {
    return index.inRange(root, start, end, ownership);
  }
  static std::vector<ElementHandle> inOwnershipRanges(const layout::LayoutOwnerSelectionIndex& index,
                                                      std::vector<RopeInterval> intervals) {
    // The list is taken by value and moved on, so a caller that passes a named vector keeps its
    // own copy intact.
    return index.inOwnershipRanges(std::move(intervals));
  }
  template <class... Args>
  static RopeRoot bulkBuild(RopeEditor& editor, Args&&... args) {
    // Forwards any argument list with its value categories, so a change to the parameters of
    // bulkBuild needs no edit here.
    return editor.bulkBuild(std::forward<Args>(args)...);
  }
  static const RopePage* findPage(const RopeEditor& editor, std::int64_t id) { return editor.findPage(id); }
  static std::optional<RopeParent> findParent(const RopeEditor& editor, std::int64_t pageId) {
    return editor.findParent(pageId);
  }
  static std::optional<RopeLocation> findLocation(const RopeEditor& editor, ElementHandle handle) {
    return editor.findLocation(handle);
  }
  static std::optional<RopeSharedPosition> sharedPagePosition(const RopeEditor& editor, const RopePage& page,
                                                              const RopePage* expectedRoot,
                                                              const RopeRootLookup& rootLookup) {
    return editor.sharedPagePosition(page, expectedRoot, rootLookup);
  }
  static RationalTime exactProduct(const RationalTime& a, const RationalTime& b) {
    return AudioGainEnvelopeRecord::exactProduct(a, b);
  }
  static std::span<const std::int64_t> projectEnds(const RetimeMapRecord& map) { return map.projectEnds(); }

  // ---- The writer transaction's private steps ----
  static void setTransitionBoundary(TimelineTransaction& t, const TransitionBoundaryArgs& args) {
    t.setTransitionBoundary(args);
  }
  // This refers to the transaction's own member, not a snapshot: later changes show through it,
  // and it dangles once the transaction is gone.
  static const TransactionChanges& changes(const TimelineTransaction& t) { return t.changes_; }
  static void markElement(TimelineTransaction& t, std::int64_t key) { t.markChangedElement(key); }
  static void markStoryline(TimelineTransaction& t, std::int64_t key) { t.markChangedStoryline(key); }
  static const StorylineRecord& storyline(const TimelineTransaction& t, StorylineHandle s) { return t.storyline(s); }
  static void setRoot(TimelineTransaction& t, StorylineHandle s, const RopeRoot& root) { t.setRoot(s, root); }
  static RopeEditor& rope(TimelineTransaction& t) { return t.rope(); }
  static void setDurationTicks(TimelineTransaction& t, ElementHandle e, std::int64_t ticks) {
    // Looks up the element's current record for the third argument, so a test cannot pair the
    // handle with a record of another element.
    t.setDurationTicks(e, ticks, t.element(e));
  }
  template <class F>
  static auto deferSpans(TimelineTransaction& t, F&& action) {
    // The plain auto return type drops references, so an action that returns a reference hands
    // back a copy.
    return t.deferContainerSpanPropagation(std::forward<F>(action));
  }
  static std::int64_t pendingSpans(const TimelineTransaction& t) {
    // Gives just the number of pending keys, made signed so that tests can compare it with plain
    // integer literals.
    return static_cast<std::int64_t>(t.pendingContainerSpans_.keys().size());
  }
  static std::vector<RetimeSegmentRecord> composeBreakApartRetime(const TimelineTransaction& t,
                                                                  const ElementRecord& record, std::int64_t from,
                                                                  std::int64_t to, std::int64_t projectDuration) {
    return t.composeBreakApartRetime(record, from, to, projectDuration);
  }
  static void detachDefinitionInstance(TimelineTransaction& t, ElementHandle e) { t.detachDefinitionInstance(e); }
};

}  // namespace velmor::timeline::detail
