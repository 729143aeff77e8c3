#pragma once
// The one failure value every view shows: a code of a closed list, an optional detail for copying
// and diagnostics, and the HTTP status of a refused download. The code alone picks the sentence the
// user reads; the detail never does (except for `diagnostic`, which has no sentence of its own).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::errors {

// Declaration order is part of the interface: the sentence table follows it.
enum class AppErrorCode : std::uint8_t {
  operationFailed,
  agentServiceRequired,
  loadRecentProjectsFailed,
  loadProjectsFailed,
  projectAccessFailed,
  projectLocationNotWritable,
  projectLocationUnavailable,
  projectLocationCreateFailed,
  projectMissingDirectory,
  recentProjectSaveFailed,
  lastProjectSaveFailed,
  projectNameRequired,
  projectSwitched,
  notLocalMedia,
  revealMediaFailed,
  openMatchingProject,
  openTimelineFailed,
  projectMismatch,
  projectAlreadyExists,
  openProjectFirst,
  localFilesOnly,
  foldersUnsupported,
  mediaImportCancelled,
  fileAccessFailed,
  registerMediaFailed,
  mediaNoLongerExists,
  mediaNoTracks,
  invalidMediaDuration,
  mediaInfoUnsupported,
  mediaInfoFailed,
  saveTimelineFailed,
  projectNameInvalid,
  projectLocationDefaultUnavailable,
  chooseProjectLocation,
  timelineMissing,
  timelineInUse,
  timelineHasBackgroundTasks,
  timelineRequired,
  projectSessionClosed,
  timelineSessionClosed,
  mediaReadFailed,
  mediaImportFailed,
  unsupportedMediaType,
  mediaNoVideoTracks,
  mediaDurationOutOfRange,
  resourceChecksumFailed,
  nameRequired,
  agentLocationUnavailable,
  agentLocationBusy,
  startBackgroundRemovalFailed,
  subtitleEngineUnavailable,
  timelineChanged,
  resourceDownloadHttpFailed,
  diagnostic,  // a failure that carries its own text
};

inline constexpr std::size_t kAppErrorCodeCount = static_cast<std::size_t>(AppErrorCode::diagnostic) + 1;

// The enumerator's name, as `toString` and the copyable details show it.
[[nodiscard]] std::string_view name(AppErrorCode code) noexcept;

// Immutable; equal when code, detail and status are equal (an absent part equals only an absent one).
class AppFailure {
 public:
  explicit AppFailure(AppErrorCode code, std::optional<std::string> detail = std::nullopt,
                      std::optional<std::int64_t> httpStatus = std::nullopt)
      : code_(code), detail_(std::move(detail)), httpStatus_(httpStatus) {}

  [[nodiscard]] AppErrorCode code() const noexcept { return code_; }
  [[nodiscard]] const std::optional<std::string>& detail() const noexcept { return detail_; }
  [[nodiscard]] std::optional<std::int64_t> httpStatus() const noexcept { return httpStatus_; }

  // The detail when there is one (an empty detail stays empty), else the code's name.
  [[nodiscard]] std::string toString() const;
  // The codes after which a failed "New project" sends the user to the project location setting.
  [[nodiscard]] bool requiresProjectLocation() const noexcept;

  friend bool operator==(const AppFailure&, const AppFailure&) = default;

 private:
  AppErrorCode code_;
  std::optional<std::string> detail_;
  std::optional<std::int64_t> httpStatus_;
};

// How a service fails with a chosen code. It deliberately does not derive from the kernel's
// StateFailure: handlers of that would swallow it; callers that want both catch both.
class AppException : public std::exception {
 public:
  // The message is the failure's text form at construction.
  explicit AppException(AppFailure failure) : failure_(std::move(failure)), message_(failure_.toString()) {}
  [[nodiscard]] const AppFailure& failure() const noexcept { return failure_; }
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  AppFailure failure_;
  std::string message_;
};

}  // namespace velmor::errors

template <>
struct std::hash<velmor::errors::AppFailure> {
  [[nodiscard]] std::size_t operator()(const velmor::errors::AppFailure& failure) const noexcept;
};
