#pragma once
// A JSON integer as a 64-bit signed value: none for floats, other types and values past int64.

#include <cstdint>
#include <optional>

namespace velmor::native_bridge {

template <class Json>
[[nodiscard]] std::optional<std::int64_t> jsonInteger(const Json& value) noexcept {
  if (value.is_number_unsigned()) {
    const auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_integer()) return std::nullopt;
  return value.template get<std::int64_t>();
}

}  // namespace velmor::native_bridge

namespace velmor::native_bridge {

// The same into `out`; false (and `out` untouched) when `value` is no such integer.
template <class Json>
[[nodiscard]] bool readJsonInteger(const Json* value, std::int64_t& out) noexcept {
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) {
    const auto u = value->template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!value->is_number_integer()) return false;
  out = value->template get<std::int64_t>();
  return true;
}

}  // namespace velmor::native_bridge
