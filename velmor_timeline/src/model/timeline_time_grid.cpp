/*
 * Stores a grid quantum as a positive whole number of ticks, or throws if it has none.
 */
#include <velmor_timeline/model/timeline_time_grid.hpp>

#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

TimelineTimeGrid::TimelineTimeGrid(const RationalTime& quantum) : step_(detail::positiveGridTicks(quantum)) {}

}  // namespace velmor::timeline
