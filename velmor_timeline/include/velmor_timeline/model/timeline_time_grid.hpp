#pragma once
// TimelineTimeGrid: a snapping step of at least one tick, made from a positive quantum (usually a
// timeline's frame duration).

#include <cstdint>

#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {

class TimelineTimeGrid {
 public:
  // The failures of detail::positiveGridTicks.
  explicit TimelineTimeGrid(const RationalTime& quantum);

  [[nodiscard]] constexpr std::int64_t step() const noexcept { return step_; }

  friend constexpr bool operator==(TimelineTimeGrid, TimelineTimeGrid) noexcept = default;

 private:
  std::int64_t step_;
};

}  // namespace velmor::timeline
