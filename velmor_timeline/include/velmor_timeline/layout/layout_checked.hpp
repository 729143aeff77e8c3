#pragma once
// Checked signed 64-bit arithmetic of the layout engine.
//
// Every tick, depth, lane and count sum or difference runs through checked::add_or_throw and
// sub_or_throw with LayoutOverflow: overflow is decided before computing, never wrapped, and throws
// LayoutNumericOverflow "signed 64-bit overflow during <what>". Negation is the checked subtraction from 0, so -2^63
// cannot be negated.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include <velmor_base/checked.hpp>

namespace velmor::timeline::layout {

[[noreturn]] void throwLayoutOverflow(std::string_view what);

// The raise of checked::add_or_throw and sub_or_throw for layout numbers:
// checked::add_or_throw(a, b, LayoutOverflow{"domain span"}).
struct LayoutOverflow {
  std::string_view what;
  [[noreturn]] void operator()() const { throwLayoutOverflow(what); }
};

// Asserts that an integer of any width fits the signed 64-bit range; always passes for int64.
template <std::integral T>
[[nodiscard]] std::int64_t checkLayoutInt64(T value, std::string_view what) {
  auto r = checked::cast<std::int64_t>(value);
  if (!r) throwLayoutOverflow(what);
  return *r;
}

}  // namespace velmor::timeline::layout
