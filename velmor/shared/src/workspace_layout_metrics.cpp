/*
 * Works out limits for the sidebar width and the timeline height from the space available.
 */
#include <velmor/shared/workspace_layout_metrics.hpp>

#include <algorithm>

namespace velmor::shared {

double WorkspaceLayoutMetrics::sidebarMaximumWidth(double availableWidth) noexcept {
  return std::clamp(availableWidth - 320, 220.0, 320.0);
}

double WorkspaceLayoutMetrics::resolveTimelineHeight(std::optional<double> preferred, double availableHeight) noexcept {
  const double available = std::max(0.0, availableHeight - 2 - 180);
  // Lowered with the space to keep clamp's bounds in order: height 300 leaves 118 for both.
  const double minimum = std::min(available, 220.0);
  return std::clamp(preferred.value_or(0.36 * availableHeight), minimum, available);
}

}  // namespace velmor::shared
