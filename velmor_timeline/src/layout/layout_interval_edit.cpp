#include <velmor_timeline/layout/layout_interval_edit.hpp>

#include <algorithm>
#include <unordered_set>

#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {

std::string toString(LayoutTrimEdge edge) {
  return edge == LayoutTrimEdge::leading ? "LayoutTrimEdge.leading" : "LayoutTrimEdge.trailing";
}

namespace detail {

std::vector<LayoutSelectedRange> selectedOwnershipRanges(std::span<const ElementHandle> selection,
                                                         const TimelineQuery& query, StorylineHandle storyline) {
  if (!query.containsStoryline(storyline) || query.storylineTimeDomain(storyline) != TimeDomain::serial) {
    throw LayoutStructuralError("selection edit requires a serial definition");
  }
  std::vector<LayoutSelectedRange> ranges;
  std::unordered_set<std::int64_t> seen;
  for (const ElementHandle element : selection) {
    if (!seen.insert(element.packedKey()).second) continue;
    const auto stale = [] { return LayoutStructuralError("selection contains a stale or foreign element"); };
    std::optional<RopeInterval> interval;
    try {
      interval = query.ownershipIntervalIfAttached(element);
    } catch (const TimelineFailure&) {
      throw stale();
    }
    if (!interval || query.localContext(element).storyline != storyline) throw stale();
    ranges.push_back({element, interval->end, interval->start});
  }
  if (ranges.empty()) throw LayoutStructuralError("empty element selection");
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return ranges;
}

}  // namespace detail
}  // namespace velmor::timeline::layout
