/*
 * Tests the two directions between numbers and the text of a number field. formatFixed rounds to a
 * number of decimals and detail::format trims that result for display, while parseDecimal reads
 * typed text and gives nothing for text it does not accept. The cases sit where binary fractions,
 * signs, carries and exponents make the result easy to get wrong.
 */
#include <velmor/features/properties/property_number_format.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmor::features::properties {
namespace {

struct FormatCase {
  double value;
  int places;
  const char* fixed;  // before trimming
  const char* shown;
};

// Ties are exact binary values halfway between two decimals; they round away from zero.
TEST(PropertyNumberFormat, RoundsTheExactValueWithTiesAwayFromZeroThenTrims) {
  // Trimming touches only decimals: "5.00" becomes "5", but the zero of "250" stays. It also drops
  // the sign of a zero, which the fixed form keeps as "-0.00". A carry may add a digit, as from
  // 9.5 to "10", and large values are written out without an exponent.
  const FormatCase cases[] = {
      {3.10, 2, "3.10", "3.1"},
      {5, 2, "5.00", "5"},
      {-0.004, 2, "-0.00", "0"},
      {250, 0, "250", "250"},
      {0.125, 2, "0.13", "0.13"},     // a tie: printf gives 0.12
      {-0.125, 2, "-0.13", "-0.13"},  // mirrored
      {0.145, 2, "0.14", "0.14"},     // stored below the half: no tie
      {2.5, 0, "3", "3"},
      {0.5, 0, "1", "1"},
      {9.5, 0, "10", "10"},
      {-9.995, 2, "-9.99", "-9.99"},  // -9.99499999… in binary
      {99.875, 2, "99.88", "99.88"},
      {99.995, 2, "100.00", "100"},  // 99.99500000000000454… rounds up, not a tie
      {-0.0, 2, "-0.00", "0"},
      {1e21, 0, "1000000000000000000000", "1000000000000000000000"},
      {1.0 / 3, 20, "0.33333333333333331483", "0.33333333333333331483"},
      {0.1, 99, "0.10000000000000000555", "0.10000000000000000555"},  // places held to 20
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " at " << c.places);
    EXPECT_EQ(formatFixed(c.value, c.places), c.fixed);
    EXPECT_EQ(detail::format(c.value, c.places), c.shown);
  }
}

TEST(PropertyNumberFormat, ReadsSignedDecimalsWithExponentAndBlanks) {
  // A number too small for a double is still accepted and becomes a zero with its sign, whereas
  // one too large is refused in the next test.
  const std::pair<const char*, double> cases[] = {
      {"1e3", 1000},  {" 2.5 ", 2.5},     {"+7", 7},  {"-.5", -0.5}, {"5.", 5},
      {"1E-2", 0.01}, {"\t-3e+1\n", -30}, {"007", 7}, {"1e-400", 0}, {"-1e-400", -0.0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::optional<double> read = parseDecimal(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, expected);
    // Negative and positive zero compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*read), std::signbit(expected));
  }
}

TEST(PropertyNumberFormat, RefusesEverythingElse) {
  // The whole text has to be a number: "1.2.3" and "1 5" begin with a valid one and are still
  // refused. Digits outside ASCII do not count, and an exponent too long for a 32-bit integer must
  // end in a refusal, not wrap round.
  for (const char* text : {"inf",
                           "-inf",
                           "nan",
                           "Infinity",
                           "0x10",
                           "1,5",
                           "abc",
                           "",
                           " ",
                           ".",
                           "e5",
                           "1e",
                           "1e+",
                           "--1",
                           "+-1",
                           "1.2.3",
                           "1 5",
                           "1e400",
                           "-1e999999999999",
                           "٣",
                           "1_000"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDecimal(text), std::nullopt);
  }
}

}  // namespace
}  // namespace velmor::features::properties
