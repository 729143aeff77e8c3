/*
 * Guards the one rule of a time range: its duration may be zero but not negative, while its start
 * may have either sign.
 */
#include <velmor_timeline/model/time_range.hpp>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

TimeRange::TimeRange(RationalTime start, RationalTime duration) : start_(start), duration_(duration) {
  if (duration_.numerator() < 0) throw ArgumentFailure("duration", "must not be negative", duration_.toString());
}

}  // namespace velmor::timeline
