/*
 * Checks the 128-bit helpers where sign, width or rounding is easy to get wrong. Magnitudes are
 * taken at the most negative values, gcd is compared with a plain Euclid loop, and division and
 * decimal text are checked against fixed expectations on both sides of the 64-bit range.
 */
#include <velmor_base/wide_integer.hpp>

#include <cstdint>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

namespace wide_integer_test {
namespace {

using namespace velmor::checked;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(WideInteger, MagnitudeOfTheMostNegativeValues) {
  // Negating the minimum directly would overflow; magnitude negates min + 1 to get 2^63 - 1 and
  // adds the last 1 as unsigned.
  EXPECT_EQ(magnitude(kMin), std::uint64_t{1} << 63);
  EXPECT_EQ(magnitude(std::int64_t{-5}), 5u);
  const i128 min128 = static_cast<i128>(static_cast<u128>(1) << 127);
  EXPECT_TRUE(magnitude(min128) == static_cast<u128>(1) << 127);
}

TEST(WideInteger, GcdAgreesWithEuclidAcrossWidths) {
  const auto euclid = [](u128 a, u128 b) {
    while (b != 0) a = std::exchange(b, a % b);
    return a;
  };
  const u128 big = (static_cast<u128>(3) << 100) * 7;
  // The pairs cover a zero on either side, two small values, two wide values and one wide with one
  // narrow. big is 21 * 2^100, so its gcd with 21 * 2^90 is the latter; big + 1 and big are
  // neighbours and share only 1.
  const u128 cases[][2] = {{0, 9}, {9, 0}, {12, 18}, {big, static_cast<u128>(21) << 90}, {big, 1}, {big + 1, big}};
  for (const auto& c : cases) {
    EXPECT_TRUE(gcd(c[0], c[1]) == euclid(c[0], c[1])) << static_cast<std::uint64_t>(c[0]);
  }
  EXPECT_EQ(gcd(std::uint64_t{1} << 63, std::uint64_t{6}), 2u);
}

TEST(WideInteger, FloorAndCeilingDivisionRoundTowardTheirInfinities) {
  struct Case {
    i128 n;
    i128 d;
    i128 floor;
    i128 ceil;
  };
  const i128 big = static_cast<i128>(1) << 100;
  const i128 min64 = kMin;
  const i128 max64 = std::numeric_limits<std::int64_t>::max();
  const i128 max128 = std::numeric_limits<i128>::max();
  const i128 min128 = std::numeric_limits<i128>::min();
  // Inexact rows separate the two roundings: -7 / 2 truncates to -3, which is the ceiling, and the
  // floor is -4. The row with min128 + 1 over -1 is the furthest that divisor allows, since
  // negating min128 itself does not fit.
  const Case cases[] = {
      {7, 2, 3, 4},
      {-7, 2, -4, -3},
      {7, -2, -4, -3},
      {-7, -2, 3, 4},
      {8, 2, 4, 4},
      {-8, 2, -4, -4},
      {0, 5, 0, 0},
      {-1, 10'000'000, -1, 0},
      {big + 1, 2, big / 2, big / 2 + 1},
      {-big - 1, 2, -big / 2 - 1, -big / 2},
      {max64 * 10'000'000 + 1, 10'000'000, max64, max64 + 1},
      {min64 * 10'000'000 - 1, 10'000'000, min64 - 1, min64},
      {max64, -2, -(max64 + 1) / 2, -(max64 + 1) / 2 + 1},
      {min64, -1, max64 + 1, max64 + 1},
      {min64, 3, min64 / 3 - 1, min64 / 3},
      {max128, 2, max128 / 2, max128 / 2 + 1},
      {min128, 2, min128 / 2, min128 / 2},
      {min128 + 1, -1, max128, max128},
      {max128, max128, 1, 1},
      {min128, max128, -2, -1},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(floor_div(c.n, c.d) == c.floor) << to_string(c.n) << " / " << to_string(c.d);
    EXPECT_TRUE(ceil_div(c.n, c.d) == c.ceil) << to_string(c.n) << " / " << to_string(c.d);
  }
}

TEST(WideInteger, DecimalTextBeyondSixtyFourBits) {
  EXPECT_EQ(to_string(static_cast<i128>(kMin)), "-9223372036854775808");
  // One past the 64-bit maximum is the smallest positive value that takes the digit loop instead
  // of std::to_string.
  EXPECT_EQ(to_string(static_cast<i128>(std::numeric_limits<std::int64_t>::max()) + 1), "9223372036854775808");
  EXPECT_EQ(to_string(-(static_cast<i128>(1) << 100)), "-1267650600228229401496703205376");
  EXPECT_FALSE(fits_int64(static_cast<i128>(kMin) - 1));
  EXPECT_TRUE(fits_int64(kMin));
}

}  // namespace
}  // namespace wide_integer_test
