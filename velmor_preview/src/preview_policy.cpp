/*
 * Converts between fractional media times and whole ticks and finds where a last frame starts,
 * scaling in 128 bits so that results too large for 64 bits stop at the limit instead of wrapping.
 */
#include <velmor_preview/preview_policy.hpp>

#include <limits>

#include <velmor_base/wide_integer.hpp>

namespace velmor::preview {

namespace {

using checked::i128;

std::int64_t saturate(i128 value) noexcept {
  if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

native_bridge::MediaTime tickTime(std::int64_t tick) { return native_bridge::MediaTime(tick, kTicksPerSecond); }

std::int64_t floorTicks(const native_bridge::MediaTime& time) noexcept {
  const i128 scaled = static_cast<i128>(time.numerator()) * kTicksPerSecond;
  const i128 denominator = time.denominator();
  i128 quotient = scaled / denominator;
  // Division truncates toward zero, so a negative remainder needs one step down: -7/2 gives -3,
  // then -4.
  if (scaled % denominator != 0 && scaled < 0) --quotient;
  return saturate(quotient);
}

std::int64_t nearestTicks(const native_bridge::MediaTime& time) noexcept {
  const i128 scaled = static_cast<i128>(time.numerator()) * kTicksPerSecond;
  const i128 denominator = time.denominator();
  // Adding half a denominator away from zero rounds halves outward: 5/2 becomes 12/4 = 3, and -5/2
  // becomes -3.
  const i128 twice = 2 * scaled + (scaled < 0 ? -denominator : denominator);
  return saturate(twice / (2 * denominator));
}

std::int64_t lastFrameStart(std::int64_t durationTicks, std::int64_t frameTicks) noexcept {
  if (durationTicks < 1 || frameTicks < 1) return 0;
  // With frames of 30, a duration of 100 gives 90. Subtracting 1 makes a duration of exactly 90
  // give 60, not its own end.
  return frameTicks * ((durationTicks - 1) / frameTicks);
}

}  // namespace velmor::preview
