#pragma once
// How the grabbed point of a drag relates to the dragged body, and where a pointer would put it.
// Every integer step is checked: LayoutNumericOverflow "signed 64-bit overflow during <step>".

#include <cstdint>
#include <optional>

#include <velmor_timeline/layout/layout_camera.hpp>

namespace velmor::timeline_ui {

struct TimelineViewportDragCoordinates {
  std::int64_t targetStart = 0;
  std::int64_t requestedTop = 0;
  std::int64_t pointerY = 0;
  std::int64_t timeDelta = 0;
  std::int64_t depthDelta = 0;
};

struct TimelineViewportDragAnchor {
  std::int64_t sourceStart = 0;
  std::int64_t sourceTop = 0;
  std::int64_t grabTickOffset = 0;
  double grabFraction = 0;
  double grabY = 0;

  // ArgumentFailure on "screenX" "must be finite".
  [[nodiscard]] static TimelineViewportDragAnchor capture(const timeline::layout::TimelineCamera& camera,
                                                          std::int64_t sourceStart, std::int64_t sourceTop,
                                                          const timeline::layout::TimelineViewportRect& viewport,
                                                          double screenX, double screenY);
  // The nearest tick to the grabbed point, halves away from zero, raised to minimumTargetStart.
  [[nodiscard]] TimelineViewportDragCoordinates resolve(const timeline::layout::TimelineCamera& camera,
                                                        const timeline::layout::TimelineViewportRect& viewport,
                                                        double screenX, double screenY,
                                                        std::optional<std::int64_t> minimumTargetStart = {}) const;
};

}  // namespace velmor::timeline_ui
