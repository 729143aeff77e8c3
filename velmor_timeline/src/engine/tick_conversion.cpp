/*
 * Converts rational times to whole ticks, with a variant that refuses results of zero or less.
 */
#include <velmor_timeline/engine/tick_conversion.hpp>

#include <string>

#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

std::int64_t detail::exactTicks(const RationalTime& time) {
  // Zero is answered directly, without going through the clock's conversion.
  if (time.numerator() == 0) return 0;
  return TimelineClock::toTicks(time);
}

std::int64_t detail::positiveTicks(const RationalTime& time, std::string_view name) {
  const std::int64_t ticks = detail::exactTicks(time);
  if (ticks <= 0) {
    throw TimelineModelException(TimelineModelErrorCode::invalidDuration, std::string(name) + " must be positive");
  }
  return ticks;
}

}  // namespace velmor::timeline
