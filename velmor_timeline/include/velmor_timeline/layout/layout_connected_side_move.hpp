#pragma once
// LayoutConnectedSideMove: connected clips dragged across the primary storyline to its other side.
//
// The kernel edit re-anchors the moved roots and puts their connections at the end of the other
// side's connection order; the target resolver then chooses their semantic place there, and the
// clips keep their distance from the primary storyline plus the drag's depth delta. Stateless.

#include <cstdint>

#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_connection_selection.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {

class LayoutConnectedSideMove {
 public:
  // State error "side move requires the exact published projection"; LayoutStructuralError
  // "mixed-side migration requires one explicit destination scope", "mixed destination order must
  // exactly cover the carried set"; LayoutPolicyViolation "side move needs complete source and
  // destination visible scopes", "side migration changed its rigid footprint", "destination side
  // requires an explicit policy", "side move is blocked by placement policy".
  [[nodiscard]] LayoutConnectionEditPreview preview(ConnectionSide side, TimelineLayoutEngine& engine,
                                                    TimelineKernel& kernel, const LayoutConnectionSelection& selection,
                                                    std::int64_t timeDelta, std::int64_t depthDelta = 0,
                                                    const LayoutConnectionEditPreview* previousEdit = nullptr) const;
};

inline constexpr LayoutConnectedSideMove kLayoutConnectedSideMove{};

namespace detail {

// The top on the destination stack that keeps a body's inner distance from the primary storyline,
// plus depthDelta; top and placedHeight are its projected placement's on the source stack.
[[nodiscard]] std::int64_t sideMoveRequestedTop(const LayoutStackPolicy& from, const LayoutStackPolicy& to,
                                                std::int64_t top, std::int64_t placedHeight, std::int64_t height,
                                                std::int64_t depthDelta);

}  // namespace detail
}  // namespace velmor::timeline::layout
