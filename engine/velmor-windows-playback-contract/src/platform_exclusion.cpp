/*
 * Tells whether a JSON array contains the exact string "windows".
 */
#include <velmor_playback_contract/platform_exclusion.hpp>

#include <algorithm>
#include <string>

namespace velmor::playback_contract {

bool find_windows_entry(const nlohmann::json& list) noexcept {
  if (!list.is_array()) return false;
  return std::ranges::any_of(list, [](const nlohmann::json& element) {
    // The type test must come first: get_ref throws on a non-string, and that would end the
    // program inside a noexcept function.
    return element.is_string() && element.get_ref<const std::string&>() == "windows";
  });
}

}  // namespace velmor::playback_contract
