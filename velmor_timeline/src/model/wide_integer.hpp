#pragma once
// 128-bit helpers for the exact stages of rational and retime arithmetic. Every intermediate of
// those stages (a product or sum of two products of 64-bit values) fits a signed 128-bit integer.

#include <velmor_base/checked.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace velmor::timeline::wide {

using i128 = checked::i128;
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

[[nodiscard]] constexpr int countTrailingZeros(u128 v) noexcept {
  const auto low = static_cast<std::uint64_t>(v);
  return low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<std::uint64_t>(v >> 64));
}

[[nodiscard]] constexpr u128 gcd(u128 a, u128 b) noexcept {
  if (a == 0) return b;
  if (b == 0) return a;
  if ((a >> 64) == 0 && (b >> 64) == 0) return gcd(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
  const int shift = countTrailingZeros(a | b);
  a >>= countTrailingZeros(a);
  do {
    b >>= countTrailingZeros(b);
    if (a > b) std::swap(a, b);
    b -= a;
  } while (b != 0);
  return a << shift;
}

[[nodiscard]] constexpr bool fitsInt64(i128 v) noexcept {
  return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

[[nodiscard]] inline std::string toString(i128 v) {
  if (fitsInt64(v)) return std::to_string(static_cast<std::int64_t>(v));
  u128 m = magnitude(v);
  std::string digits;
  while (m != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return v < 0 ? "-" + digits : digits;
}

}  // namespace velmor::timeline::wide
