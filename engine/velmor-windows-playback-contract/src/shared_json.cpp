/*
 * Provides shared empty and null JSON values and two forms of equality. same_value uses the JSON
 * library's own comparison, while strictly_equal walks arrays and objects recursively and keeps
 * integers apart from floating-point numbers.
 */
#include <velmor_playback_contract/shared_json.hpp>

namespace velmor::playback_contract {

SharedJson SharedJson::empty_list() {
  static const SharedJson empty{nlohmann::json::array()};
  return empty;
}

const nlohmann::json& SharedJson::null_value() noexcept {
  static const nlohmann::json null;
  return null;
}

bool SharedJson::same_value(const nlohmann::json& a, const nlohmann::json& b) noexcept { return a == b; }

bool strictly_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept {
  const bool a_integer = a.is_number_integer();
  const bool b_integer = b.is_number_integer();
  if (a_integer || b_integer) {
    // Plain == treats 1 and 1.0 as equal; here they differ.
    if (!a_integer || !b_integer) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when both hold the same non-negative value.
    const auto& signed_one = a.is_number_unsigned() ? b : a;
    const auto& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto value = signed_one.get<std::int64_t>();
    // The sign test must come first: -1 cast to unsigned becomes 18446744073709551615 and would
    // match that value.
    return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strictly_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b is enough, and key order does not matter.
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !strictly_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace velmor::playback_contract
