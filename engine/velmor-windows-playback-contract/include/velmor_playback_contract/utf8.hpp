#pragma once
// UTF-8 well-formedness, shared by every engine library that reads outside text.

#include <string_view>

namespace velmor::playback_contract {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace velmor::playback_contract
