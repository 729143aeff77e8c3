/*
 * Exact rational arithmetic on a signed 64-bit numerator and denominator. Results are kept in
 * lowest terms with a positive denominator, which the constructor, timelineTicks and fromWide each
 * establish. The operations that can overflow mostly try checked 64-bit products first and end in
 * fromWide, which reduces in 128 bits and throws a range failure only if the reduced value does
 * not fit.
 */
#include <velmor_timeline/model/rational_time.hpp>

#include <limits>
#include <ostream>

#include <fmt/format.h>

#include <velmor_base/wide_integer.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void throwNotPositive(const char* name, const std::string& value) {
  throw ArgumentFailure(name, "must be positive", value);
}

[[noreturn]] void throwComponentsOverflow() { throw RangeFailure("rational value exceeds signed 64-bit components"); }

// gcd(|n|, d) for d >= 1; the magnitude of -2^63 is taken unsigned.
std::int64_t reducingGcd(std::int64_t n, std::int64_t d) noexcept {
  // The cast back fits, because the result divides d and so is no larger than d.
  return static_cast<std::int64_t>(checked::gcd(checked::magnitude(n), static_cast<std::uint64_t>(d)));
}
}  // namespace

std::optional<std::int64_t> detail::tryMultiply64(std::int64_t a, std::int64_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  // -2^63 has no positive counterpart, so it is dealt with before the negations below. Of the
  // nonzero factors only 1 keeps it in range.
  if (a == kMin || b == kMin) {
    if (b == 1) return a;
    if (a == 1) return b;
    return std::nullopt;
  }
  const std::int64_t ma = a < 0 ? -a : a;
  const std::int64_t mb = b < 0 ? -b : b;
  // Divides instead of multiplying, so the test itself cannot overflow; mb is nonzero because zero
  // returned above.
  if (ma > kMax / mb) return std::nullopt;
  return a * b;
}

std::int64_t detail::gcdAgainstPositive(std::int64_t value, std::int64_t positive) noexcept {
  // The first Euclid step brings value below positive, so |-2^63| is never needed.
  const std::int64_t remainder = value % positive;
  // The remainder is smaller than positive in magnitude, so negating it cannot overflow. For -2^63
  // against 10 it is -8, and gcd(8, 10) gives 2.
  const std::int64_t first = remainder < 0 ? -remainder : remainder;
  return static_cast<std::int64_t>(
      checked::gcd(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(positive)));
}

RationalTime::RationalTime(std::int64_t numerator, std::int64_t denominator) {
  if (denominator < 1) throwNotPositive("denominator", std::to_string(denominator));
  // Keeps the members' initial values whatever the denominator, so zero has a single
  // representation.
  if (numerator == 0) return;
  if (denominator == 1) {
    numerator_ = numerator;
    return;
  }
  // Unsigned magnitudes make -2^63 safe: g then divides 2^63 and so is at most 2^62.
  const std::int64_t g = reducingGcd(numerator, denominator);
  // g is positive, so the sign stays on the numerator: -6/4 has g = 2 and becomes -3/2.
  numerator_ = numerator / g;
  denominator_ = denominator / g;
}

RationalTime RationalTime::timelineTicks(std::int64_t ticks) noexcept {
  constexpr std::int64_t kTicksPerSecond = 1'411'200'000;
  if (ticks == 0) return {};
  const std::int64_t g = reducingGcd(ticks, kTicksPerSecond);
  // The Reduced tag marks components already in lowest terms. 705,600,000 ticks have g =
  // 705,600,000 and give 1/2.
  return {Reduced{}, ticks / g, kTicksPerSecond / g};
}

RationalTime RationalTime::fromWide(checked::i128 numerator, checked::i128 denominator) {
  if (denominator <= 0) throwNotPositive("denominator", checked::to_string(denominator));
  if (numerator == 0) return {};
  const auto g =
      static_cast<checked::i128>(checked::gcd(checked::magnitude(numerator), static_cast<checked::u128>(denominator)));
  numerator /= g;
  denominator /= g;
  // Checked after the reduction, so large intermediates may pass: 2^70 over 2^69 is stored as 2/1.
  // The denominator is known to be positive, so only its upper bound is tested.
  if (!checked::fits_int64(numerator) || denominator > kMax) throwComponentsOverflow();
  return {Reduced{}, static_cast<std::int64_t>(numerator), static_cast<std::int64_t>(denominator)};
}

// Adds for a positive sign and subtracts otherwise. Three attempts follow, from the cheapest to
// the widest, and an overflow in one moves on to the next.
RationalTime RationalTime::combine(const RationalTime& x, const RationalTime& y, int sign) {
  const auto addOrSub = [sign](std::int64_t p, std::int64_t q) {
    return sign > 0 ? checked::add(p, q) : checked::sub(p, q);
  };
  const std::int64_t a = x.numerator_, b = x.denominator_, c = y.numerator_, d = y.denominator_;
  // Cross products.
  if (const auto p = checked::mul(a, d), q = checked::mul(c, b), den = checked::mul(b, d); p && q && den) {
    if (const auto num = addOrSub(*p, *q)) return RationalTime(*num, *den);
  }
  // Least common multiple of the denominators.
  const std::int64_t g = reducingGcd(b, d);
  // For 1/6 + 1/4, g is 2 and this forms (2 + 3)/12, where the cross products above form 10/24.
  // The smaller terms let more sums stay in 64 bits.
  if (const auto p = checked::mul(a, d / g), q = checked::mul(c, b / g), den = checked::mul(b / g, d); p && q && den) {
    if (const auto num = addOrSub(*p, *q)) return RationalTime(*num, *den);
  }
  // Each product is below 2^126 in magnitude, so their sum or difference fits in 128 bits.
  const checked::i128 p = static_cast<checked::i128>(a) * d;
  const checked::i128 q = static_cast<checked::i128>(c) * b;
  return fromWide(sign > 0 ? p + q : p - q, static_cast<checked::i128>(b) * d);
}

RationalTime RationalTime::multipliedBy(std::int64_t factor) const {
  if (factor == 0 || numerator_ == 0) return {};
  if (const auto p = checked::mul(numerator_, factor)) return RationalTime(*p, denominator_);
  if (factor != kMin) {
    const std::int64_t g = reducingGcd(factor, denominator_);
    // Cancels the factor against the denominator before multiplying: 3/4 times 6 has g = 2 and
    // becomes 9/2.
    if (const auto p = checked::mul(numerator_, factor / g)) return RationalTime(*p, denominator_ / g);
  }
  return fromWide(static_cast<checked::i128>(numerator_) * factor, denominator_);
}

RationalTime RationalTime::dividedBy(std::int64_t divisor) const {
  // A positive divisor keeps the denominator positive, so no sign has to move to the numerator.
  if (divisor < 1) throwNotPositive("divisor", std::to_string(divisor));
  if (const auto q = checked::mul(denominator_, divisor)) return RationalTime(numerator_, *q);
  const std::int64_t g = detail::gcdAgainstPositive(numerator_, divisor);
  // Cancels shared factors to shrink the new denominator: 6/5 divided by 4 has g = 2 and becomes
  // 3/10.
  if (const auto q = checked::mul(denominator_, divisor / g)) return RationalTime(numerator_ / g, *q);
  return fromWide(numerator_, static_cast<checked::i128>(denominator_) * divisor);
}

RationalTime RationalTime::scaledByRatio(std::int64_t ratio, std::int64_t denominator) const {
  if (denominator < 1) throwNotPositive("denominator", std::to_string(denominator));
  // Both products fit in 128 bits, so no checked step is needed. 3/4 scaled by 2/3 gives 6/12,
  // stored as 1/2.
  return fromWide(static_cast<checked::i128>(numerator_) * ratio,
                  static_cast<checked::i128>(denominator_) * denominator);
}

std::string RationalTime::toString() const { return fmt::format("{}/{}", numerator_, denominator_); }

std::ostream& operator<<(std::ostream& out, const RationalTime& time) { return out << time.toString(); }

}  // namespace velmor::timeline
