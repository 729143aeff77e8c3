/*
 * Translates caught errors into `AppFailure` values by rethrowing them and letting the catch
 * clauses sort them by type. The project adapter decides on file-system errors and unknown ones
 * itself and passes the typed failures on to the general adapter, which looks up their codes in
 * the two mapping functions. Both run inside `guarded`, because they are noexcept and an escaping
 * exception would end the program.
 */
#include <velmor/errors/app_failure_adapter.hpp>

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include <velmor_editor/commands/result.hpp>
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::errors {
namespace {

using editor::CommandRejected;
using project::ProjectFileError;
using project::ProjectFileException;

// The default takes the remaining kinds, for instance `invalidFormat` and `unsupportedVersion`,
// and would also take a kind added later.
AppErrorCode projectFileCode(ProjectFileError error) noexcept {
  switch (error) {
    case ProjectFileError::notFound:
      return AppErrorCode::projectMissingDirectory;
    case ProjectFileError::closed:
      return AppErrorCode::projectSessionClosed;
    case ProjectFileError::conflict:
      return AppErrorCode::projectMismatch;
    default:
      return AppErrorCode::projectAccessFailed;
  }
}

// Compares whole strings with case: "staleVersion" gives `timelineChanged`, but "StaleVersion"
// matches no row and ends as `diagnostic`.
AppErrorCode rejectionCode(std::string_view code) noexcept {
  // The array size is written out, so it has to change together with the number of rows.
  static constexpr std::array<std::pair<std::string_view, AppErrorCode>, 16> kCodes{{
      {"missingMedia", AppErrorCode::mediaNoLongerExists},
      {"staleVersion", AppErrorCode::timelineChanged},
      {"invalidSelection", AppErrorCode::timelineChanged},
      {"missingClip", AppErrorCode::timelineChanged},
      {"missingTimeline", AppErrorCode::openTimelineFailed},
      {"timelineNotOpen", AppErrorCode::openTimelineFailed},
      {"projectNotOpen", AppErrorCode::openMatchingProject},
      {"missingProject", AppErrorCode::openProjectFirst},
      {"projectIdMismatch", AppErrorCode::projectMismatch},
      {"unsupported", AppErrorCode::operationFailed},
      {"unavailable", AppErrorCode::operationFailed},
      {"busy", AppErrorCode::operationFailed},
      {"cancelled", AppErrorCode::operationFailed},
      {"workspaceBusy", AppErrorCode::operationFailed},
      {"projectCreationFailed", AppErrorCode::operationFailed},
      {"invalidArguments", AppErrorCode::operationFailed},
  }};
  for (const auto& [name, mapped] : kCodes) {
    if (name == code) return mapped;
  }
  return AppErrorCode::diagnostic;
}

// The text form of a thrown value that is none of the typed failures.
std::string textForm(const std::exception_ptr& error) {
  // Rethrowing is the standard way to look inside an exception_ptr. The pointer must not be null
  // here; both adapters check that before calling.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so a thrown null `const char*`
    // becomes an empty text.
    return text != nullptr ? text : "";
  } catch (...) {
    return "Unknown error";
  }
}

// Everything that can throw (string copies) is caught here, so the adapters keep their promise.
template <class F>
AppFailure guarded(F&& convert) noexcept {
  try {
    return convert();
  } catch (...) {
    // Built without a detail, so no string is allocated and this fallback cannot throw in turn,
    // even when memory ran out.
    return AppFailure(AppErrorCode::operationFailed);
  }
}

}  // namespace

AppFailure appFailureFromError(const std::exception_ptr& error) noexcept {
  return guarded([&]() -> AppFailure {
    // Rethrowing a null pointer is undefined, so it is answered first, with no detail at all.
    if (!error) return AppFailure(AppErrorCode::diagnostic);
    try {
      std::rethrow_exception(error);
    } catch (const AppFailure& failure) {
      // Copies the whole failure, which is how an HTTP status such as 503 survives the conversion.
      return failure;
    } catch (const AppException& e) {
      return e.failure();
    } catch (const ProjectFileException& e) {
      return AppFailure(projectFileCode(e.error()), std::string(e.what()));
    } catch (const CommandRejected& e) {
      return AppFailure(rejectionCode(e.code()), e.message());
    } catch (...) {
      // Throws the same error a second time inside `textForm` to read its text.
      return AppFailure(AppErrorCode::diagnostic, textForm(error));
    }
  });
}

AppFailure projectFailureFromError(const std::exception_ptr& error) noexcept {
  return guarded([&]() -> AppFailure {
    // Unlike the general adapter, a missing error is `operationFailed` here, matching the fallback
    // for unknown errors below.
    if (!error) return AppFailure(AppErrorCode::operationFailed);
    try {
      std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error& e) {
      // Caught here because the general adapter has no clause for this type and would report it as
      // `diagnostic`.
      return AppFailure(AppErrorCode::projectAccessFailed, std::string(e.what()));
    } catch (const AppFailure&) {
      // Passes on the pointer, not the caught object, so the general adapter sees the original
      // error with its exact type.
      return appFailureFromError(error);
    } catch (const AppException&) {
      return appFailureFromError(error);
    } catch (const timeline::StateFailure&) {
      return appFailureFromError(error);
    } catch (const ProjectFileException&) {
      return appFailureFromError(error);
    } catch (const CommandRejected&) {
      return appFailureFromError(error);
    } catch (...) {
      return AppFailure(AppErrorCode::operationFailed, textForm(error));
    }
  });
}

}  // namespace velmor::errors
