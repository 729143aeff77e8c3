/*
 * Pins down exact rational time on signed 64-bit parts, its conversion to clock ticks, the checks
 * made when time values are constructed, and the low-level overflow helpers. Results and failures
 * are both turned into text, with "!" in front of a failure, so one string comparison covers
 * either outcome. A table lists the edge cases by hand; a random test then compares the arithmetic
 * with a plain wide computation that produces the same text form. Message wording is part of what
 * is checked, so changing a failure text breaks these tests.
 */
#include <velmor_timeline/model/time.hpp>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

constexpr std::int64_t kTimeMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kTimeMax = std::numeric_limits<std::int64_t>::max();
// Half of 2^63: doubling it overflows by exactly one, while doubling its negative lands on -2^63,
// which still fits.
constexpr std::int64_t k62 = std::int64_t{1} << 62;

RationalTime rationalOf(std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); }

// What a case should produce: a value's text, or a failure's full text form.
struct Outcome {
  std::string text;
};
Outcome value(std::string text) { return {std::move(text)}; }
// The mark matches the one run() adds, so a failure cannot be mistaken for a value that happens to
// have the same text.
Outcome failure(std::string text) { return {"!" + std::move(text)}; }

// Calls f and returns its result as text. Just TimelineFailure is turned into text; another
// exception type escapes and fails the test.
template <class F>
std::string run(F&& f) {
  try {
    // Compares the exact type, so f must return a RationalTime by value; a reference would fall
    // into the integer branch and not compile.
    if constexpr (std::is_same_v<decltype(f()), RationalTime>) {
      return f().toString();
    } else {
      return std::to_string(f());
    }
  } catch (const TimelineFailure& e) {
    return std::string("!") + e.what();
  }
}

const std::string kComponents = "RangeError: rational value exceeds signed 64-bit components";
// Ends with a colon and a space because cases append the refused value, in its reduced form.
const std::string kNotExact = "Invalid argument (time): is not exactly representable by this timeline clock: ";
const std::string kTickRange = "RangeError: time converts outside signed 64-bit tick range";

struct Case {
  const char* name;
  // Hides the lambda's own type so that different cases fit in one vector, and delays the call, so
  // a throw happens inside run() and not while the table is being built.
  std::function<std::string()> run;
  Outcome expected;
};

template <class F>
Case make(const char* name, F f, Outcome expected) {
  // f is captured by copy because the case outlives this call. The copy is const inside the
  // wrapper, so a mutable lambda would not compile here.
  return {name, [f] { return run(f); }, std::move(expected)};
}

TEST(RationalTime, EdgeCasesOfExactArithmeticAndTicks) {
  // The clock has 1,411,200,000 ticks per second, which is 2^10 * 3^2 * 5^5 * 7^2. So 1001/30000
  // gives 47,040 * 1001 = 47,087,040 ticks, while 1/11 has no whole tick count. In the other
  // direction, -2^63 ticks share 2^10 with the rate and reduce to -2^53/1378125. Overflow is
  // judged on the reduced result: (2^63-1)/2 added to itself fits, although its unreduced
  // numerator does not.
  const std::vector<Case> cases = {
      make(
          "6/4 reduces", [] { return rationalOf(6, 4); }, value("3/2")),
      make(
          "-6/4 keeps the sign on the numerator", [] { return rationalOf(-6, 4); }, value("-3/2")),
      make(
          "0/7 is 0/1", [] { return rationalOf(0, 7); }, value("0/1")),
      make(
          "5/0", [] { return rationalOf(5, 0); }, failure("Invalid argument (denominator): must be positive: 0")),
      make(
          "5/-2", [] { return rationalOf(5, -2); }, failure("Invalid argument (denominator): must be positive: -2")),
      make(
          "-2^63/1 stays", [] { return rationalOf(kTimeMin, 1); }, value("-9223372036854775808/1")),
      make(
          "-2^63/2 is -2^62/1", [] { return rationalOf(kTimeMin, 2); }, value("-4611686018427387904/1")),
      make(
          "-2^63/3 is already reduced", [] { return rationalOf(kTimeMin, 3); }, value("-9223372036854775808/3")),
      make(
          "1/3 + 1/6", [] { return rationalOf(1, 3) + rationalOf(1, 6); }, value("1/2")),
      make(
          "2^62 + 2^62", [] { return rationalOf(k62) + rationalOf(k62); }, failure(kComponents)),
      make(
          "1/2^62 + 1/(2^62-1) has no 64-bit denominator", [] { return rationalOf(1, k62) + rationalOf(1, k62 - 1); },
          failure(kComponents)),
      make(
          "a big sum that reduces back into range", [] { return rationalOf(kTimeMax, 2) + rationalOf(kTimeMax, 2); },
          value("9223372036854775807/1")),
      make(
          "-2^63 - 1", [] { return rationalOf(kTimeMin) - rationalOf(1); }, failure(kComponents)),
      make(
          "difference through the wide stage",
          [] { return rationalOf(kTimeMin, kTimeMax) - rationalOf(1, kTimeMax - 1); }, failure(kComponents)),
      make(
          "1/3 - 1/3 is the zero value", [] { return rationalOf(1, 3) - rationalOf(1, 3); }, value("0/1")),
      make(
          "x * 0", [] { return rationalOf(kTimeMax, 7).multipliedBy(0); }, value("0/1")),
      make(
          "1/3 * 3", [] { return rationalOf(1, 3).multipliedBy(3); }, value("1/1")),
      make(
          "2^62/3 * 6 would be 2^63/1", [] { return rationalOf(k62, 3).multipliedBy(6); }, failure(kComponents)),
      make(
          "2^62/3 * -6 is exactly -2^63/1", [] { return rationalOf(k62, 3).multipliedBy(-6); },
          value("-9223372036854775808/1")),
      make(
          "multiply by -2^63", [] { return rationalOf(1, 2).multipliedBy(kTimeMin); }, value("-4611686018427387904/1")),
      make(
          "divide by 0", [] { return rationalOf(1).dividedBy(0); },
          failure("Invalid argument (divisor): must be positive: 0")),
      make(
          "6/1 / 4", [] { return rationalOf(6).dividedBy(4); }, value("3/2")),
      make(
          "divide through the gcd stage", [] { return rationalOf(kTimeMin, kTimeMax).dividedBy(k62); },
          value("-2/9223372036854775807")),
      make(
          "quotient without a 64-bit denominator", [] { return rationalOf(1, kTimeMax).dividedBy(3); },
          failure(kComponents)),
      make(
          "divide -2^63 by 2^62", [] { return rationalOf(kTimeMin, 3).dividedBy(k62); }, value("-2/3")),
      make(
          "scale by 0 denominator", [] { return rationalOf(1).scaledByRatio(1, 0); },
          failure("Invalid argument (denominator): must be positive: 0")),
      make(
          "scale reduces across both parts", [] { return rationalOf(kTimeMax, 3).scaledByRatio(3, kTimeMax); },
          value("1/1")),
      make(
          "1/24 to ticks", [] { return TimelineClock::toTicks(rationalOf(1, 24)); }, value("58800000")),
      make(
          "1001/30000 to ticks", [] { return TimelineClock::toTicks(rationalOf(1001, 30000)); }, value("47087040")),
      make(
          "1/7 to ticks", [] { return TimelineClock::toTicks(rationalOf(1, 7)); }, value("201600000")),
      make(
          "1/48000 to ticks", [] { return TimelineClock::toTicks(rationalOf(1, 48000)); }, value("29400")),
      make(
          "1/11 to ticks", [] { return TimelineClock::toTicks(rationalOf(1, 11)); }, failure(kNotExact + "1/11")),
      make(
          "denominator above the rate", [] { return TimelineClock::toTicks(rationalOf(1, kTimeMax)); },
          failure(kNotExact + "1/9223372036854775807")),
      make(
          "2^62/1 to ticks", [] { return TimelineClock::toTicks(rationalOf(k62)); }, failure(kTickRange)),
      make(
          "tick rate denominator keeps -2^63", [] { return TimelineClock::toTicks(rationalOf(kTimeMin, 1411200000)); },
          value("-9223372036854775808")),
      make(
          "1,411,200,000 ticks", [] { return TimelineClock::fromTicks(1411200000); }, value("1/1")),
      make(
          "705,600,000 ticks", [] { return TimelineClock::fromTicks(705600000); }, value("1/2")),
      make(
          "-2^63 ticks", [] { return RationalTime::timelineTicks(kTimeMin); }, value("-9007199254740992/1378125")),
  };
  // The name is printed with a mismatch, and the remaining cases still run after one fails.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected.text) << c.name;
}

TEST(RationalTime, ComparesWithoutOverflow) {
  EXPECT_EQ(rationalOf(1, 3).compareTo(rationalOf(2, 6)), 0);
  EXPECT_EQ(rationalOf(1, 3), rationalOf(2, 6));
  // The cross products are 5 * 2^62 and 3 * 2^62, both beyond signed 64 bits, so a plain 64-bit
  // comparison would go wrong.
  EXPECT_GT(rationalOf(k62, 3).compareTo(rationalOf(k62, 5)), 0);
  EXPECT_LT(rationalOf(-k62, 3), rationalOf(-k62, 5));
  EXPECT_LT(rationalOf(kTimeMin, kTimeMax), rationalOf(kTimeMin + 1, kTimeMax));
  // With n = 2^63-1, the cross products n(n-2) and (n-1)^2 differ by exactly 1, so the order is
  // lost if either one is rounded.
  EXPECT_LT(rationalOf(kTimeMax, kTimeMax - 1), rationalOf(kTimeMax - 1, kTimeMax - 2));  // differ by about 2^-126
  EXPECT_EQ(RationalTime(), RationalTime::zero());
  EXPECT_EQ(RationalTime::seconds(3), rationalOf(6, 2));
  const std::unordered_set<RationalTime> set{rationalOf(1, 2), rationalOf(2, 4), rationalOf(1, 3)};
  // 1/2 and 2/4 reduce to the same parts, so they must hash alike and count once.
  EXPECT_EQ(set.size(), 2u);
}

// The staged 64-bit paths must agree with one exact wide computation for operands of every size.
TEST(RationalTime, StagedArithmeticAgreesWithWideReference) {
  using checked::i128;
  // Reduces n/d by Euclid's algorithm and writes what the class should produce. The operands have
  // magnitudes of at most 2^63 and denominators of at most 2^63-1, so the sum of two products
  // stays within signed 128 bits.
  const auto reference = [](i128 n, i128 d) -> std::string {
    if (n == 0) return "0/1";
    const auto mag = [](i128 v) { return v < 0 ? -v : v; };
    // Works on the magnitude so that the divisor is positive; a negative one would flip the sign
    // of the denominator.
    i128 a = mag(n), b = d;
    while (b != 0) a = std::exchange(b, a % b);
    n /= a;
    d /= a;
    // The denominator is positive by now and needs just an upper limit, while the numerator may
    // reach -2^63.
    if (n < kTimeMin || n > kTimeMax || d > kTimeMax) return "!" + kComponents;
    return std::to_string(static_cast<std::int64_t>(n)) + "/" + std::to_string(static_cast<std::int64_t>(d));
  };
  std::mt19937_64 rng(20261215);
  const auto pick = [&rng]() -> std::int64_t {
    // The first shift clears the sign bit and the second drops 0 to 62 more bits, so small and
    // large magnitudes both turn up. Without it nearly all values would be huge.
    const auto magnitude = static_cast<std::int64_t>((rng() >> 1) >> (rng() % 63));
    // One draw in six gives each extreme, one in six a number from 0 to 49, and the other half a
    // random magnitude with a random sign.
    switch (rng() % 6) {
      case 0:
        return kTimeMin;
      case 1:
        return kTimeMax;
      case 2:
        return static_cast<std::int64_t>(rng() % 50);
      default:
        return (rng() & 1) ? magnitude : -magnitude;
    }
  };
  const auto pickDenominator = [&]() -> std::int64_t {
    const std::int64_t d = pick();
    // Zero is no valid denominator and -2^63 has no positive counterpart in 64 bits, so both
    // become 1 before the sign is dropped below.
    if (d == kTimeMin || d == 0) return 1;
    return d < 0 ? -d : d;
  };
  for (int i = 0; i < 20000; ++i) {
    const RationalTime x = rationalOf(pick(), pickDenominator());
    const RationalTime y = rationalOf(pick(), pickDenominator());
    // Reads the parts back after construction, so the reference starts from the reduced values
    // that the class works with. The wide type keeps the products below exact.
    const i128 a = x.numerator(), b = x.denominator(), c = y.numerator(), d = y.denominator();
    ASSERT_EQ(run([&] { return x + y; }), reference(a * d + c * b, b * d)) << x << " + " << y;
    ASSERT_EQ(run([&] { return x - y; }), reference(a * d - c * b, b * d)) << x << " - " << y;
    const std::int64_t f = pick();
    ASSERT_EQ(run([&] { return x.multipliedBy(f); }), reference(a * f, b)) << x << " * " << f;
    // The divisor has to be positive, unlike the factor above, which may be zero or negative.
    const std::int64_t k = pickDenominator();
    ASSERT_EQ(run([&] { return x.dividedBy(k); }), reference(a, b * k)) << x << " / " << k;
    // Both denominators are positive, so cross multiplication keeps the order.
    const int expected = a * d < c * b ? -1 : (a * d > c * b ? 1 : 0);
    ASSERT_EQ(x.compareTo(y), expected) << x << " <=> " << y;
  }
}

TEST(TimeValues, ValidateOnConstruction) {
  EXPECT_THROW(TimelineFormat(rationalOf(1, 11)), ArgumentFailure);
  try {
    TimelineFormat(rationalOf(0));
    // Reached just when the constructor does not throw, so a missing failure cannot pass
    // unnoticed.
    ADD_FAILURE() << "frame duration 0 accepted";
  } catch (const ArgumentFailure& f) {
    EXPECT_STREQ(f.what(), "Invalid argument (frameDuration): must be positive: 0/1");
  }
  // The frame duration is fine here; 2^62 seconds as start time is what falls outside the tick
  // range.
  EXPECT_THROW(TimelineFormat(rationalOf(1, 24), rationalOf(k62)), RangeFailure);
  const TimelineFormat format(rationalOf(1, 24), rationalOf(-1, 24));
  EXPECT_EQ(format.startTime(), rationalOf(-1, 24));
  EXPECT_EQ(format.timecodeFormat(), TimelineTimecodeFormat::nonDropFrame);
  EXPECT_EQ(TimelineFormat(rationalOf(1, 24)), TimelineFormat::fps24());
  EXPECT_NE(TimelineFormat::fps24(), TimelineFormat::fps30());
  // Compares addresses: repeated calls must hand out the same shared object, not equal copies.
  EXPECT_EQ(&TimelineFormat::fps30(), &TimelineFormat::fps30());
  EXPECT_EQ(toString(TimelineTimecodeFormat::dropFrame), "TimelineTimecodeFormat.dropFrame");

  // A range may start before zero and may be empty; just a negative duration is refused, as
  // checked next.
  EXPECT_EQ(TimeRange(rationalOf(-5), rationalOf(0)).duration(), RationalTime::zero());
  try {
    TimeRange(rationalOf(0), rationalOf(-1, 24));
    ADD_FAILURE() << "negative duration accepted";
  } catch (const ArgumentFailure& f) {
    EXPECT_STREQ(f.what(), "Invalid argument (duration): must not be negative: -1/24");
  }
}

TEST(TimeValues, GridStepChecksPositiveThenPrecisionThenExactness) {
  EXPECT_EQ(TimelineTimeGrid(rationalOf(1, 24)).step(), 58800000);
  EXPECT_EQ(TimelineTimeGrid(rationalOf(1, 1411200000)).step(), 1);
  // The rows fix the order of the checks: -1/24 is reported as not positive, not as too small.
  // 1/1411200001 is slightly less than one tick and fails on precision. 3/2822400000 is one and a
  // half ticks, passes that check, then fails on exactness, and its message shows the reduced
  // 1/940800000.
  const std::vector<std::pair<RationalTime, std::string>> refused = {
      {rationalOf(0), "Invalid argument (quantum): must be positive: 0/1"},
      {rationalOf(-1, 24), "Invalid argument (quantum): must be positive: -1/24"},
      {rationalOf(1, 1411200001), "Invalid argument (quantum): is below clock precision: 1/1411200001"},
      {rationalOf(1, 2822400000), "Invalid argument (quantum): is below clock precision: 1/2822400000"},
      {rationalOf(1411199999, 1411200000LL * 1411200000LL),
       "Invalid argument (quantum): is below clock precision: 1411199999/1991485440000000000"},
      // One and a half ticks is above the precision but not a whole tick.
      {rationalOf(3, 2822400000), kNotExact + "1/940800000"},
      {rationalOf(1, 11), kNotExact + "1/11"},
  };
  for (const auto& [quantum, text] : refused) {
    EXPECT_EQ(run([&] { return TimelineTimeGrid(quantum).step(); }), "!" + text) << quantum;
  }
}

TEST(TimeHelpers, CheckedMultiplyAndGcdAtTheEdges) {
  EXPECT_EQ(detail::tryMultiply64(kTimeMin, 1), kTimeMin);
  EXPECT_EQ(detail::tryMultiply64(1, kTimeMin), kTimeMin);
  EXPECT_EQ(detail::tryMultiply64(kTimeMin, -1), std::nullopt);
  // The product would fit, yet the helper refuses it, so an empty result does not prove overflow:
  // the case table expects 2^62/3 * -6 to succeed with exactly -2^63.
  EXPECT_EQ(detail::tryMultiply64(-k62, 2), std::nullopt);  // -2^63 only from a -2^63 factor
  // 3037000499 is the largest integer whose square fits in signed 64 bits; the next one, below, is
  // already too large.
  EXPECT_EQ(detail::tryMultiply64(3037000499, 3037000499), 9223372030926249001);
  EXPECT_EQ(detail::tryMultiply64(3037000500, 3037000500), std::nullopt);
  EXPECT_EQ(detail::tryMultiply64(0, kTimeMin), 0);
  // The magnitude 2^63 does not fit in a signed 64-bit integer, so negating the first argument up
  // front would overflow. The common divisor of 2^63 and 6 is 2.
  EXPECT_EQ(detail::gcdAgainstPositive(kTimeMin, 6), 2);
  EXPECT_EQ(detail::gcdAgainstPositive(kTimeMin, 3), 1);
  EXPECT_EQ(detail::gcdAgainstPositive(-12, 18), 6);
  // Zero yields the other argument, which is what turns 0/7 into 0/1 when a fraction is reduced.
  EXPECT_EQ(detail::gcdAgainstPositive(0, 7), 7);
}

}  // namespace
}  // namespace velmor::timeline
