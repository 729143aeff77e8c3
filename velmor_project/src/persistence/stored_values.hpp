#pragma once
// Reading stored column values: a value of another type than the column's (NULL included) is a
// type error, as a JSON value of the wrong type would be.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <velmor_project/persistence/native_connection.hpp>
#include <velmor_project/project_exception.hpp>

namespace velmor::project::detail {

[[nodiscard]] inline ProjectFileException failure(ProjectFileError error, std::string message) {
  return ProjectFileException(error, std::move(message));
}

[[nodiscard]] inline const std::string& storedText(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  throw DocumentException(DocumentErrorKind::type, "Stored value is not a text");
}

[[nodiscard]] inline std::int64_t storedInteger(const SqlValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  throw DocumentException(DocumentErrorKind::type, "Stored value is not an integer");
}

// The same for a visited row's column, the text viewed in place.
[[nodiscard]] inline std::string_view storedText(const RowView& row, int column) {
  if (const auto text = row.text(column)) return *text;
  throw DocumentException(DocumentErrorKind::type, "Stored value is not a text");
}

[[nodiscard]] inline std::int64_t storedInteger(const RowView& row, int column) {
  if (const auto number = row.integer(column)) return *number;
  throw DocumentException(DocumentErrorKind::type, "Stored value is not an integer");
}

[[nodiscard]] inline std::optional<std::string> storedOptionalText(const SqlValue& value) {
  if (std::holds_alternative<sqlite::Null>(value)) return std::nullopt;
  return storedText(value);
}

[[nodiscard]] inline std::optional<std::int64_t> storedOptionalInteger(const SqlValue& value) {
  if (std::holds_alternative<sqlite::Null>(value)) return std::nullopt;
  return storedInteger(value);
}

[[nodiscard]] inline SqlValue text(std::string value) { return SqlValue(std::move(value)); }
[[nodiscard]] inline SqlValue integer(std::int64_t value) { return SqlValue(value); }
[[nodiscard]] inline SqlValue optionalText(const std::optional<std::string>& value) {
  return value ? SqlValue(*value) : SqlValue(sqlite::Null{});
}

// The text after trimming blanks at both ends (spaces, tabs, line breaks).
[[nodiscard]] std::string trimmed(std::string_view text);

// "SQLite error, corrupt or not a database": the stored file is not a usable project database.
[[nodiscard]] inline bool isInvalidDatabaseCode(int primaryCode) noexcept {
  return primaryCode == 1 || primaryCode == 11 || primaryCode == 26;
}

}  // namespace velmor::project::detail
