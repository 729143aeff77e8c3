/*
 * Converts rational times to whole clock ticks, throwing where a time would need rounding or
 * leaves the 64-bit range. Grid steps pass two further checks before the same conversion.
 */
#include <velmor_timeline/model/timeline_clock.hpp>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

std::int64_t detail::rationalToTicks(const RationalTime& time, std::int64_t ticksPerSecond) {
  const std::int64_t ticksPerUnit = ticksPerSecond / time.denominator();
  // The division above truncates, so the product shows whether the denominator divides the rate.
  // At 24 ticks per second 1/8 passes with 3 ticks, while 1/5 gives 4 * 5 = 20 and fails.
  if (time.denominator() * ticksPerUnit != ticksPerSecond) {
    throw ArgumentFailure("time", "is not exactly representable by this timeline clock", time.toString());
  }
  if (ticksPerUnit == 1) return time.numerator();
  const auto ticks = checked::mul(time.numerator(), ticksPerUnit);
  if (!ticks) throw RangeFailure("time converts outside signed 64-bit tick range");
  return *ticks;
}

std::int64_t detail::positiveGridTicks(const RationalTime& quantum) {
  if (quantum.numerator() < 1) throw ArgumentFailure("quantum", "must be positive", quantum.toString());
  // Shorter than one tick exactly when n * rate < d; the product needs at most 95 bits.
  const checked::i128 scaled = static_cast<checked::i128>(quantum.numerator()) * TimelineClock::ticksPerSecond;
  // Tested before the conversion, so that a quantum shorter than a tick gets its own message.
  if (scaled < quantum.denominator()) {
    throw ArgumentFailure("quantum", "is below clock precision", quantum.toString());
  }
  return TimelineClock::toTicks(quantum);
}

}  // namespace velmor::timeline
