#pragma once
// Pieces scene evaluation, group composition and plan validation share.

#include <algorithm>
#include <cmath>
#include <vector>

#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>
#include <velmor_runtime/scene.hpp>

namespace velmor::runtime::detail {

// A render-size side as the canvas uses it: clamped to 0..4294967295 and truncated (NaN: 0).
[[nodiscard]] inline std::uint32_t output_side(double side) noexcept {
  if (!(side > 0.0)) return 0;
  if (side >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(side);
}

// The plan's visual layers, stably sorted by lane.
[[nodiscard]] inline std::vector<const VideoLayer*> lane_order(const VisualLayers& layers) {
  std::vector<const VideoLayer*> ordered;
  ordered.reserve(layers.size());
  for (const VideoLayer& layer : layers) ordered.push_back(&layer);
  std::ranges::stable_sort(ordered, {}, &VideoLayer::lane);
  return ordered;
}

template <class T>
[[nodiscard]] std::unexpected<RuntimeError> canvas_failure(const graphics::WinResult<T>& result) {
  return std::unexpected(playback_contract::runtime_error_from_windows(result.error()));
}

[[nodiscard]] inline const playback_contract::Json* json_member(const playback_contract::Json& object,
                                                                std::string_view key) noexcept {
  return playback_contract::find_json_member(object, key);
}

[[nodiscard]] inline gpu::RectF rect_of(const Rect& r) noexcept { return gpu::RectF{r.left, r.top, r.right, r.bottom}; }

}  // namespace velmor::runtime::detail
