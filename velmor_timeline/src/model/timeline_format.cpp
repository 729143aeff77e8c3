/*
 * Checks a timeline's frame duration and start time against the clock and provides shared formats
 * for 24 and 30 frames per second.
 */
#include <velmor_timeline/model/timeline_format.hpp>

#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

TimelineFormat::TimelineFormat(RationalTime frameDuration, RationalTime startTime,
                               TimelineTimecodeFormat timecodeFormat)
    : frameDuration_(frameDuration), startTime_(startTime), timecodeFormat_(timecodeFormat) {
  // Only the frame duration must be positive; the start time may be zero or negative.
  if (frameDuration_.numerator() < 1) {
    throw ArgumentFailure("frameDuration", "must be positive", frameDuration_.toString());
  }
  // Only the checks matter: both times must be whole ticks.
  (void)TimelineClock::toTicks(frameDuration_);
  (void)TimelineClock::toTicks(startTime_);
}

const TimelineFormat& TimelineFormat::fps24() {
  // Built once on the first call, which C++ makes thread-safe, so the returned reference stays
  // valid between calls.
  static const TimelineFormat format(RationalTime(1, 24));
  return format;
}

const TimelineFormat& TimelineFormat::fps30() {
  static const TimelineFormat format(RationalTime(1, 30));
  return format;
}

}  // namespace velmor::timeline
