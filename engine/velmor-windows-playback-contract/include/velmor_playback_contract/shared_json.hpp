#pragma once
// An immutable JSON value kept exactly as received, shared between copies.
//
// Copying a record that holds one copies a reference count, never the tree; nothing can change
// the value after construction, so sharing is invisible to holders. Equality compares the values.
// A default-constructed value is JSON null and allocates nothing.

#include <memory>

#include <velmor_base/json.hpp>

namespace velmor::playback_contract {

class SharedJson {
 public:
  SharedJson() noexcept = default;
  explicit SharedJson(nlohmann::json&& value)
      : value_(value.is_null() ? nullptr : std::make_shared<const nlohmann::json>(std::move(value))) {}

  // The empty JSON array, shared by every holder.
  [[nodiscard]] static SharedJson empty_list();

  [[nodiscard]] const nlohmann::json& get() const noexcept { return value_ ? *value_ : null_value(); }
  [[nodiscard]] const nlohmann::json& operator*() const noexcept { return get(); }
  [[nodiscard]] const nlohmann::json* operator->() const noexcept { return &get(); }

  friend bool operator==(const SharedJson& a, const SharedJson& b) noexcept {
    return a.value_ == b.value_ || same_value(a.get(), b.get());
  }

 private:
  [[nodiscard]] static const nlohmann::json& null_value() noexcept;
  // The values' own equality, out of line: comparing JSON values is heavy for every reader.
  [[nodiscard]] static bool same_value(const nlohmann::json& a, const nlohmann::json& b) noexcept;

  std::shared_ptr<const nlohmann::json> value_;
};

// JSON equality where a number equals only a number of the same kind: integers (signed or
// unsigned) by value, reals by value, so 1 and 1.0 differ. Objects compare keys in any order.
[[nodiscard]] bool strictly_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept;

}  // namespace velmor::playback_contract
