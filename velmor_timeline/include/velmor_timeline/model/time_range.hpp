#pragma once
// TimeRange: a start of any sign and a duration that is never negative, both exact.

#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {

class TimeRange {
 public:
  // ArgumentFailure ("duration", "must not be negative") for a negative duration.
  TimeRange(RationalTime start, RationalTime duration);

  [[nodiscard]] constexpr const RationalTime& start() const noexcept { return start_; }
  [[nodiscard]] constexpr const RationalTime& duration() const noexcept { return duration_; }

  friend constexpr bool operator==(const TimeRange&, const TimeRange&) noexcept = default;

 private:
  RationalTime start_;
  RationalTime duration_;
};

}  // namespace velmor::timeline
