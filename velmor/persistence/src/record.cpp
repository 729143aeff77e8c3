/*
 * Holds the helpers that raise the error for a column with an unexpected value and append one
 * value's text to a string that the caller owns.
 */
#include <velmor/persistence/record.hpp>

#include <fmt/format.h>

namespace velmor::persistence::detail {

void failDecode(std::string_view column, std::string_view expected) {
  throw RecordDecodeError("Column \"" + std::string(column) + "\" does not hold " + std::string(expected));
}

void appendValueText(std::string& out, bool value) { out += value ? "true" : "false"; }
void appendValueText(std::string& out, std::int64_t value) { out += std::to_string(value); }
// Prints the shortest digits that read back as the same double: 240.5 stays 240.5, where
// std::to_string would give 240.500000.
void appendValueText(std::string& out, double value) { out += fmt::format("{}", value); }
void appendValueText(std::string& out, const std::string& value) { out += value; }

}  // namespace velmor::persistence::detail
