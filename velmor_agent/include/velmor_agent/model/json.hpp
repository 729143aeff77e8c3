#pragma once
// The agent runtime's JSON: nlohmann's insertion-ordered form, so stored objects keep the member
// order in which they were written.
//
// A FrozenJson is a deep copy behind a shared const pointer: copies share the one value, nobody
// can change it, and it may be read from any thread. The agent's own freezeJson accepts any JSON
// value (the editor's command side has another with a depth limit).

#include <memory>
#include <string>

#include <velmor_base/json.hpp>

namespace velmor::agent {

using Json = nlohmann::ordered_json;

class FrozenJson {
 public:
  // The empty object.
  FrozenJson();
  [[nodiscard]] const Json& value() const noexcept { return *value_; }
  [[nodiscard]] const Json& operator*() const noexcept { return *value_; }
  [[nodiscard]] const Json* operator->() const noexcept { return value_.get(); }
  // The same shared value (not merely an equal one).
  [[nodiscard]] bool sameValueAs(const FrozenJson& other) const noexcept { return value_ == other.value_; }

 private:
  friend FrozenJson freezeJson(Json value);
  explicit FrozenJson(std::shared_ptr<const Json> value) noexcept : value_(std::move(value)) {}
  std::shared_ptr<const Json> value_;
};

// AgentException(argument, "Expected finite JSON data", "value") for NaN, an infinity, a binary
// or a discarded value anywhere inside. Walks without recursion.
[[nodiscard]] FrozenJson freezeJson(Json value);

// Deep equality: lists item by item in order, objects member by member in any order, numbers by
// value (1 equals 1.0).
[[nodiscard]] bool sameJson(const Json& a, const Json& b) noexcept;
// Identity first, then sameJson.
[[nodiscard]] inline bool sameJson(const FrozenJson& a, const FrozenJson& b) noexcept {
  return a.sameValueAs(b) || sameJson(*a, *b);
}

// Compact UTF-8 text. AgentException(argument) for a string that is not UTF-8.
[[nodiscard]] std::string compactJson(const Json& value);

}  // namespace velmor::agent
