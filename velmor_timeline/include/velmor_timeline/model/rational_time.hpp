#pragma once
// RationalTime: an exact number of seconds as a reduced fraction of two signed 64-bit integers.
//
// The denominator is always at least 1 and gcd(|numerator|, denominator) is 1, so zero is 0/1 and
// two values are equal exactly when both fields are equal. Arithmetic is exact: a result either is
// the true value or the operation fails. The 64-bit forms are tried first; a 128-bit intermediate
// takes over when a product or sum does not fit, and a reduced result whose components leave 64
// bits is a RangeFailure ("rational value exceeds signed 64-bit components").

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <velmor_base/checked.hpp>

namespace velmor::timeline {

namespace detail {
// The product a * b, or none when it does not fit. A product of exactly -2^63 is refused unless one
// factor is -2^63 and the other 1.
[[nodiscard]] std::optional<std::int64_t> tryMultiply64(std::int64_t a, std::int64_t b) noexcept;

// gcd(|value|, positive) for positive >= 1; correct for value = -2^63 (|value| is never formed).
[[nodiscard]] std::int64_t gcdAgainstPositive(std::int64_t value, std::int64_t positive) noexcept;
}  // namespace detail

class RationalTime {
 public:
  // Zero, 0/1.
  constexpr RationalTime() noexcept = default;
  // The reduced value of numerator / denominator. ArgumentFailure ("denominator", "must be
  // positive") when the denominator is below 1.
  RationalTime(std::int64_t numerator, std::int64_t denominator);

  [[nodiscard]] static constexpr RationalTime zero() noexcept { return {}; }
  // s / 1.
  [[nodiscard]] static constexpr RationalTime seconds(std::int64_t s) noexcept { return {Reduced{}, s, 1}; }
  // ticks / 1,411,200,000, reduced.
  [[nodiscard]] static RationalTime timelineTicks(std::int64_t ticks) noexcept;

  [[nodiscard]] constexpr std::int64_t numerator() const noexcept { return numerator_; }
  [[nodiscard]] constexpr std::int64_t denominator() const noexcept { return denominator_; }

  // Exact product with an integer factor.
  [[nodiscard]] RationalTime multipliedBy(std::int64_t factor) const;
  // Exact quotient by an integer divisor >= 1 (ArgumentFailure "divisor" otherwise).
  [[nodiscard]] RationalTime dividedBy(std::int64_t divisor) const;
  // Exact product with ratio / denominator, denominator >= 1 (ArgumentFailure "denominator").
  [[nodiscard]] RationalTime scaledByRatio(std::int64_t ratio, std::int64_t denominator) const;

  // Negative, zero or positive as this value is below, equal to or above other. Never overflows.
  [[nodiscard]] constexpr int compareTo(const RationalTime& other) const noexcept {
    if (denominator_ == other.denominator_) return numerator_ < other.numerator_ ? -1 : numerator_ > other.numerator_;
    const checked::i128 left = static_cast<checked::i128>(numerator_) * other.denominator_;
    const checked::i128 right = static_cast<checked::i128>(other.numerator_) * denominator_;
    return left < right ? -1 : left > right;
  }

  // Field equality; exact because the form is canonical.
  friend constexpr bool operator==(const RationalTime&, const RationalTime&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const RationalTime& a, const RationalTime& b) noexcept {
    return a.compareTo(b) <=> 0;
  }

  friend RationalTime operator+(const RationalTime& a, const RationalTime& b) {
    if (a.denominator_ == b.denominator_) {
      if (const auto sum = checked::add(a.numerator_, b.numerator_)) return sameDenominator(*sum, a.denominator_);
    }
    return combine(a, b, 1);
  }
  friend RationalTime operator-(const RationalTime& a, const RationalTime& b) {
    if (a.denominator_ == b.denominator_) {
      if (const auto diff = checked::sub(a.numerator_, b.numerator_)) return sameDenominator(*diff, a.denominator_);
    }
    return combine(a, b, -1);
  }

  [[nodiscard]] std::size_t hash() const noexcept {
    const auto n = static_cast<std::uint64_t>(numerator_);
    const auto d = static_cast<std::uint64_t>(denominator_);
    return static_cast<std::size_t>((n * 0x9e3779b97f4a7c15ULL) ^ (d + 0x632be59bd9b4e019ULL + (n << 6) + (n >> 2)));
  }
  // "numerator/denominator", for example 1/24 and 0/1.
  [[nodiscard]] std::string toString() const;

 private:
  // The exact value N / D of two wide integers: the last stage of every operation.
  [[nodiscard]] static RationalTime fromWide(checked::i128 numerator, checked::i128 denominator);

  struct Reduced {};
  constexpr RationalTime(Reduced, std::int64_t numerator, std::int64_t denominator) noexcept
      : numerator_(numerator), denominator_(denominator) {}

  // n / d with d >= 1, reducing only when d is not 1.
  [[nodiscard]] static RationalTime sameDenominator(std::int64_t n, std::int64_t d) {
    if (d == 1 || n == 0) return {Reduced{}, n, n == 0 ? 1 : d};
    return RationalTime(n, d);
  }
  // a + sign * b through the cross-product, least-common-multiple and wide stages.
  [[nodiscard]] static RationalTime combine(const RationalTime& a, const RationalTime& b, int sign);

  std::int64_t numerator_ = 0;
  std::int64_t denominator_ = 1;
};

std::ostream& operator<<(std::ostream& out, const RationalTime& time);

}  // namespace velmor::timeline

template <>
struct std::hash<velmor::timeline::RationalTime> {
  std::size_t operator()(const velmor::timeline::RationalTime& t) const noexcept { return t.hash(); }
};
