/*
 * Exact rational arithmetic for timeline ticks, and the clocks, windows and automation built on
 * it. A fraction keeps 64-bit terms where they fit; operations work in 128 bits and change to GMP
 * integers when an operand or a reduced result is too large. Results are reduced with a positive
 * denominator, which comparison, sign and rounding rely on. Precision is given up only on
 * conversion to media time, double or whole ticks.
 */
#include <velmor_execution/exact_time.hpp>

#include <charconv>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <gmpxx.h>

#include <velmor_base/wide_integer.hpp>
#include <velmor_execution/execution_error.hpp>

namespace velmor::execution::detail {

using checked::i128;
using checked::u128;
using native_bridge::MediaTime;
using native_bridge::WireArgumentError;

// Used only if a reduced term does not fit 64 bits; the shared object is const, so copies of a
// fraction can refer to it.
struct Fraction::Big {
  mpz_class n;
  mpz_class d;
};

struct FractionAccess {
  static mpz_class numerator(const Fraction& f) {
    if (f.big_) return f.big_->n;
    // GMP's C++ class is built from long, so this relies on long being 64 bits wide, as do the
    // fits_slong_p checks.
    return mpz_class(static_cast<long>(f.n_));
  }
  static mpz_class denominator(const Fraction& f) {
    if (f.big_) return f.big_->d;
    return mpz_class(static_cast<long>(f.d_));
  }
  // n / d reduced, d != 0.
  static Fraction make(mpz_class n, mpz_class d) {
    // Brings terms into stored form: 6/-4 becomes -6/4, then -3/2 after division by the gcd 2.
    // Reducing before the size check lets large intermediate terms return to the small form.
    if (sgn(d) == 0) throw WireArgumentError("Zero projection divisor");
    if (sgn(d) < 0) {
      n = -n;
      d = -d;
    }
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
    if (g != 1 && sgn(g) != 0) {
      // mpz_divexact is valid only without a remainder, which the gcd guarantees.
      mpz_divexact(n.get_mpz_t(), n.get_mpz_t(), g.get_mpz_t());
      mpz_divexact(d.get_mpz_t(), d.get_mpz_t(), g.get_mpz_t());
    }
    if (sgn(n) == 0) return Fraction();
    if (n.fits_slong_p() && d.fits_slong_p()) return Fraction(Fraction::Small{}, n.get_si(), d.get_si());
    return Fraction(std::make_shared<const Fraction::Big>(Fraction::Big{std::move(n), std::move(d)}));
  }
};

namespace {
// Joins two 64-bit halves: for 2^64 + 5 the high half 1 is shifted by 64 bits and the low half 5
// added. The sign is applied last, to the finished magnitude.
mpz_class toMpz(i128 v) {
  const bool negative = v < 0;
  const u128 magnitude = checked::magnitude(v);
  mpz_class out(static_cast<unsigned long>(static_cast<std::uint64_t>(magnitude >> 64)));
  out <<= 64;
  out += mpz_class(static_cast<unsigned long>(static_cast<std::uint64_t>(magnitude)));
  // Negation yields a GMP expression object, so the explicit mpz_class gives both branches one
  // type.
  return negative ? mpz_class(-out) : out;
}

// Returns true when the product fits, the reverse of the builtin.
bool mul128(i128 a, i128 b, i128& out) noexcept { return !__builtin_mul_overflow(a, b, &out); }
}  // namespace

Fraction::Fraction(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 0) throw WireArgumentError("Zero projection divisor");
  *this = fromWide(numerator, denominator);
}

// The main entry for 128-bit intermediates. Negation means n and d must not be the smallest
// 128-bit value; products of two 64-bit terms stay at or below 2^126 in magnitude.
Fraction Fraction::fromWide(i128 n, i128 d) {
  if (d == 0) throw WireArgumentError("Zero projection divisor");
  if (d < 0) {
    n = -n;
    d = -d;
  }
  if (n == 0) return Fraction();
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  // Whole numbers need no gcd, which makes this the short path for plain ticks.
  if (d == 1 && n >= lo && n <= hi) return Fraction(Small{}, static_cast<std::int64_t>(n), 1);
  // Most terms fit 64 bits, where the divisor is found without 128-bit division.
  constexpr u128 wordMax = std::numeric_limits<std::uint64_t>::max();
  const u128 magnitude = checked::magnitude(n);
  const u128 g = magnitude <= wordMax && static_cast<u128>(d) <= wordMax
                     ? std::gcd(static_cast<std::uint64_t>(magnitude), static_cast<std::uint64_t>(d))
                     : checked::gcd(magnitude, static_cast<u128>(d));
  if (g > 1) {
    n /= static_cast<i128>(g);
    d /= static_cast<i128>(g);
  }
  // d is positive by now, so only its upper bound needs a check.
  if (n >= lo && n <= hi && d <= hi)
    return Fraction(Small{}, static_cast<std::int64_t>(n), static_cast<std::int64_t>(d));
  return FractionAccess::make(toMpz(n), toMpz(d));
}

Fraction Fraction::fromDecimal(std::string_view numerator, std::int64_t denominator) {
  // A lone minus leaves no digits and is rejected, as are a plus sign and spaces.
  const std::string_view digits = numerator.starts_with('-') ? numerator.substr(1) : numerator;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::invalid_argument("Not a decimal integer");
  }
  std::int64_t small = 0;
  const auto [end, error] = std::from_chars(numerator.data(), numerator.data() + numerator.size(), small);
  // Text beyond 64 bits goes on to GMP but may still end up small: "9223372036854775808" over 2
  // reduces to 4611686018427387904/1.
  if (error == std::errc() && end == numerator.data() + numerator.size()) return Fraction(small, denominator);
  if (denominator == 0) throw WireArgumentError("Zero projection divisor");
  return FractionAccess::make(mpz_class(std::string(numerator), 10), mpz_class(static_cast<long>(denominator)));
}

// Rounds toward zero, so -7/2 gives -3. A quotient outside 64 bits becomes the nearest limit
// instead of an error.
std::int64_t Fraction::truncatedClamped() const noexcept {
  if (!big_) return n_ / d_;
  mpz_class quotient;
  mpz_tdiv_q(quotient.get_mpz_t(), big_->n.get_mpz_t(), big_->d.get_mpz_t());
  if (quotient.fits_slong_p()) return quotient.get_si();
  return sgn(quotient) < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

int Fraction::sign() const noexcept {
  if (big_) return sgn(big_->n);
  return (n_ > 0) - (n_ < 0);
}

std::string Fraction::toString() const {
  if (big_) return big_->n.get_str() + "/" + big_->d.get_str();
  return std::to_string(n_) + "/" + std::to_string(d_);
}

Fraction operator+(const Fraction& a, const Fraction& b) {
  if (!a.big_ && !b.big_) {
    // Equal denominators save the cross products; fromWide still reduces, as 1/4 + 1/4 gives 2/4
    // and then 1/2. Otherwise 1/2 + 1/3 becomes (3 + 2)/6.
    if (a.d_ == b.d_) return Fraction::fromWide(static_cast<i128>(a.n_) + b.n_, a.d_);
    const i128 left = static_cast<i128>(a.n_) * b.d_;
    const i128 right = static_cast<i128>(b.n_) * a.d_;
    i128 sum = 0;
    if (!__builtin_add_overflow(left, right, &sum)) return Fraction::fromWide(sum, static_cast<i128>(a.d_) * b.d_);
  }
  const auto an = FractionAccess::numerator(a), ad = FractionAccess::denominator(a);
  const auto bn = FractionAccess::numerator(b), bd = FractionAccess::denominator(b);
  return FractionAccess::make(an * bd + bn * ad, ad * bd);
}

Fraction operator-(const Fraction& a) {
  // Changing the sign keeps a fraction reduced, so no gcd is needed. The smallest 64-bit value has
  // no positive counterpart and takes the GMP path.
  if (!a.big_ && a.n_ != std::numeric_limits<std::int64_t>::min()) return Fraction(Fraction::Small{}, -a.n_, a.d_);
  return FractionAccess::make(-FractionAccess::numerator(a), FractionAccess::denominator(a));
}

Fraction operator-(const Fraction& a, const Fraction& b) { return a + (-b); }

Fraction mul(const Fraction& a, const Fraction& b) {
  if (!a.big_ && !b.big_) {
    if (a.d_ == 1 && b.d_ == 1) return Fraction::fromWide(static_cast<i128>(a.n_) * b.n_, 1);
    return Fraction::fromWide(static_cast<i128>(a.n_) * b.n_, static_cast<i128>(a.d_) * b.d_);
  }
  return FractionAccess::make(FractionAccess::numerator(a) * FractionAccess::numerator(b),
                              FractionAccess::denominator(a) * FractionAccess::denominator(b));
}

Fraction div(const Fraction& a, const Fraction& b) {
  if (b.isZero()) throw WireArgumentError("Zero projection divisor");
  if (!a.big_ && !b.big_) {
    // A negative divisor makes the denominator negative, which fromWide corrects: (1/2) / (-3/4)
    // is 4/-6 and becomes -2/3.
    return Fraction::fromWide(static_cast<i128>(a.n_) * b.d_, static_cast<i128>(a.d_) * b.n_);
  }
  return FractionAccess::make(FractionAccess::numerator(a) * FractionAccess::denominator(b),
                              FractionAccess::denominator(a) * FractionAccess::numerator(b));
}

int Fraction::compareTo(const Fraction& other) const noexcept {
  if (!big_ && !other.big_) {
    if (d_ == other.d_) return (n_ > other.n_) - (n_ < other.n_);
    // Cross products keep the order because denominators are positive: 1/3 against 2/7 compares 7
    // with 6.
    const i128 left = static_cast<i128>(n_) * other.d_;
    const i128 right = static_cast<i128>(other.n_) * d_;
    return (left > right) - (left < right);
  }
  const mpz_class left = FractionAccess::numerator(*this) * FractionAccess::denominator(other);
  const mpz_class right = FractionAccess::numerator(other) * FractionAccess::denominator(*this);
  const int c = cmp(left, right);
  return (c > 0) - (c < 0);
}

MediaTime Fraction::toMediaTime() const {
  constexpr std::int64_t maxDirect = 2147483647;
  // Denominators up to 2147483647 pass through exactly; larger ones are rounded to the nearest
  // tick below.
  if (!big_ && d_ <= maxDirect) return MediaTime(n_, d_);
  if (!big_) {
    const i128 magnitude = n_ < 0 ? -static_cast<i128>(n_) : static_cast<i128>(n_);
    i128 scaled = 0;
    if (mul128(magnitude, ticksPerSecond, scaled)) {
      // Rounding the magnitude and restoring the sign sends halves away from zero: 2.5 ticks
      // become 3 and -2.5 become -3. The recursive call ends provided ticksPerSecond is at most
      // maxDirect.
      i128 m = (scaled + d_ / 2) / d_;
      if (n_ < 0) m = -m;
      return fromWide(m, ticksPerSecond).toMediaTime();
    }
  }
  const mpz_class n = FractionAccess::numerator(*this);
  const mpz_class d = FractionAccess::denominator(*this);
  if (d > maxDirect) {
    mpz_class magnitude = abs(n) * ticksPerSecond + d / 2;
    mpz_class m;
    mpz_fdiv_q(m.get_mpz_t(), magnitude.get_mpz_t(), d.get_mpz_t());
    if (sgn(n) < 0) m = -m;
    return FractionAccess::make(m, mpz_class(static_cast<long>(ticksPerSecond))).toMediaTime();
  }
  // An oversized numerator over a small denominator throws, whereas truncatedClamped would return
  // a limit.
  if (!n.fits_slong_p()) throw ExecutionStateError("Projected time exceeds the media integer range");
  return MediaTime(n.get_si(), d.get_si());
}

double Fraction::toDouble() const noexcept {
  if (!big_) return static_cast<double>(n_) / static_cast<double>(d_);
  // mpq_class does not reduce its terms itself; make has already done so.
  mpq_class q(big_->n, big_->d);
  return q.get_d();
}

MediaTime seconds(const Fraction& ticks) { return div(ticks, Fraction::integer(ticksPerSecond)).toMediaTime(); }

native_bridge::RenderTimeTransform Clock::localTo(const Fraction& t) const {
  return native_bridge::RenderTimeTransform{seconds(at(t)), rate.toMediaTime(), {}};
}

// Finds the part of the window in which the clock reads from a up to but not including b. With
// offset 10 and rate 2, readings 30 to 70 give times 10 to 30. A negative rate swaps the two
// times, hence fmin and fmax. At rate zero the reading stays at the offset, so the whole window
// remains or nothing does.
std::optional<Window> Window::intersect(const Clock& clock, const Fraction& a, const Fraction& b) const {
  if (clock.rate.isZero()) {
    if (a <= clock.offset && clock.offset < b) return *this;
    return std::nullopt;
  }
  const Fraction ta = div(a - clock.offset, clock.rate);
  const Fraction tb = div(b - clock.offset, clock.rate);
  Window w{fmax(start, fmin(ta, tb)), fmin(end, fmax(ta, tb))};
  if (w.start < w.end) return w;
  return std::nullopt;
}

// Windows are half-open, so one that only touches the cut stays whole. Taking 3 to 5 out of 0 to
// 10 leaves 0 to 3 and 5 to 10; a cut covering the window leaves an empty list.
std::vector<Window> subtract(const Window& w, const Window& cut) {
  if (cut.end <= w.start || cut.start >= w.end) return {w};
  std::vector<Window> out;
  if (w.start < cut.start) out.push_back(Window{w.start, cut.start});
  if (cut.end < w.end) out.push_back(Window{cut.end, w.end});
  return out;
}

namespace {
native_bridge::RenderInterpolation renderInterpolation(timeline::ParameterInterpolation i) noexcept {
  // Converts by number, so both enums must give the same values to the same interpolations.
  return static_cast<native_bridge::RenderInterpolation>(static_cast<std::uint8_t>(i));
}
}  // namespace

native_bridge::RenderAutomation Automation::at(const Fraction& t) const {
  std::vector<native_bridge::RenderKeyframe> keys;
  keys.reserve(curve->keyframes().size());
  for (const auto& k : curve->keyframes()) {
    std::optional<std::vector<double>> bezier;
    if (k.bezier())
      bezier = std::vector<double>{k.bezier()->x1(), k.bezier()->y1(), k.bezier()->x2(), k.bezier()->y2()};
    keys.emplace_back(MediaTime(k.sourceTime().numerator(), k.sourceTime().denominator()), k.value(), std::move(bezier),
                      renderInterpolation(k.interpolation()));
  }
  std::vector<native_bridge::RenderTimeTransform> all;
  all.reserve(transforms.size() + 1);
  // The clock's transform for t goes ahead of the stored ones; the keyframes themselves stay in
  // source time.
  all.push_back(clock.localTo(t));
  all.insert(all.end(), transforms.begin(), transforms.end());
  return native_bridge::RenderAutomation(curve->definition().defaultValue(), std::move(keys), target, std::move(all));
}

}  // namespace velmor::execution::detail
