#pragma once
// The two checked tick sums of the kernel. Both fail with TimelineModelException(tickOverflow);
// they differ only in the message: sums over retime segments, effect windows and phase segments
// report "retime arithmetic ...", every other kernel sum "timeline arithmetic ...".

#include <velmor_base/checked.hpp>
#include <velmor_timeline/model/failures.hpp>

#include <cstdint>

namespace velmor::timeline {

[[nodiscard]] inline std::int64_t _checkedTimelineAdd(std::int64_t a, std::int64_t b) {
  const auto sum = checked::add(a, b);
  if (!sum) throwTickOverflow();
  return *sum;
}

[[nodiscard]] inline std::int64_t _checkedRetimeAdd(std::int64_t a, std::int64_t b) {
  const auto sum = checked::add(a, b);
  if (!sum) throwRetimeOverflow();
  return *sum;
}

}  // namespace velmor::timeline
