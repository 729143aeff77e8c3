/*
 * Does exact arithmetic on times held as fractions with a 64-bit numerator and a 32-bit
 * denominator. Sums and comparisons are worked out in 128 bits, and results that must go back into
 * a Time are reduced first and then checked for fit. A zero denominator is an error for the
 * checked operations, while the plain comparison gives it a fixed place in the order.
 */
#include <velmor_playback_contract/contract_time.hpp>

#include <limits>

#include <velmor_base/wide_integer.hpp>

namespace velmor::playback_contract {
namespace {

using checked::gcd;
using checked::i128;
using checked::magnitude;
using checked::u128;

std::unexpected<PlaybackContractError> zero_denominator() {
  return std::unexpected(PlaybackContractError::invalid_value(kZeroDenominatorMessage));
}

// n/d reduced, failing when it does not fit a Time. d > 0.
ContractResult<Time> reduce_wide(i128 n, u128 d) {
  // Zero has one form, so 0/48 becomes 0/1.
  if (n == 0) return Time{0, 1};
  const u128 g = gcd(magnitude(n), d);
  // Dividing as signed keeps the sign on the numerator: -6/4 has g = 2 and becomes -3/2.
  const i128 rn = n / static_cast<i128>(g);
  const u128 rd = d / g;
  // The limits are tested after reduction, so a large intermediate fraction still succeeds when
  // its lowest terms fit.
  if (rn < std::numeric_limits<std::int64_t>::min() || rn > std::numeric_limits<std::int64_t>::max() ||
      rd > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(PlaybackContractError::invalid_value(kTimeOverflowMessage));
  }
  return Time{static_cast<std::int64_t>(rn), static_cast<std::uint32_t>(rd)};
}

ContractResult<void> reduce_in_place(Time& time) {
  auto reduced = reduced_time(time);
  if (!reduced) return std::unexpected(std::move(reduced.error()));
  time = *reduced;
  return {};
}

}  // namespace

ContractResult<Time> reduced_time(std::int64_t numerator, std::uint32_t denominator) {
  if (denominator == 0) return zero_denominator();
  return reduce_wide(numerator, denominator);
}

ContractResult<Time> checked_add_time(Time a, Time b) {
  if (a.denominator == 0 || b.denominator == 0) return zero_denominator();
  // |n| < 2^63 * 2^32 each, so the sum stays below 2^96.
  const i128 n = static_cast<i128>(a.numerator) * b.denominator + static_cast<i128>(b.numerator) * a.denominator;
  // The product of two 32-bit denominators fits in 64 bits. For 1/4 + 1/4 this gives 8/16, which
  // reduces to 1/2.
  const u128 d = static_cast<u128>(static_cast<std::uint64_t>(a.denominator) * b.denominator);
  return reduce_wide(n, d);
}

ContractResult<Time> time_range_end(const TimeRange& range) { return checked_add_time(range.start, range.duration); }

// If the duration fails, the start has already been replaced by its reduced form, which is the
// same value.
ContractResult<void> reduce_time_range(TimeRange& range) {
  if (auto done = reduce_in_place(range.start); !done) return done;
  return reduce_in_place(range.duration);
}

// Separates two outcomes: an error when a time is invalid or the end does not fit a Time, and
// false when the range is valid but empty, negative or past the limit. The end may touch the
// limit: start 1/2 with duration 1/2 lies within 1/1.
ContractResult<bool> range_within_timeline(const TimeRange& range, Time limit) {
  auto start = reduced_time(range.start);
  if (!start) return std::unexpected(std::move(start.error()));
  auto duration = reduced_time(range.duration);
  if (!duration) return std::unexpected(std::move(duration.error()));
  auto end_limit = reduced_time(limit);
  if (!end_limit) return std::unexpected(std::move(end_limit.error()));
  if (duration->numerator <= 0 || start->numerator < 0 || end_limit->numerator < 0) return false;
  auto end = checked_add_time(*start, *duration);
  if (!end) return std::unexpected(std::move(end.error()));
  return static_cast<i128>(end->numerator) * end_limit->denominator <=
         static_cast<i128>(end_limit->numerator) * end->denominator;
}

ContractResult<void> check_sample_times(std::optional<Time>& first, std::optional<Time>& second) {
  // Pointers let the loop reduce the caller's optionals in place; an empty one is accepted and
  // skipped.
  for (std::optional<Time>* time : {&first, &second}) {
    if (!time->has_value()) continue;
    if (auto done = reduce_in_place(**time); !done) return done;
    if ((*time)->numerator < 0) {
      return std::unexpected(PlaybackContractError::invalid_value(kNegativeSampleTimeMessage));
    }
  }
  return {};
}

// Times with a zero denominator sort before all others and among themselves by numerator, so 1/0
// comes before -5/1. Without this branch the cross products would compare against a zero that says
// nothing about the value.
int compare_times(Time a, Time b) noexcept {
  if (a.denominator == 0 || b.denominator == 0) {
    if (a.denominator != 0) return 1;
    if (b.denominator != 0) return -1;
    return a.numerator < b.numerator ? -1 : (a.numerator > b.numerator ? 1 : 0);
  }
  const checked::i128 left = static_cast<checked::i128>(a.numerator) * b.denominator;
  const checked::i128 right = static_cast<checked::i128>(b.numerator) * a.denominator;
  return left < right ? -1 : (left > right ? 1 : 0);
}

}  // namespace velmor::playback_contract
