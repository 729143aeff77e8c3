#pragma once
// Exact time of the timeline model: RationalTime, TimelineClock and the values built on them.

#include <velmor_timeline/model/rational_time.hpp>
#include <velmor_timeline/model/time_range.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>
#include <velmor_timeline/model/timeline_format.hpp>
#include <velmor_timeline/model/timeline_time_grid.hpp>
