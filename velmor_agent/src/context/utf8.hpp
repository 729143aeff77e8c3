#pragma once
// Walking UTF-8 text by code points; a byte that starts no whole sequence is a code point of its
// own (U+FFFD), one byte long.

#include <cstdint>
#include <string_view>

namespace velmor::agent::detail {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

inline CodePoint decodeAt(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (at + length > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Code points of the text.
inline std::size_t codePointCount(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decodeAt(text, at).length) ++count;
  return count;
}

// UTF-16 code units of the text.
inline std::size_t utf16Length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = decodeAt(text, at);
    count += c.value > 0xFFFF ? 2 : 1;
    at += c.length;
  }
  return count;
}

}  // namespace velmor::agent::detail
