#pragma once
// TimelineClock: every position inside the kernel is a signed 64-bit count of ticks at
// 1,411,200,000 ticks per second (2^10 * 3^2 * 5^5 * 7^2). The frame durations of 24, 25, 30, 48,
// 50 and 60 fps, their 1000/1001 variants, and the sample periods of 44.1 to 192 kHz are whole
// tick counts. Conversions are exact: a time that is not a whole number of ticks is refused.

#include <cstdint>

#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {

namespace detail {
// The exact tick count of time at ticksPerSecond (>= 1). ArgumentFailure ("time", "is not exactly
// representable by this timeline clock") when it is not a whole tick; RangeFailure ("time converts
// outside signed 64-bit tick range") when the count does not fit.
[[nodiscard]] std::int64_t rationalToTicks(const RationalTime& time, std::int64_t ticksPerSecond);

// The tick count of a grid or frame-step quantum, at least 1. ArgumentFailure ("quantum") when the
// quantum is not positive ("must be positive") or shorter than one tick ("is below clock
// precision"), then the conversion failures of detail::rationalToTicks.
[[nodiscard]] std::int64_t positiveGridTicks(const RationalTime& quantum);
}  // namespace detail

struct TimelineClock {
  static constexpr std::int64_t ticksPerSecond = 1'411'200'000;

  [[nodiscard]] static std::int64_t toTicks(const RationalTime& time) {
    return detail::rationalToTicks(time, ticksPerSecond);
  }
  // ticks / 1,411,200,000, reduced.
  [[nodiscard]] static RationalTime fromTicks(std::int64_t ticks) noexcept {
    return RationalTime::timelineTicks(ticks);
  }
};

}  // namespace velmor::timeline
