#pragma once
// The preview's fixed colour and scrubbing policy, and the tick conversions both previews share.

#include <cstdint>

#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>

namespace velmor::preview {

inline constexpr std::int64_t kTicksPerSecond = 1'411'200'000;

// rec709 out, headroom 4 to 1, audible scrubbing.
struct PreviewPolicy {
  native_bridge::RenderColorSpace outputColorSpace = native_bridge::RenderColorSpace::rec709;
  double sourceHeadroom = 4.0;
  double targetHeadroom = 1.0;
  native_bridge::SkimmingMode skimmingMode = native_bridge::SkimmingMode::audible;

  [[nodiscard]] native_bridge::RenderColorPolicy colorPolicy() const {
    return native_bridge::RenderColorPolicy{outputColorSpace, sourceHeadroom, targetHeadroom};
  }
  [[nodiscard]] native_bridge::RenderToneMapping toneMapping() const {
    return native_bridge::RenderToneMapping::headroom(sourceHeadroom, targetHeadroom);
  }
};

// The engine's time of a tick: tick / 1,411,200,000.
[[nodiscard]] native_bridge::MediaTime tickTime(std::int64_t tick);
// Whole ticks of a time, rounded down (towards minus infinity); saturates at the int64 range.
[[nodiscard]] std::int64_t floorTicks(const native_bridge::MediaTime& time) noexcept;
// Whole ticks of a time, rounded to the nearest (halves away from zero); saturates likewise.
[[nodiscard]] std::int64_t nearestTicks(const native_bridge::MediaTime& time) noexcept;
// The start of the frame that holds the last tick: frameTicks × ((duration − 1) ÷ frameTicks),
// 0 for a duration below 1 tick or a frame of no ticks.
[[nodiscard]] std::int64_t lastFrameStart(std::int64_t durationTicks, std::int64_t frameTicks) noexcept;

}  // namespace velmor::preview
