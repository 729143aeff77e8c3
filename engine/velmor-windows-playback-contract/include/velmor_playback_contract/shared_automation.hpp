#pragma once
// A layer's automation list: the JSON array exactly as received, shared between copies, with each
// entry read once.
//
// The first reader of `entries()` parses every entry (`parse_automation`) and keeps the curves and
// the failures beside the value; every later reader, on any thread, reads them as they are. A
// layer keeps its list over the patches that leave it alone, so its automation is parsed once, at
// the installation that first checks it, and frames evaluate curves without reading JSON.
// Equality compares the JSON values, as for `SharedJson`.

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_playback_contract/automation.hpp>
#include <velmor_playback_contract/shared_json.hpp>

namespace velmor::playback_contract {

class SharedAutomation {
 public:
  struct Entry {
    const nlohmann::json* item;                          // the entry as received
    std::string_view target;                             // `automation_target` of the entry
    std::expected<AutomationCurve, RuntimeError> curve;  // `parse_automation` of the entry
    // `parse_automation(entry, t)`: the curve's value, or its failure.
    [[nodiscard]] std::expected<double, RuntimeError> at(double t) const {
      if (!curve) return std::unexpected(curve.error());
      return curve->value_at(t);
    }
  };

  // The empty list.
  SharedAutomation();
  // A JSON list read as an automation list; a held list is copied (tests and group records).
  SharedAutomation(nlohmann::json&& list);       // NOLINT(google-explicit-constructor)
  SharedAutomation(const nlohmann::json& list);  // NOLINT(google-explicit-constructor)
  SharedAutomation(const SharedJson& list);      // NOLINT(google-explicit-constructor)

  [[nodiscard]] static SharedAutomation empty_list() { return {}; }

  [[nodiscard]] const nlohmann::json& get() const noexcept { return node_->value; }
  [[nodiscard]] const nlohmann::json& operator*() const noexcept { return get(); }
  [[nodiscard]] const nlohmann::json* operator->() const noexcept { return &get(); }
  // One per element of the list, in order; parsed on the first call.
  [[nodiscard]] const std::vector<Entry>& entries() const;

  // Out of line: comparing JSON values is heavy for every reader.
  friend bool operator==(const SharedAutomation& a, const SharedAutomation& b) noexcept;

 private:
  struct Node {
    nlohmann::json value;
    mutable std::once_flag parsed;
    mutable std::vector<Entry> entries;
  };
  std::shared_ptr<const Node> node_;
};

}  // namespace velmor::playback_contract
