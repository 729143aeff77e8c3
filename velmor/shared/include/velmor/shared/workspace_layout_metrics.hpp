#pragma once
// The size rules that the desktop workspace shell shares with the editor layout. Pure functions.

#include <optional>

namespace velmor::shared {

struct WorkspaceLayoutMetrics {
  // clamp(width - 320, 220, 320).
  [[nodiscard]] static double sidebarMaximumWidth(double availableWidth) noexcept;
  // The preferred height (0.36 of the height when none) clamped between min(available, 220) and
  // the available height, which is the height less 182 (180 above the timeline, 2 between).
  [[nodiscard]] static double resolveTimelineHeight(std::optional<double> preferred, double availableHeight) noexcept;
};

}  // namespace velmor::shared
