/*
 * Plans deletions as deferred transaction steps and previews them. selection reduces the chosen
 * elements to ranges not covered by an earlier one and queues one erase for each, by connection id
 * or by storyline index. The other two factories wrap a single erase and carry no base version, so
 * the staleness check in preview concerns selection plans only.
 */
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>

#include <velmor_timeline/layout/layout_connection_selection.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>

namespace velmor::timeline::layout {

LayoutCascadeDeleteEdit LayoutCascadeDeleteEdit::selection(std::span<const ElementHandle> elements,
                                                           StorylineHandle storyline,
                                                           const TimelineVersionRef& version) {
  const TimelineQuery& query = version->sharedQuery();
  std::vector<LayoutTransactionEdit> steps;
  // End of the last kept range. With ranges 0 to 50, 10 to 20 and 50 to 60, the second is skipped
  // and the third kept. This relies on the ranges arriving by ascending start.
  std::int64_t reach = -1;
  for (const LayoutSelectedRange& range : detail::selectedOwnershipRanges(elements, query, storyline)) {
    if (range.start < reach) continue;
    reach = range.end;
    if (isLiveConnectedClip(query, range.element)) {
      steps.emplace_back(
          [id = query.connectionForTarget(range.element)->id()](TimelineTransaction& t) { t.eraseConnected(id); });
      continue;
    }
    const std::int64_t index = query.positionOf(range.element).index;
    steps.emplace_back([index, storyline](TimelineTransaction& t) { t.erase(index, storyline); });
  }
  return LayoutCascadeDeleteEdit(
      [steps = std::move(steps)](TimelineTransaction& t) {
        // The indexes were read before anything was erased, so the steps run from the back:
        // erasing index 2 first would move the member at 5 to 4.
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)(t);
      },
      version);
}

// start goes to the same erase call as the index in selection, so it is a member position and not
// a tick.
LayoutCascadeDeleteEdit LayoutCascadeDeleteEdit::serialRange(std::int64_t start, StorylineHandle storyline) {
  if (start < 0) throw RangeFailure("start", "Value not in range", start);
  return LayoutCascadeDeleteEdit([start, storyline](TimelineTransaction& t) { t.erase(start, storyline); }, nullptr);
}

LayoutCascadeDeleteEdit LayoutCascadeDeleteEdit::connection(ConnectionId id) {
  return LayoutCascadeDeleteEdit([id = std::move(id)](TimelineTransaction& t) { t.eraseConnected(id); }, nullptr);
}

LayoutConnectionEditPreview LayoutCascadeDeleteEdit::preview(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                             const TimelineLayoutSceneProjection& projection) const {
  if (base_ && base_ != projection.version()) throw StateFailure("delete selection plan is stale");
  return detail::prepareConnectionEdit(edit_, engine, kernel, projection);
}

}  // namespace velmor::timeline::layout
