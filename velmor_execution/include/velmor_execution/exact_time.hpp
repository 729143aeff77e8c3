#pragma once
// Exact time of the timeline graph compiler: fractions of arbitrary precision, clocks, windows
// and automation built on them. Nothing rounds until a time is written as a plan MediaTime.
//
// Fraction: always reduced (gcd(|n|, d) = 1, d > 0, zero is 0/1), immutable. Values whose
// numerator and denominator fit 64 bits are held inline and computed through 128-bit
// intermediates; a wider result moves to GMP integers, shared between copies.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_timeline/model/parameter.hpp>

namespace velmor::execution::detail {

class Fraction;
[[nodiscard]] Fraction mul(const Fraction& a, const Fraction& b);
[[nodiscard]] Fraction div(const Fraction& a, const Fraction& b);

class Fraction {
 public:
  Fraction() noexcept = default;
  // n / d reduced; WireArgumentError "Zero projection divisor" for d = 0.
  Fraction(std::int64_t numerator, std::int64_t denominator);
  [[nodiscard]] static Fraction integer(std::int64_t n) noexcept { return Fraction(Small{}, n, 1); }
  // A decimal integer text of any length (an optional '-', then digits) over d, reduced;
  // std::invalid_argument for another text, WireArgumentError "Zero projection divisor" for d = 0.
  [[nodiscard]] static Fraction fromDecimal(std::string_view numerator, std::int64_t denominator);

  [[nodiscard]] bool isSmall() const noexcept { return big_ == nullptr; }
  // Meaningful only when isSmall().
  [[nodiscard]] std::int64_t smallNumerator() const noexcept { return n_; }
  [[nodiscard]] std::int64_t smallDenominator() const noexcept { return d_; }
  [[nodiscard]] int sign() const noexcept;
  [[nodiscard]] bool isZero() const noexcept { return sign() == 0; }
  // "n/d" in decimal.
  [[nodiscard]] std::string toString() const;

  friend Fraction operator+(const Fraction& a, const Fraction& b);
  friend Fraction operator-(const Fraction& a, const Fraction& b);
  friend Fraction operator-(const Fraction& a);
  friend Fraction mul(const Fraction& a, const Fraction& b);
  // WireArgumentError "Zero projection divisor" when b is 0.
  friend Fraction div(const Fraction& a, const Fraction& b);
  [[nodiscard]] int compareTo(const Fraction& other) const noexcept;
  friend bool operator==(const Fraction& a, const Fraction& b) noexcept { return a.compareTo(b) == 0; }
  friend std::strong_ordering operator<=>(const Fraction& a, const Fraction& b) noexcept {
    return a.compareTo(b) <=> 0;
  }

  // The plan time of this value: a denominator above 2^31 - 1 is first rounded to whole ticks
  // (halves away from zero); ExecutionStateError "Projected time exceeds the media integer range"
  // when a part does not fit 64 bits.
  [[nodiscard]] native_bridge::MediaTime toMediaTime() const;
  [[nodiscard]] double toDouble() const noexcept;
  // The quotient truncated toward zero, held within the signed 64-bit range.
  [[nodiscard]] std::int64_t truncatedClamped() const noexcept;

 private:
  struct Big;
  struct Small {};
  Fraction(Small, std::int64_t n, std::int64_t d) noexcept : n_(n), d_(d) {}
  explicit Fraction(std::shared_ptr<const Big> big) noexcept : big_(std::move(big)) {}
  [[nodiscard]] static Fraction fromWide(__int128 n, __int128 d);
  friend struct FractionAccess;

  std::int64_t n_ = 0;
  std::int64_t d_ = 1;
  std::shared_ptr<const Big> big_;
};

// The larger (or smaller) of two fractions; on equality both return b.
[[nodiscard]] inline const Fraction& fmax(const Fraction& a, const Fraction& b) noexcept { return a > b ? a : b; }
[[nodiscard]] inline const Fraction& fmin(const Fraction& a, const Fraction& b) noexcept { return a < b ? a : b; }

inline constexpr std::int64_t ticksPerSecond = 1411200000;

// x ticks as a plan time in seconds.
[[nodiscard]] native_bridge::MediaTime seconds(const Fraction& ticks);

// Maps plan ticks x to offset + x * rate.
struct Clock {
  Fraction offset;
  Fraction rate = Fraction::integer(1);
  [[nodiscard]] Fraction at(const Fraction& x) const { return offset + mul(x, rate); }
  // This clock followed by y -> offset2 + rate2 * y.
  [[nodiscard]] Clock transform(const Fraction& offset2, const Fraction& rate2) const {
    return Clock{offset2 + mul(offset, rate2), mul(rate, rate2)};
  }
  // For automation evaluated in seconds from plan tick t.
  [[nodiscard]] native_bridge::RenderTimeTransform localTo(const Fraction& t) const;
};

// The half-open interval [start, end) of plan ticks.
struct Window {
  Fraction start;
  Fraction end;
  // The part whose clock reading lies in [a, b), or none.
  [[nodiscard]] std::optional<Window> intersect(const Clock& clock, const Fraction& a, const Fraction& b) const;
};

// The window less the cut: 0, 1 or 2 windows, earlier first.
[[nodiscard]] std::vector<Window> subtract(const Window& window, const Window& cut);

// A parameter curve with its renderer target, the clock giving its local time and further time
// transforms that follow the clock.
struct Automation {
  std::shared_ptr<const timeline::ParameterCurveDto> curve;
  std::string target;
  Clock clock;
  std::vector<native_bridge::RenderTimeTransform> transforms;
  // The render automation with its time measured from plan tick t.
  [[nodiscard]] native_bridge::RenderAutomation at(const Fraction& t) const;
};

}  // namespace velmor::execution::detail
