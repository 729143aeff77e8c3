#pragma once
// LayoutTailConnectionMove: connected clips dragged past the end of a serial storyline hang on a
// gap grown at its end (the tail gap), one group length per preview while the pointer keeps
// pushing; back over content they anchor on the content again. The gap's progress travels from
// each preview of the drag to the next on the preview itself. The tail-gap plan and its
// application are shared with the primary drop, detach and incoming-clip edits.

#include <cstdint>
#include <functional>
#include <optional>

#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_connection_selection.hpp>

namespace velmor::timeline::layout {

using LayoutNewGapId = std::function<ElementId()>;

class LayoutTailConnectionMove {
 public:
  // Absent when the storyline is not serial, a root lies elsewhere, or no root reaches the end
  // and the drag has no tail plan yet. State error "tail move requires the exact published
  // projection"; LayoutStructuralError "mixed-side migration requires explicit destination order",
  // "no legal tail return anchor", "tail ID must identify the terminal gap".
  [[nodiscard]] std::optional<LayoutConnectionEditPreview> previewIfNeeded(
      const LayoutNewGapId& newGapId, ConnectionSide side, TimelineLayoutEngine& engine, TimelineKernel& kernel,
      ConnectionSide sourceSide, const LayoutConnectionEditPreview* previousEdit,
      const LayoutConnectionSelection& selection, std::int64_t timeDelta, std::int64_t depthDelta) const;
};

inline constexpr LayoutTailConnectionMove kLayoutTailConnectionMove{};

namespace detail {

// The tail gap for a group of duration starting at start, continuing previousEdit's plan. Absent
// without a previous plan while start lies before the end (initialTail, else the span).
[[nodiscard]] std::optional<LayoutTailGapProgress> planTailGap(const LayoutVersion& layout,
                                                               const LayoutNewGapId& newGapId, std::int64_t duration,
                                                               const LayoutConnectionEditPreview* previousEdit,
                                                               const TimelineQuery& query, std::int64_t start,
                                                               StorylineHandle storyline,
                                                               std::optional<std::int64_t> initialTail = std::nullopt);

// Gives the storyline's terminal gap the progress's span, appending it when no element has its id.
ElementHandle applyTailGap(TimelineTransaction& transaction, TimelineKernel& kernel, const TimelineQuery& query,
                           StorylineHandle storyline, const LayoutTailGapProgress& progress);

ElementHandle appendConnectionTailGap(std::int64_t duration, const ElementId& id, std::int64_t index,
                                      TimelineKernel& kernel, StorylineHandle storyline,
                                      TimelineTransaction& transaction);

}  // namespace detail
}  // namespace velmor::timeline::layout
