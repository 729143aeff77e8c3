/*
 * Checks the checked arithmetic at the edges of its ranges, where a wrapped or wrongly rounded
 * result would show. Signed 64-bit cases go through tables of named rows, each pairing a computed
 * result with the expected value or error; unsigned, cast, clamping and 128-bit cases are asserted
 * directly.
 */
#include <velmor_base/checked.hpp>

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace velmor::checked;
constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr u64 kUMax = std::numeric_limits<u64>::max();

// One table row; want holds either a value or an error, so successes and failures can share a
// table.
struct Case {
  const char* name;
  Checked<i64> got;
  Checked<i64> want;
};

void expectCases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // A mismatch here ends the whole table, so below this line both sides hold a value or both
    // hold an error, and reading either is valid.
    ASSERT_EQ(c.got.has_value(), c.want.has_value()) << c.name;
    if (c.got) {
      EXPECT_EQ(*c.got, *c.want) << c.name;
    } else {
      EXPECT_EQ(c.got.error(), c.want.error()) << c.name;
    }
  }
}

// An unexpected converts to a Checked of any value type and also compares with one directly, so
// these constants serve the 64-bit tables and the 128-bit checks alike.
const auto kOverflow = std::unexpected(ArithmeticError::overflow);
const auto kByZero = std::unexpected(ArithmeticError::divisionByZero);

TEST(Checked, SignedBoundaries) {
  // Several rows sit right beside a bound. (2^32+1) * (2^31-1) is 2^63 - 2^31 - 1 and fits, while
  // 2^32 * 2^31 is 2^63, one past the maximum. On the negative side -2^62 * 2 is exactly the
  // minimum.
  expectCases({
      {"max + 1", add(kMax, i64{1}), kOverflow},
      {"min + -1", add(kMin, i64{-1}), kOverflow},
      {"max + min", add(kMax, kMin), i64{-1}},
      {"min - 1", sub(kMin, i64{1}), kOverflow},
      {"-1 - min", sub(i64{-1}, kMin), kMax},
      {"0 - min", sub(i64{0}, kMin), kOverflow},
      {"neg min", neg(kMin), kOverflow},
      {"neg max", neg(kMax), kMin + 1},
      {"abs min", absolute(kMin), kOverflow},
      {"2^62 * 2", mul(i64{1} << 62, i64{2}), kOverflow},
      {"-2^62 * 2", mul(-(i64{1} << 62), i64{2}), kMin},
      {"(2^32+1) * (2^31-1)", mul((i64{1} << 32) + 1, (i64{1} << 31) - 1), i64{9223372034707292159}},
      {"2^32 * 2^31", mul(i64{1} << 32, i64{1} << 31), kOverflow},
      {"min * -1", mul(kMin, i64{-1}), kOverflow},
      {"min / -1", divide(kMin, i64{-1}), kOverflow},
      {"min / 1", divide(kMin, i64{1}), kMin},
      {"7 / 0", divide(i64{7}, i64{0}), kByZero},
      {"-7 / 2 truncates", divide(i64{-7}, i64{2}), i64{-3}},
      {"-7 / 2 floors", divide_floor(i64{-7}, i64{2}), i64{-4}},
      {"7 / -2 floors", divide_floor(i64{7}, i64{-2}), i64{-4}},
      {"-8 / 2 floors exactly", divide_floor(i64{-8}, i64{2}), i64{-4}},
  });
}

TEST(Checked, MultiplyDivideUsesWideIntermediate) {
  // Only the final quotient has to fit: min * -1 is 2^63, which fails when divided by 1 but
  // succeeds when divided by -1. For rounding, -5/2 adds half of 2 to the magnitude, (5 + 1) / 2 =
  // 3, and restores the sign to give -3; 4/3 gives (4 + 1) / 3 = 1.
  expectCases({
      {"max * max / max", mul_div(kMax, kMax, kMax), kMax},
      {"min * 2 / 2", mul_div(kMin, i64{2}, i64{2}), kMin},
      {"min * -1 / 1", mul_div(kMin, i64{-1}, i64{1}), kOverflow},
      {"min * -1 / -1", mul_div(kMin, i64{-1}, i64{-1}), kMin},
      {"max * 3 / 2", mul_div(kMax, i64{3}, i64{2}), kOverflow},
      {"ticks of 1001/30000", mul_div(i64{1001}, i64{1411200000}, i64{30000}), i64{47087040}},
      {"by zero", mul_div(i64{1}, i64{1}, i64{0}), kByZero},
      {"-7*1/2 truncates", mul_div(i64{-7}, i64{1}, i64{2}), i64{-3}},
      {"-7*1/2 floors", mul_div_floor(i64{-7}, i64{1}, i64{2}), i64{-4}},
      {"-7*1/-2 floors", mul_div_floor(i64{-7}, i64{1}, i64{-2}), i64{3}},
      {"5/2 rounds away", mul_div_round(i64{5}, i64{1}, i64{2}), i64{3}},
      {"-5/2 rounds away", mul_div_round(i64{-5}, i64{1}, i64{2}), i64{-3}},
      {"5/-2 rounds away", mul_div_round(i64{5}, i64{1}, i64{-2}), i64{-3}},
      {"4/3 rounds down", mul_div_round(i64{4}, i64{1}, i64{3}), i64{1}},
      {"max*max/1 rounds overflow", mul_div_round(kMax, kMax, i64{1}), kOverflow},
  });
}

TEST(Checked, UnsignedAndCasts) {
  EXPECT_EQ(add(kUMax, u64{1}).error(), ArithmeticError::overflow);
  EXPECT_EQ(sub(u64{1}, u64{2}).error(), ArithmeticError::overflow);
  EXPECT_EQ(*sub(u64{2}, u64{2}), 0u);
  EXPECT_EQ(mul(u64{1} << 32, u64{1} << 32).error(), ArithmeticError::overflow);
  // The product is 2^64 - 2^32, which is the unsigned maximum less 2^32 - 1.
  EXPECT_EQ(*mul(u64{1} << 32, (u64{1} << 32) - 1), kUMax - ((u64{1} << 32) - 1));

  // 2147483648 is 2^31, one above the 32-bit maximum, whereas -2^31 on the next line is exactly
  // the minimum.
  EXPECT_EQ(cast<std::int32_t>(i64{2147483648}).error(), ArithmeticError::overflow);
  EXPECT_EQ(*cast<std::int32_t>(i64{-2147483648}), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(cast<u64>(i64{-1}).error(), ArithmeticError::overflow);
  EXPECT_EQ(cast<i64>(kUMax).error(), ArithmeticError::overflow);
  EXPECT_EQ(*cast<i64>(static_cast<u64>(kMax)), kMax);
  static_assert(*add(i64{2}, i64{3}) == 5, "usable in constant expressions");
}

TEST(Checked, SaturateClampsWideValues) {
  constexpr auto max = std::numeric_limits<i64>::max();
  constexpr auto min = std::numeric_limits<i64>::min();
  // The bound is widened before the addition, since adding 1 in 64 bits would itself overflow.
  EXPECT_EQ(saturate(static_cast<i128>(max) + 1), max);
  EXPECT_EQ(saturate(static_cast<i128>(min) - 1), min);
  EXPECT_EQ(saturate(-5), -5);
}

TEST(Checked, WideAddAndMultiplyRefuseLeavingTheRange) {
  // All 128 bits set, shifted right by one as unsigned, leaves 2^127 - 1, the largest signed
  // value.
  constexpr i128 max = static_cast<i128>(~static_cast<u128>(0) >> 1U);
  constexpr i128 min = -max - 1;
  EXPECT_EQ(add(max - 1, i128{1}), max);
  EXPECT_EQ(add(max, i128{1}), kOverflow);
  EXPECT_EQ(add(min, i128{-1}), kOverflow);
  // max is odd, so halving drops one and doubling gives max - 1; starting from one more lands on
  // max + 1, which is refused.
  EXPECT_EQ(mul(max / 2, i128{2}), max - 1);
  EXPECT_EQ(mul(max / 2 + 1, i128{2}), kOverflow);
  EXPECT_EQ(mul(min, i128{-1}), kOverflow);
}

}  // namespace
