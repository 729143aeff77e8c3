#pragma once
// 128-bit integers and the exact steps built on them.
//
// Every intermediate of the exact rational and retime stages (a product, or a sum of two products,
// of 64-bit values) fits a signed 128-bit integer; these are the one set of helpers for them. All
// are constexpr and noexcept except to_string, which allocates.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace velmor::checked {

using i128 = __int128;
using u128 = unsigned __int128;

// |v| without overflow, also for the most negative value.
[[nodiscard]] constexpr std::uint64_t magnitude(std::int64_t v) noexcept {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}
[[nodiscard]] constexpr u128 magnitude(i128 v) noexcept {
  return v < 0 ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
}

// Binary gcd; gcd(0, b) = b.
[[nodiscard]] constexpr std::uint64_t gcd(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == 0) return b;
  if (b == 0) return a;
  const int shift = __builtin_ctzll(a | b);
  a >>= __builtin_ctzll(a);
  do {
    b >>= __builtin_ctzll(b);
    if (a > b) std::swap(a, b);
    b -= a;
  } while (b != 0);
  return a << shift;
}

// v != 0.
[[nodiscard]] constexpr int count_trailing_zeros(u128 v) noexcept {
  const auto low = static_cast<std::uint64_t>(v);
  return low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<std::uint64_t>(v >> 64));
}

// The 128-bit form, falling back to the 64-bit one when both fit.
[[nodiscard]] constexpr u128 gcd(u128 a, u128 b) noexcept {
  if (a == 0) return b;
  if (b == 0) return a;
  if ((a >> 64) == 0 && (b >> 64) == 0) return gcd(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
  const int shift = count_trailing_zeros(a | b);
  a >>= count_trailing_zeros(a);
  do {
    b >>= count_trailing_zeros(b);
    if (a > b) std::swap(a, b);
    b -= a;
  } while (b != 0);
  return a << shift;
}

// n / d rounded toward negative infinity (floor_div) or toward positive infinity (ceil_div), where
// the / operator truncates toward zero. d != 0, and not the most negative i128 over -1.
[[nodiscard]] constexpr i128 floor_div(i128 n, i128 d) noexcept {
  const i128 q = n / d;
  return n % d != 0 && (n < 0) != (d < 0) ? q - 1 : q;
}
[[nodiscard]] constexpr i128 ceil_div(i128 n, i128 d) noexcept {
  const i128 q = n / d;
  return n % d != 0 && (n < 0) == (d < 0) ? q + 1 : q;
}

[[nodiscard]] constexpr bool fits_int64(i128 v) noexcept {
  return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// Decimal digits, with a leading '-' for negative values.
[[nodiscard]] inline std::string to_string(i128 v) {
  if (fits_int64(v)) return std::to_string(static_cast<std::int64_t>(v));
  u128 m = magnitude(v);
  std::string digits;
  while (m != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return v < 0 ? "-" + digits : digits;
}

}  // namespace velmor::checked
