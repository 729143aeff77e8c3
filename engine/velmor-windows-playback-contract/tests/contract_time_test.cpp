/*
 * Tests exact rational time arithmetic: reduction, addition, range ends, timeline bounds and
 * sample times. Times are a signed 64-bit numerator over an unsigned 32-bit denominator, and
 * results must be exact or fail with an error. Many cases sit at the limits of those types, where
 * a calculation in 64 bits would overflow. Others pin down which inputs are already changed when a
 * call fails.
 */
#include <velmor_playback_contract/contract_time.hpp>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

// The magnitude of this value is 2^63, which doesn't fit in std::int64_t, so code that simply
// negates the numerator would overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kMaxDen = std::numeric_limits<std::uint32_t>::max();

std::string failure_text(const PlaybackContractError& error) { return display_text(error); }

TEST(ReducedTime, ReducesToLowestTermsWithTheSignOnTheNumerator) {
  struct Case {
    std::int64_t n;
    std::uint32_t d;
    Time expected;
  };
  // Zero always becomes 0/1. For kMin over 4096 the result is -2^63 / 2^12 = -2^51. kMax over
  // kMaxDen stays as it is because 2^63 - 1 and 2^32 - 1 share no factor.
  const Case cases[] = {
      {kMin, 1, {kMin, 1}},
      {-6, 4, {-3, 2}},
      {0, 7, {0, 1}},
      {kMin, 2, {kMin / 2, 1}},
      {kMax, kMaxDen, {kMax, kMaxDen}},
      {kMin, 4096, {-2251799813685248, 1}},
      {10, 5, {2, 1}},
  };
  for (const Case& c : cases) {
    const auto reduced = reduced_time(c.n, c.d);
    ASSERT_TRUE(reduced.has_value()) << c.n << "/" << c.d;
    EXPECT_EQ(*reduced, c.expected) << c.n << "/" << c.d;
  }
}

TEST(ReducedTime, RefusesZeroDenominator) {
  const auto reduced = reduced_time(5, 0);
  ASSERT_FALSE(reduced.has_value());
  EXPECT_EQ(reduced.error(), PlaybackContractError::invalid_value("time denominator must be positive"));
  EXPECT_EQ(failure_text(reduced.error()), "invalid playback value: time denominator must be positive");
}

TEST(CheckedAddTime, SumsExactlyAndOnlyTheReducedResultMustFit) {
  struct Case {
    Time a;
    Time b;
    Time expected;
  };
  // Intermediate values may exceed 64 bits as long as the reduced sum fits: kMax/2 + 1/2 has the
  // numerator 2^63, which halves to 2^62. Inputs need not be in lowest terms, as 6/4 + 0/9 = 3/2
  // shows.
  const Case cases[] = {
      {{1, 3}, {1, 6}, {1, 2}},
      {{-1, 2}, {1, 2}, {0, 1}},
      {{1, 2}, {1, 2}, {1, 1}},
      {{kMax, 2}, {1, 2}, {4611686018427387904, 1}},
      {{kMax, kMaxDen}, {kMin, kMaxDen}, {-1, kMaxDen}},
      {{kMin, 1}, {kMax, 1}, {-1, 1}},
      {{6, 4}, {0, 9}, {3, 2}},
  };
  for (const Case& c : cases) {
    const auto sum = checked_add_time(c.a, c.b);
    ASSERT_TRUE(sum.has_value()) << c.a.numerator << "/" << c.a.denominator << " + " << c.b.numerator << "/"
                                 << c.b.denominator;
    EXPECT_EQ(*sum, c.expected) << c.a.numerator << "/" << c.a.denominator;
  }
}

TEST(CheckedAddTime, FailsWhenTheReducedResultDoesNotFit) {
  struct Case {
    Time a;
    Time b;
    const char* message;
  };
  // 2^62 + 2^62 is 2^63, one more than kMax. In the fourth row the denominator is what fails:
  // kMaxDen and kMaxDen - 1 share no factor, so their product, close to 2^64, can't be reduced to
  // 32 bits. A zero denominator is refused on either side with its own message.
  const Case cases[] = {
      {{kMax, 1}, {1, 1}, "exact time arithmetic overflowed"},
      {{std::int64_t{1} << 62, 1}, {std::int64_t{1} << 62, 1}, "exact time arithmetic overflowed"},
      {{kMin, 1}, {-1, 1}, "exact time arithmetic overflowed"},
      {{1, kMaxDen}, {1, kMaxDen - 1}, "exact time arithmetic overflowed"},
      {{1, 0}, {1, 1}, "time denominator must be positive"},
      {{1, 1}, {1, 0}, "time denominator must be positive"},
  };
  for (const Case& c : cases) {
    const auto sum = checked_add_time(c.a, c.b);
    ASSERT_FALSE(sum.has_value()) << c.a.numerator << "/" << c.a.denominator;
    EXPECT_EQ(sum.error(), PlaybackContractError::invalid_value(c.message)) << c.a.numerator;
  }
}

TEST(TimeRangeEnd, AddsDurationWhateverItsSign) {
  // 5 - 7/2 = 3/2: a negative duration gives an end before the start and is no error here.
  EXPECT_EQ(time_range_end({{5, 1}, {-7, 2}}), Time(3, 2));
  EXPECT_FALSE(time_range_end({{kMax, 1}, {1, 1}}).has_value());
}

TEST(ReduceTimeRange, ReducesStartThenDurationAndKeepsAReducedStartOnFailure) {
  TimeRange range{{4, 8}, {3, 9}};
  ASSERT_TRUE(reduce_time_range(range).has_value());
  EXPECT_EQ(range, (TimeRange{{1, 2}, {1, 3}}));

  TimeRange broken{{4, 8}, {3, 0}};
  const auto done = reduce_time_range(broken);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), PlaybackContractError::invalid_value("time denominator must be positive"));
  // The start was written back as 1/2 before the duration failed. A caller can't count on the
  // range being untouched after an error.
  EXPECT_EQ(broken.start, Time(1, 2));
}

TEST(RangeWithinTimeline, IsInsideWhenStartNonNegativeDurationPositiveAndEndAtMostLimit) {
  struct Case {
    TimeRange range;
    Time limit;
    bool expected;
  };
  // The end may equal the limit: 0 + 10 fits in 10 but not in 19/2. A zero duration is outside,
  // and so is a range from -1 to 0, whatever the limit. Comparison is exact: 1/3 + 1/3 fits in 2/3
  // but not in 666666/1000000, which is slightly less.
  const Case cases[] = {
      {{{0, 1}, {10, 1}}, {10, 1}, true},           {{{0, 1}, {10, 1}}, {19, 2}, false},
      {{{0, 1}, {0, 1}}, {10, 1}, false},           {{{-1, 1}, {1, 1}}, {kMax, 1}, false},
      {{{0, 1}, {-1, 1}}, {10, 1}, false},          {{{0, 1}, {1, 1}}, {-1, 1}, false},
      {{{2, 4}, {19, 2}}, {10, 1}, true},           {{{1, 3}, {1, 3}}, {2, 3}, true},
      {{{1, 3}, {1, 3}}, {666666, 1000000}, false},
  };
  for (const Case& c : cases) {
    const auto inside = range_within_timeline(c.range, c.limit);
    // Keeps a failed calculation apart from the plain answer false.
    ASSERT_TRUE(inside.has_value()) << c.range.start.numerator << " " << c.range.duration.numerator;
    EXPECT_EQ(*inside, c.expected) << c.range.start.numerator << "/" << c.range.start.denominator << " + "
                                   << c.range.duration.numerator << "/" << c.range.duration.denominator << " within "
                                   << c.limit.numerator << "/" << c.limit.denominator;
  }
}

TEST(RangeWithinTimeline, ReportsZeroDenominatorsBeforeAnswering) {
  // A negative start would answer false, but a zero denominator anywhere is checked first.
  EXPECT_FALSE(range_within_timeline({{-1, 1}, {1, 1}}, {1, 0}).has_value());
  EXPECT_FALSE(range_within_timeline({{1, 0}, {1, 1}}, {1, 1}).has_value());
  // The end would be 2^63 and can't be represented, so the result is an error and not the answer
  // false.
  const auto overflow = range_within_timeline({{kMax, 1}, {1, 1}}, {kMax, 1});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), PlaybackContractError::invalid_value("exact time arithmetic overflowed"));
}

TEST(CheckSampleTimes, ReducesPresentTimesAndRefusesNegativeOnes) {
  // Zero counts as nonnegative, and 0/5 is reduced to 0/1.
  std::optional<Time> start = Time{0, 5};
  std::optional<Time> end = Time{6, 4};
  ASSERT_TRUE(check_sample_times(start, end).has_value());
  EXPECT_EQ(start, Time(0, 1));
  EXPECT_EQ(end, Time(3, 2));

  // An absent time is skipped and stays absent; the negative second one is still found.
  std::optional<Time> none;
  std::optional<Time> negative = Time{-2, 4};
  const auto refused = check_sample_times(none, negative);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PlaybackContractError::invalid_value("sample times must be nonnegative"));
  EXPECT_FALSE(none.has_value());

  std::optional<Time> first = Time{2, 4};
  std::optional<Time> zero = Time{1, 0};
  const auto zero_den = check_sample_times(first, zero);
  ASSERT_FALSE(zero_den.has_value());
  EXPECT_EQ(zero_den.error(), PlaybackContractError::invalid_value("time denominator must be positive"));
  // The first time was already reduced from 2/4 when the second failed, so an error doesn't
  // restore it.
  EXPECT_EQ(first, Time(1, 2));
}

}  // namespace
}  // namespace velmor::playback_contract
