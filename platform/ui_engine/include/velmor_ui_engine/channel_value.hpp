#pragma once
// The values that travel on the UI engine's channels: the kinds of the standard binary codec.
//
// A `ChannelValue` is one of null, bool, int32, int64, double, UTF-8 text, bytes, the four typed
// numeric lists, a list of values, or an ordered map. Maps keep their entries in insertion order
// (the wire order) and allow any value as a key; `find` looks a text key up in linear time, which
// suits the short argument maps of method calls. Values are plain copyable data; nothing is
// shared between copies.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::ui_engine {

class ChannelValue;
using ChannelList = std::vector<ChannelValue>;
using ChannelBytes = std::vector<std::uint8_t>;

// Entries in insertion order; `set` replaces the value of an existing text key in place.
class ChannelMap {
 public:
  using Entry = std::pair<ChannelValue, ChannelValue>;

  ChannelMap();
  ChannelMap(std::initializer_list<Entry> entries);
  ChannelMap(const ChannelMap&);
  ChannelMap(ChannelMap&&) noexcept;
  ChannelMap& operator=(const ChannelMap&);
  ChannelMap& operator=(ChannelMap&&) noexcept;
  ~ChannelMap();

  // The value under the text key, or null when there is none.
  [[nodiscard]] const ChannelValue* find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  void set(std::string_view key, ChannelValue value);
  // Appends without looking for an equal key (the decoder keeps the wire's entries as they are).
  void append(ChannelValue key, ChannelValue value);
  // Appends a null key and value to be filled in place (the decoder's path).
  Entry& appendEmpty();

  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  void reserve(std::size_t n);

  friend bool operator==(const ChannelMap& a, const ChannelMap& b);

 private:
  std::vector<Entry> entries_;
};

using ChannelValueVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                         ChannelBytes, std::vector<std::int32_t>, std::vector<std::int64_t>,
                                         std::vector<float>, std::vector<double>, ChannelList, ChannelMap>;

class ChannelValue : public ChannelValueVariant {
 public:
  using ChannelValueVariant::ChannelValueVariant;
  using ChannelValueVariant::operator=;

  ChannelValue() noexcept = default;
  // A text literal is text, never bool.
  ChannelValue(const char* text) : ChannelValueVariant(std::string(text)) {}
  ChannelValue(std::string_view text) : ChannelValueVariant(std::string(text)) {}

  [[nodiscard]] bool isNull() const noexcept { return std::holds_alternative<std::monostate>(*this); }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(*this);
  }
  // The alternative T, or null when the value holds another kind.
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(this);
  }
  // Either integer width; `integerOr` gives its value, or `fallback` for every other kind.
  [[nodiscard]] bool isInteger() const noexcept { return is<std::int32_t>() || is<std::int64_t>(); }
  [[nodiscard]] std::int64_t integerOr(std::int64_t fallback) const noexcept {
    if (const auto* v = as<std::int32_t>()) return *v;
    if (const auto* v = as<std::int64_t>()) return *v;
    return fallback;
  }

  // Same kind and equal contents; an int32 never equals an int64, and NaN never equals itself.
  // Out of line: the variant's comparison of all its kinds is compiled once, not in every source
  // that includes this header.
  friend bool operator==(const ChannelValue& a, const ChannelValue& b);
};

// Defined here, where the entry type is complete.
inline std::size_t ChannelMap::size() const noexcept { return entries_.size(); }
inline bool ChannelMap::empty() const noexcept { return entries_.empty(); }

// An app integer as the wire carries it: int32 when it fits, else int64.
[[nodiscard]] inline ChannelValue channelInteger(std::int64_t value) noexcept {
  if (value >= INT32_MIN && value <= INT32_MAX) return ChannelValue(static_cast<std::int32_t>(value));
  return ChannelValue(value);
}

}  // namespace velmor::ui_engine
