#pragma once
// Exact contract time: a signed 64-bit count of seconds times an unsigned 32-bit denominator.
//
// A decoded `Time` stays as it arrived; every operation here that returns a `Time` returns it
// reduced (no common divisor above 1, zero as 0/1, the sign on the numerator). Arithmetic is exact
// in 128 bits and never saturates or wraps: a result that does not fit, or any operand with
// denominator 0, is a `PlaybackContractError::InvalidValue`.

#include <cstdint>
#include <expected>
#include <optional>

#include <velmor_playback_contract/contract_error.hpp>

namespace velmor::playback_contract {

struct Time {
  std::int64_t numerator = 0;
  std::uint32_t denominator = 1;

  // Member-wise: 1/2 and 2/4 are different values here; reduce first to compare amounts.
  friend constexpr bool operator==(const Time&, const Time&) noexcept = default;
};

struct TimeRange {
  Time start;
  Time duration;

  friend constexpr bool operator==(const TimeRange&, const TimeRange&) noexcept = default;
};

// A pixel size; any double is representable, validation restricts it where needed.
struct Size {
  double width = 0.0;
  double height = 0.0;

  friend constexpr bool operator==(const Size&, const Size&) noexcept = default;
};

template <class T>
using ContractResult = std::expected<T, PlaybackContractError>;

inline constexpr const char* kZeroDenominatorMessage = "time denominator must be positive";
inline constexpr const char* kTimeOverflowMessage = "exact time arithmetic overflowed";
inline constexpr const char* kNegativeSampleTimeMessage = "sample times must be nonnegative";

// The exact order of two times (negative, 0, positive) by 128-bit cross products; a time with
// denominator 0 orders below every other, and two such times compare by numerator.
[[nodiscard]] int compare_times(Time a, Time b) noexcept;

// The reduced form of numerator/denominator.
[[nodiscard]] ContractResult<Time> reduced_time(std::int64_t numerator, std::uint32_t denominator);
[[nodiscard]] inline ContractResult<Time> reduced_time(Time time) {
  return reduced_time(time.numerator, time.denominator);
}

// The exact, reduced sum; fails only when the reduced result does not fit.
[[nodiscard]] ContractResult<Time> checked_add_time(Time a, Time b);

// start + duration, whatever the duration's sign.
[[nodiscard]] ContractResult<Time> time_range_end(const TimeRange& range);

// Reduces start, then duration, in place; a member reduced before a failure stays reduced.
[[nodiscard]] ContractResult<void> reduce_time_range(TimeRange& range);

// Whether start >= 0, duration > 0 and start + duration <= limit (a range ending at the limit is
// inside). Zero denominators fail, the start's first and the limit's last.
[[nodiscard]] ContractResult<bool> range_within_timeline(const TimeRange& range, Time limit);

// Reduces each present time in place (first, then second) and refuses a negative one.
[[nodiscard]] ContractResult<void> check_sample_times(std::optional<Time>& first, std::optional<Time>& second);

}  // namespace velmor::playback_contract
