#pragma once
// Typed lookups in a call's argument map: a key whose value has another kind counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <velmor_ui_engine/channel_value.hpp>

namespace velmor_native::detail {

using velmor::ui_engine::ChannelMap;
using velmor::ui_engine::ChannelValue;

[[nodiscard]] inline const ChannelValue* lookup(const ChannelMap& map, std::string_view key) { return map.find(key); }

[[nodiscard]] inline std::optional<bool> flagAt(const ChannelMap& map, std::string_view key) {
  const ChannelValue* value = map.find(key);
  if (value == nullptr || !value->is<bool>()) return std::nullopt;
  return *value->as<bool>();
}

// A double or a 32-bit integer; a 64-bit integer is not a number here.
[[nodiscard]] inline std::optional<double> chromeNumber(const ChannelValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* d = value->as<double>()) return *d;
  if (const auto* i = value->as<std::int32_t>()) return *i;
  return std::nullopt;
}

// A double or an integer of either width.
[[nodiscard]] inline std::optional<double> anyNumber(const ChannelValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* d = value->as<double>()) return *d;
  if (value->isInteger()) return static_cast<double>(value->integerOr(0));
  return std::nullopt;
}

[[nodiscard]] inline const std::string* textAt(const ChannelMap& map, std::string_view key) {
  const ChannelValue* value = map.find(key);
  return value == nullptr ? nullptr : value->as<std::string>();
}

}  // namespace velmor_native::detail
