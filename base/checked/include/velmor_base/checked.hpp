#pragma once
// Overflow-checked 64-bit integer arithmetic.
//
// Every time, index and byte-count computation goes through these functions: a result that does
// not fit is reported as an error value, never wrapped. All functions are constexpr and noexcept;
// products and quotients use a 128-bit intermediate so that a * b / c fails only when the final
// value does not fit. The two *_or_throw forms are the exception: they hand an overflow to the
// caller's raise, which throws the caller's own failure.

#include <cstdint>
#include <expected>
#include <limits>
#include <utility>

#include <velmor_base/wide_integer.hpp>

namespace velmor::checked {

enum class ArithmeticError : std::uint8_t {
  overflow,        // the exact result does not fit the result type
  divisionByZero,  // the divisor is zero
};

[[nodiscard]] constexpr const char* describe(ArithmeticError e) noexcept {
  return e == ArithmeticError::overflow ? "arithmetic overflow" : "division by zero";
}

template <class T>
using Checked = std::expected<T, ArithmeticError>;

using i64 = std::int64_t;
using u64 = std::uint64_t;

namespace detail {
template <class T>
constexpr Checked<T> narrow(i128 v) noexcept {
  if (v < static_cast<i128>(std::numeric_limits<T>::min()) || v > static_cast<i128>(std::numeric_limits<T>::max())) {
    return std::unexpected(ArithmeticError::overflow);
  }
  return static_cast<T>(v);
}
}  // namespace detail

// v clamped to the 64-bit range, for the few results defined to saturate instead of failing.
[[nodiscard]] constexpr i64 saturate(i128 v) noexcept {
  if (v > std::numeric_limits<i64>::max()) return std::numeric_limits<i64>::max();
  if (v < std::numeric_limits<i64>::min()) return std::numeric_limits<i64>::min();
  return static_cast<i64>(v);
}

[[nodiscard]] constexpr Checked<i64> add(i64 a, i64 b) noexcept {
  i64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::unexpected(ArithmeticError::overflow);
  return r;
}

[[nodiscard]] constexpr Checked<i64> sub(i64 a, i64 b) noexcept {
  i64 r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::unexpected(ArithmeticError::overflow);
  return r;
}

[[nodiscard]] constexpr Checked<i64> mul(i64 a, i64 b) noexcept {
  i64 r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::unexpected(ArithmeticError::overflow);
  return r;
}

// -INT64_MIN does not fit.
[[nodiscard]] constexpr Checked<i64> neg(i64 a) noexcept { return sub(0, a); }

[[nodiscard]] constexpr Checked<i64> absolute(i64 a) noexcept { return a < 0 ? neg(a) : Checked<i64>(a); }

// Quotient truncated toward zero, as the / operator; INT64_MIN / -1 overflows.
[[nodiscard]] constexpr Checked<i64> divide(i64 a, i64 b) noexcept {
  if (b == 0) return std::unexpected(ArithmeticError::divisionByZero);
  if (a == std::numeric_limits<i64>::min() && b == -1) return std::unexpected(ArithmeticError::overflow);
  return a / b;
}

// Quotient rounded toward negative infinity (differs from div for negative inexact quotients).
[[nodiscard]] constexpr Checked<i64> divide_floor(i64 a, i64 b) noexcept {
  auto q = divide(a, b);
  if (!q) return q;
  if ((a % b != 0) && ((a < 0) != (b < 0))) return *q - 1;
  return q;
}

// a * b / c with the product held exactly in 128 bits; the quotient is truncated toward zero.
[[nodiscard]] constexpr Checked<i64> mul_div(i64 a, i64 b, i64 c) noexcept {
  if (c == 0) return std::unexpected(ArithmeticError::divisionByZero);
  const i128 p = static_cast<i128>(a) * b;
  return detail::narrow<i64>(p / c);
}

// a * b / c rounded toward negative infinity.
[[nodiscard]] constexpr Checked<i64> mul_div_floor(i64 a, i64 b, i64 c) noexcept {
  if (c == 0) return std::unexpected(ArithmeticError::divisionByZero);
  const i128 p = static_cast<i128>(a) * b;
  i128 q = p / c;
  if ((p % c != 0) && ((p < 0) != (c < 0))) --q;
  return detail::narrow<i64>(q);
}

// a * b / c rounded to nearest, halves away from zero.
[[nodiscard]] constexpr Checked<i64> mul_div_round(i64 a, i64 b, i64 c) noexcept {
  if (c == 0) return std::unexpected(ArithmeticError::divisionByZero);
  i128 p = static_cast<i128>(a) * b;
  i128 d = c;
  if (d < 0) {
    p = -p;
    d = -d;
  }
  const i128 half = d / 2;
  const i128 q = p >= 0 ? (p + half) / d : -((-p + half) / d);
  return detail::narrow<i64>(q);
}

// Unsigned forms for byte counts and sizes.
[[nodiscard]] constexpr Checked<u64> add(u64 a, u64 b) noexcept {
  u64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::unexpected(ArithmeticError::overflow);
  return r;
}

[[nodiscard]] constexpr Checked<u64> sub(u64 a, u64 b) noexcept {
  if (b > a) return std::unexpected(ArithmeticError::overflow);
  return a - b;
}

[[nodiscard]] constexpr Checked<u64> mul(u64 a, u64 b) noexcept {
  u64 r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::unexpected(ArithmeticError::overflow);
  return r;
}

// Converts between integer types, failing when the value does not fit the target.
[[nodiscard]] constexpr Checked<i128> add(i128 a, i128 b) noexcept {
  i128 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::unexpected(ArithmeticError::overflow);
  return r;
}

[[nodiscard]] constexpr Checked<i128> mul(i128 a, i128 b) noexcept {
  i128 r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::unexpected(ArithmeticError::overflow);
  return r;
}

template <class To, class From>
[[nodiscard]] constexpr Checked<To> cast(From v) noexcept {
  if (!std::in_range<To>(v)) return std::unexpected(ArithmeticError::overflow);
  return static_cast<To>(v);
}

// a + b; when the exact sum does not fit, raise() throws the caller's own failure. raise must not
// return.
template <class Raise>
[[nodiscard]] constexpr i64 add_or_throw(i64 a, i64 b, Raise&& raise) {
  i64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]] {
    raise();
    __builtin_trap();
  }
  return r;
}

// a - b with the same contract.
template <class Raise>
[[nodiscard]] constexpr i64 sub_or_throw(i64 a, i64 b, Raise&& raise) {
  i64 r = 0;
  if (__builtin_sub_overflow(a, b, &r)) [[unlikely]] {
    raise();
    __builtin_trap();
  }
  return r;
}

// Saturating forms, for the clocks that clamp instead of failing: the exact result when it fits,
// else the nearest bound of the result type.
template <class T>
[[nodiscard]] constexpr T saturate(i128 v) noexcept {
  if (v < static_cast<i128>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v > static_cast<i128>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

[[nodiscard]] constexpr i64 saturating_add(i64 a, i64 b) noexcept { return saturate<i64>(static_cast<i128>(a) + b); }
[[nodiscard]] constexpr i64 saturating_sub(i64 a, i64 b) noexcept { return saturate<i64>(static_cast<i128>(a) - b); }
[[nodiscard]] constexpr i64 saturating_mul(i64 a, i64 b) noexcept { return saturate<i64>(static_cast<i128>(a) * b); }
[[nodiscard]] constexpr u64 saturating_add(u64 a, u64 b) noexcept {
  u64 r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<u64>::max() : r;
}
[[nodiscard]] constexpr u64 saturating_mul(u64 a, u64 b) noexcept {
  u64 r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<u64>::max() : r;
}

}  // namespace velmor::checked
