#pragma once
// The one failure of the wire values' constructors: an invalid argument with the fixed English
// message of the rule it breaks, and, where the rule names one, the argument and its value.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <velmor_base/json.hpp>

namespace velmor::native_bridge {

using WireMap = nlohmann::ordered_json;

class WireArgumentError : public std::invalid_argument {
 public:
  explicit WireArgumentError(const std::string& message) : std::invalid_argument(message), message_(message) {}
  // "Invalid argument (name): message: value", the argument named as well as the message.
  WireArgumentError(std::string name, const std::string& message, const std::string& value)
      : std::invalid_argument("Invalid argument (" + name + "): " + message + ": " + value),
        message_(message),
        name_(std::move(name)),
        value_(value) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }
  [[nodiscard]] const std::optional<std::string>& value() const noexcept { return value_; }

 private:
  std::string message_;
  std::optional<std::string> name_;
  std::optional<std::string> value_;
};

// A wire object built member by member in wire order, each key added once: room for `members`
// is made up front and no key is looked up, where operator[] searches the members and regrows.
[[nodiscard]] inline WireMap wireObject(std::size_t members) {
  WireMap map = WireMap::object();
  map.get_ref<WireMap::object_t&>().reserve(members);
  return map;
}

// Appends `key` (absent from `map`) with `value`.
template <class Value>
void addMember(WireMap& map, const char* key, Value&& value) {
  map.get_ref<WireMap::object_t&>().emplace_back(key, std::forward<Value>(value));
}

[[nodiscard]] inline WireMap wireArray(std::size_t elements) {
  WireMap list = WireMap::array();
  list.get_ref<WireMap::array_t&>().reserve(elements);
  return list;
}

// The compact JSON text of value.toMap(), made on the first call and kept in `slot`.
template <class Value>
[[nodiscard]] const std::string& encodedOnce(std::shared_ptr<const std::string>& slot, const Value& value) {
  if (!slot) slot = std::make_shared<const std::string>(value.toMap().dump());
  return *slot;
}

}  // namespace velmor::native_bridge
