#pragma once
// Edits that change the time extent of clips without touching their stacking order: the selected
// ranges the selection edits share, and the trim edge.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::timeline::layout {

// Text form "LayoutTrimEdge.leading" or "LayoutTrimEdge.trailing".
enum class LayoutTrimEdge : std::uint8_t { leading, trailing };
[[nodiscard]] std::string toString(LayoutTrimEdge edge);

// One selected element with its entry and exit positions in the ownership tree's Euler tour.
struct LayoutSelectedRange {
  ElementHandle element;
  std::int64_t end = 0;
  std::int64_t start = 0;
};

namespace detail {
// The distinct selected elements of a serial storyline, in ownership-tree order. LayoutStructuralError
// "selection edit requires a serial definition", "selection contains a stale or foreign element",
// "empty element selection".
[[nodiscard]] std::vector<LayoutSelectedRange> selectedOwnershipRanges(std::span<const ElementHandle> selection,
                                                                       const TimelineQuery& query,
                                                                       StorylineHandle storyline);
}  // namespace detail

}  // namespace velmor::timeline::layout
