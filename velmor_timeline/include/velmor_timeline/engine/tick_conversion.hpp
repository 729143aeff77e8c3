#pragma once
// Exchange-form times to kernel ticks.

#include <cstdint>
#include <string_view>

#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {

namespace detail {
// 0 for a zero time without converting; otherwise the exact clock conversion, whose failures pass
// unchanged (not a whole tick: ArgumentFailure; outside 64 bits: RangeFailure).
[[nodiscard]] std::int64_t exactTicks(const RationalTime& time);

// The exact conversion, at least 1: otherwise TimelineModelException(invalidDuration,
// "<name> must be positive").
[[nodiscard]] std::int64_t positiveTicks(const RationalTime& time, std::string_view name);
}  // namespace detail

}  // namespace velmor::timeline
