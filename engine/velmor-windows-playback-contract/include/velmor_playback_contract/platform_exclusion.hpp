#pragma once
// The Windows engine's reading of a parameter's `unsupported` platform list.

#include <velmor_base/json.hpp>

namespace velmor::playback_contract {

// True when one element of the array is the JSON string "windows", byte for byte (no case folding,
// no trimming); elements that are not strings are skipped. A value that is not an array holds no
// entry.
[[nodiscard]] bool find_windows_entry(const nlohmann::json& list) noexcept;

}  // namespace velmor::playback_contract
