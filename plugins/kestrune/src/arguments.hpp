#pragma once
// Typed lookups in a call's arguments: arguments that are not a map have no keys, and a value of
// another kind counts as absent.

#include <optional>
#include <string>
#include <string_view>

#include <velmor_ui_engine/channel_value.hpp>

namespace kestrune::detail {

using velmor::ui_engine::ChannelBytes;
using velmor::ui_engine::ChannelMap;
using velmor::ui_engine::ChannelValue;

class Arguments {
 public:
  explicit Arguments(const ChannelValue& value) : map_(value.as<ChannelMap>()) {}

  [[nodiscard]] const ChannelValue* find(std::string_view key) const {
    return map_ == nullptr ? nullptr : map_->find(key);
  }
  [[nodiscard]] const std::string* text(std::string_view key) const {
    const ChannelValue* v = find(key);
    return v == nullptr ? nullptr : v->as<std::string>();
  }
  // Empty when absent.
  [[nodiscard]] std::string textOr(std::string_view key, std::string fallback = {}) const {
    const std::string* t = text(key);
    return t == nullptr ? fallback : *t;
  }
  [[nodiscard]] bool flag(std::string_view key, bool fallback) const {
    const ChannelValue* v = find(key);
    return v != nullptr && v->is<bool>() ? *v->as<bool>() : fallback;
  }
  // The codec's byte list; a list of integers is not one.
  [[nodiscard]] const ChannelBytes* bytes(std::string_view key) const {
    const ChannelValue* v = find(key);
    return v == nullptr ? nullptr : v->as<ChannelBytes>();
  }

 private:
  const ChannelMap* map_;
};

}  // namespace kestrune::detail
