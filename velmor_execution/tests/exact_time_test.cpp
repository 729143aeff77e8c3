/*
 * Checks exact rational arithmetic on ticks, its conversion to the media times a plan carries, and
 * the clocks and windows built on it. Fractions stay reduced and exact through every operation,
 * and rounding enters only when a value becomes a media time whose denominator would not fit 31
 * bits. Clocks map a time linearly through an offset and a rate, and windows are cut by the range
 * a clock's values must fall in. Expected values are mostly compared as numerator/denominator
 * text, so the reduced form is tested along with the value.
 */
#include <velmor_execution/exact_time.hpp>

#include <limits>

#include <gtest/gtest.h>

#include <velmor_execution/execution_error.hpp>

namespace velmor::execution::detail {
namespace {

std::string media(const native_bridge::MediaTime& t) {
  return std::to_string(t.numerator()) + "/" + std::to_string(t.denominator());
}

Fraction q(std::int64_t n) { return Fraction::integer(n); }

TEST(ExactFraction, ConstructionReducesAndRefusesZeroDivisor) {
  // The sign moves to the numerator and common factors go: 3/-6 becomes -1/2. Zero has the single
  // form 0/1 whatever its divisor was.
  EXPECT_EQ(Fraction(3, -6).toString(), "-1/2");
  EXPECT_EQ(Fraction(0, -5).toString(), "0/1");
  try {
    (void)Fraction(1, 0);
    FAIL();
  } catch (const native_bridge::WireArgumentError& e) {
    EXPECT_EQ(e.message(), "Zero projection divisor");
  }
  // A default Fraction is zero, so division by it is refused with the same error type as a zero
  // denominator.
  EXPECT_THROW((void)div(q(1), Fraction()), native_bridge::WireArgumentError);
}

// One second is 1,411,200,000 ticks, so 705,600,000 ticks reduce to 1/2.
TEST(ExactFraction, PlanTimeConversion) {
  struct Case {
    Fraction ticks;
    const char* seconds;
  } cases[] = {
      {q(1411200000), "1/1"},
      {q(705600000), "1/2"},
      {q(1), "1/1411200000"},
  };
  for (const auto& c : cases) EXPECT_EQ(media(seconds(c.ticks)), c.seconds) << c.ticks.toString();

  // These values are already seconds. A reduced denominator up to 2,147,483,647 is kept; beyond
  // that the time is rounded to whole ticks, so 1/3,000,000,000 s, about 0.47 tick, becomes zero.
  struct Direct {
    Fraction value;
    const char* time;
  } direct[] = {
      {Fraction(1, 2147483647), "1/2147483647"},
      {Fraction(1, 2147483648), "1/1411200000"},  // rounded to whole ticks: 0.657 tick -> 1 tick
      {Fraction(1, 3000000000), "0/1"},
      {Fraction(3, 4000000000), "1/1411200000"},  // 1.06 ticks
      {Fraction(-3, 4000000000), "-1/1411200000"},
      // Reduced first: 2/3,000,000,000 is 1/1,500,000,000, whose denominator fits 31 bits.
      {Fraction(2, 3000000000), "1/1500000000"},
      {Fraction(1, 2822400000), "1/1411200000"},  // exactly half a tick rounds away from zero
      {Fraction(-1, 2822400000), "-1/1411200000"},
  };
  for (const auto& c : direct) EXPECT_EQ(media(c.value.toMediaTime()), c.time) << c.value.toString();

  // Four times the largest 64-bit integer has no 64-bit numerator, and the conversion throws
  // rather than wrapping or clamping.
  const Fraction huge = mul(q(std::numeric_limits<std::int64_t>::max()), q(4));
  EXPECT_THROW((void)huge.toMediaTime(), ExecutionStateError);
}

TEST(ExactFraction, ArbitraryPrecisionBeyond128Bits) {
  // Nested retimes: products of many 64-bit rates leave 128 bits and must stay exact.
  Fraction x = Fraction(1, 3);
  for (int i = 0; i < 6; ++i) x = mul(x, Fraction(std::numeric_limits<std::int64_t>::max() - i, 1000000007));
  EXPECT_FALSE(x.isSmall());
  Fraction back = x;
  // Dividing by the same six factors must cancel completely and also return the value to the small
  // representation.
  for (int i = 0; i < 6; ++i) back = div(back, Fraction(std::numeric_limits<std::int64_t>::max() - i, 1000000007));
  EXPECT_TRUE(back.isSmall());
  EXPECT_EQ(back.toString(), "1/3");
  EXPECT_TRUE(x > q(1));
  EXPECT_EQ((x - x).toString(), "0/1");
  const Fraction big = mul(q(std::numeric_limits<std::int64_t>::max()), q(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ((big - big + Fraction(1, 2)).toString(), "1/2");
}

TEST(ExactClock, WindowsIntersectAndSubtract) {
  // A rate of zero holds the clock at 5 for all times. The range's end is exclusive, so [0, 5)
  // matches nothing while [5, 6) matches the whole window.
  const Clock frozen{q(5), Fraction()};
  EXPECT_FALSE((Window{q(0), q(10)}.intersect(frozen, q(0), q(5))));
  const auto whole = Window{q(0), q(10)}.intersect(frozen, q(5), q(6));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->start, q(0));
  EXPECT_EQ(whole->end, q(10));

  // This clock reads 10 - t, so values from 2 to 5 occur for t from 5 to 8; the bounds swap to
  // keep start before end.
  const Clock reverse{q(10), q(-1)};
  const auto cut = Window{q(0), q(10)}.intersect(reverse, q(2), q(5));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->start, q(5));
  EXPECT_EQ(cut->end, q(8));

  const auto pieces = subtract(Window{q(0), q(10)}, Window{q(3), q(4)});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].end, q(3));
  EXPECT_EQ(pieces[1].start, q(4));
  EXPECT_TRUE(subtract(Window{q(0), q(10)}, Window{q(0), q(10)}).empty());
  // Windows that only touch at 10 do not overlap, so the first comes back as one whole piece.
  const auto untouched = subtract(Window{q(0), q(10)}, Window{q(10), q(12)});
  ASSERT_EQ(untouched.size(), 1u);
  EXPECT_EQ(untouched[0].end, q(10));

  const Clock clock{q(100), Fraction(1, 2)};
  // The scale applies before the shift: at 4 the clock reads 102, and 102 * 3 - 10 is 296.
  const Clock composed = clock.transform(q(-10), q(3));
  EXPECT_EQ(composed.at(q(4)), mul(clock.at(q(4)), q(3)) - q(10));
  const auto local = clock.localTo(q(1411200000));
  EXPECT_EQ(media(local.offset), "7056001/14112000");  // (100 + 705600000) ticks
  EXPECT_EQ(media(local.rate), "1/2");
}

}  // namespace
}  // namespace velmor::execution::detail
