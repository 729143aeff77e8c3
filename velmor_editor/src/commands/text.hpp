#pragma once
// Text steps shared by the commands.

#include <string>

namespace velmor::editor::detail {

// Without leading and trailing spaces, tabs and line breaks.
[[nodiscard]] inline std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace velmor::editor::detail
