/*
 * Turns the project's two error enums into text names and builds the exceptions that carry them on
 * top of ProjectStoreFailure.
 */
#include <velmor_project/project_exception.hpp>

namespace velmor::project {

std::string_view name(ProjectFileError error) noexcept {
  switch (error) {
    case ProjectFileError::invalidFormat:
      return "invalidFormat";
    case ProjectFileError::unsupportedVersion:
      return "unsupportedVersion";
    case ProjectFileError::conflict:
      return "conflict";
    case ProjectFileError::invalidDocument:
      return "invalidDocument";
    case ProjectFileError::notFound:
      return "notFound";
    case ProjectFileError::closed:
      return "closed";
  }
  // Reached only for a value outside the enumerators; with no default case, compilers can warn
  // when a new enumerator is left out.
  return "invalidFormat";
}

std::string_view name(DocumentErrorKind kind) noexcept {
  switch (kind) {
    case DocumentErrorKind::format:
      return "format";
    case DocumentErrorKind::type:
      return "type";
    case DocumentErrorKind::invalidArgument:
      return "invalidArgument";
  }
  return "format";
}

// The message goes to the base twice, plain and prefixed: conflict with "busy" gives "busy" and
// "ProjectFileException(conflict): busy".
ProjectFileException::ProjectFileException(ProjectFileError error, std::string message)
    : ProjectStoreFailure(message, "ProjectFileException(" + std::string(name(error)) + "): " + message),
      error_(error) {}

DocumentException::DocumentException(DocumentErrorKind kind, std::string message)
    : ProjectStoreFailure(message, message), kind_(kind) {}

}  // namespace velmor::project
