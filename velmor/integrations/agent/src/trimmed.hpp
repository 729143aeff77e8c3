#pragma once
// Settings and conversation titles are stored without surrounding blanks.

#include <string>
#include <string_view>

namespace velmor::integrations::agent::detail {

// Without leading and trailing spaces, tabs and line breaks.
[[nodiscard]] inline std::string trimmed(std::string_view text) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace velmor::integrations::agent::detail
