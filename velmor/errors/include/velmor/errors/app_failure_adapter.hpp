#pragma once
// Every caught failure as the AppFailure the user sees. Both functions never fail and leave the
// HTTP status empty unless the failure already carried one.

#include <exception>

#include <velmor/errors/app_failure.hpp>

namespace velmor::errors {

// By the exact kind of the error: an AppFailure (thrown as a value) unchanged; an AppException's
// failure; a ProjectFileException by its kind, with its text form as detail; a CommandRejected by
// its code, with its message as detail; anything else `diagnostic` with its text form.
[[nodiscard]] AppFailure appFailureFromError(const std::exception_ptr& error) noexcept;

// For project operations, where a file-system error means the location cannot be reached
// (`projectAccessFailed`); the typed failures above go through appFailureFromError, as does the
// kernel's StateFailure (so it becomes `diagnostic`); anything else is `operationFailed`.
[[nodiscard]] AppFailure projectFailureFromError(const std::exception_ptr& error) noexcept;

// Convenience forms for a failure object at hand.
template <class E>
[[nodiscard]] AppFailure appFailureFromError(const E& error) noexcept {
  return appFailureFromError(std::make_exception_ptr(error));
}
template <class E>
[[nodiscard]] AppFailure projectFailureFromError(const E& error) noexcept {
  return projectFailureFromError(std::make_exception_ptr(error));
}

}  // namespace velmor::errors
