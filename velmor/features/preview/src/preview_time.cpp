/*
 * Turns tick counts into the preview's clock texts and works out the ticks that seeks and frame
 * steps aim at. Frame lengths come from frameTicks, which falls back to a thirtieth of a second
 * rather than failing, so toolbarTime can divide by it. No function keeps state, and negative
 * ticks read as zero in the texts.
 */
#include <velmor/features/preview/preview_time.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <velmor_base/checked.hpp>
#include <velmor_preview/preview_policy.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::features::preview::detail {

namespace {

constexpr std::int64_t kThirtyFpsFrame = kTicksPerSecond / 30;

// Frames per second of a frame of n/d seconds: d/n rounded half away from zero, at least 1.
std::int64_t framesPerSecond(const timeline::RationalTime& frame) noexcept {
  const std::int64_t n = frame.numerator();
  const std::int64_t d = frame.denominator();
  if (n <= 0) return 30;
  const std::int64_t whole = d / n;
  const std::int64_t rest = d % n;
  // Compares rest with n - rest instead of doubling rest, which could overflow. For 1001/30000,
  // whole is 29 and rest is 971, more than the 30 left over, so the rate is 30.
  const std::int64_t rounded = rest >= n - rest ? whole + 1 : whole;
  return std::max<std::int64_t>(rounded, 1);
}

}  // namespace

std::int64_t frameTicks(const timeline::RationalTime& frameDuration) noexcept {
  if (frameDuration.numerator() <= 0) return kThirtyFpsFrame;
  try {
    const std::int64_t ticks = timeline::TimelineClock::toTicks(frameDuration);
    // A length of 0 would make toolbarTime divide by zero, so only positive lengths are returned.
    return ticks > 0 ? ticks : kThirtyFpsFrame;
  } catch (...) {
    return kThirtyFpsFrame;
  }
}

std::string toolbarTime(std::int64_t ticks, const timeline::RationalTime& frameDuration) {
  const std::int64_t length = frameTicks(frameDuration);
  const std::int64_t rate = framesPerSecond(frameDuration);
  const std::int64_t frames = std::max<std::int64_t>(ticks, 0) / length;
  // Seconds are counted in whole frames at the rounded rate: at rate 30, frame 95 reads
  // 00:00:03:05.
  const std::int64_t seconds = frames / rate;
  return fmt::format("{:02}:{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60, frames % rate);
}

std::string fullscreenTime(std::int64_t ticks) {
  const std::int64_t seconds = std::max<std::int64_t>(ticks, 0) / kTicksPerSecond;
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return fmt::format("{:02}:{:02}", minutes, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", minutes / 60, minutes % 60, seconds % 60);
}

std::int64_t seekTarget(std::int64_t tick, std::int64_t durationTicks, std::int64_t frameLength) noexcept {
  return std::clamp<std::int64_t>(tick, 0, velmor::preview::lastFrameStart(durationTicks, frameLength));
}

std::int64_t toolbarStepTarget(std::int64_t position, std::int64_t frameLength, int direction) noexcept {
  // Saturating: a step never wraps past the ends of the tick range; the seek clamps it anyway.
  return checked::saturating_add(position, direction < 0 ? -frameLength : frameLength);
}

std::int64_t frameBoundaryStep(std::int64_t position, std::int64_t frameLength, std::int64_t durationTicks,
                               int direction) noexcept {
  if (frameLength < 1) return std::clamp<std::int64_t>(position, 0, std::max<std::int64_t>(durationTicks, 0));
  // Floor division, so a position before 0 still lands on a frame boundary.
  std::int64_t frame = position / frameLength;
  // C++ division truncates towards zero: -5 / 10 gives 0, which is lowered to -1 here.
  if (position % frameLength != 0 && position < 0) --frame;
  const std::int64_t next = frame + (direction < 0 ? -1 : 1);
  const std::int64_t target = checked::saturating_mul(next, frameLength);
  // With frames of 10 ticks, position 25 steps forward to 30 and back to 10. The upper bound is
  // the duration itself, not the start of the last frame.
  return std::clamp<std::int64_t>(target, 0, std::max<std::int64_t>(durationTicks, 0));
}

}  // namespace velmor::features::preview::detail
