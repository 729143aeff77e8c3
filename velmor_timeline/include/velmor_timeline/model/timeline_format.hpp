#pragma once
// TimelineFormat: the frame duration, start time and timecode format of one timeline. Both times
// are whole ticks of TimelineClock; the frame duration is strictly positive.

#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {

class TimelineFormat {
 public:
  // ArgumentFailure ("frameDuration", "must be positive") for a frame duration <= 0; then both
  // times must convert exactly to ticks (the failures of TimelineClock::toTicks).
  explicit TimelineFormat(RationalTime frameDuration, RationalTime startTime = RationalTime::zero(),
                          TimelineTimecodeFormat timecodeFormat = TimelineTimecodeFormat::nonDropFrame);

  // 1/24 and 1/30 frames from 0, non-drop-frame; one shared instance each.
  [[nodiscard]] static const TimelineFormat& fps24();
  [[nodiscard]] static const TimelineFormat& fps30();

  [[nodiscard]] constexpr const RationalTime& frameDuration() const noexcept { return frameDuration_; }
  [[nodiscard]] constexpr const RationalTime& startTime() const noexcept { return startTime_; }
  [[nodiscard]] constexpr TimelineTimecodeFormat timecodeFormat() const noexcept { return timecodeFormat_; }

  friend constexpr bool operator==(const TimelineFormat&, const TimelineFormat&) noexcept = default;

 private:
  RationalTime frameDuration_;
  RationalTime startTime_;
  TimelineTimecodeFormat timecodeFormat_;
};

}  // namespace velmor::timeline
