#pragma once
// The character test an SRT caption reader applies to a timestamp split at its first ":".

#include <string_view>

namespace velmor::playback_contract {

// True when the hours hold a byte other than an ASCII digit, or the rest a byte other than an ASCII
// digit, ":" or ",". Bytes, not characters: every byte of a non-ASCII character is foreign.
[[nodiscard]] constexpr bool srt_timestamp_has_foreign_char(std::string_view hours, std::string_view rest) noexcept {
  for (const char c : hours) {
    if (c < '0' || c > '9') return true;
  }
  for (const char c : rest) {
    if ((c < '0' || c > '9') && c != ':' && c != ',') return true;
  }
  return false;
}

}  // namespace velmor::playback_contract
