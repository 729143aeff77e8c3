#pragma once
// Character classes of the composer's rules.

#include <QtCore/QChar>

namespace velmor::features::assistant::detail {

// The regular-expression whitespace class: ASCII spaces, tabs and line breaks, the no-break and
// other Unicode spaces, the line and paragraph separators and the byte-order mark.
[[nodiscard]] constexpr bool isPatternWhitespace(QChar ch) noexcept {
  const char16_t c = ch.unicode();
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace velmor::features::assistant::detail
