#pragma once
// Failures of the project store. Everything the store refuses derives from ProjectStoreFailure:
// ProjectFileException for the project as a whole (its database, files and documents), and
// DocumentException for a stored document that cannot be read or written (the timeline exchange
// form, motion tracking payloads, frozen JSON). The repository turns document failures into
// ProjectFileException(invalidDocument) with the same message.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace velmor::project {

class ProjectStoreFailure : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 protected:
  ProjectStoreFailure(std::string message, std::string text) : message_(std::move(message)), text_(std::move(text)) {}

 private:
  std::string message_;
  std::string text_;
};

enum class ProjectFileError : std::uint8_t {
  invalidFormat,
  unsupportedVersion,
  conflict,
  invalidDocument,
  notFound,
  closed
};

[[nodiscard]] std::string_view name(ProjectFileError error) noexcept;

// Text form: "ProjectFileException(<error>): <message>".
class ProjectFileException : public ProjectStoreFailure {
 public:
  ProjectFileException(ProjectFileError error, std::string message);
  [[nodiscard]] ProjectFileError error() const noexcept { return error_; }

 private:
  ProjectFileError error_;
};

// The three kinds a document reader keeps apart: a malformed document (format), a value of the
// wrong JSON type or a missing key (type), and a value its type refuses (invalidArgument).
enum class DocumentErrorKind : std::uint8_t { format, type, invalidArgument };

[[nodiscard]] std::string_view name(DocumentErrorKind kind) noexcept;

// Text form: the message alone, so that wrapping readers can append it as the underlying text.
class DocumentException : public ProjectStoreFailure {
 public:
  DocumentException(DocumentErrorKind kind, std::string message);
  [[nodiscard]] DocumentErrorKind kind() const noexcept { return kind_; }

 private:
  DocumentErrorKind kind_;
};

}  // namespace velmor::project
