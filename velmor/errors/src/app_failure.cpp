/*
 * Turns a failure into text, into a yes or no about the project location, and into a hash. The
 * text path starts at the failure's detail and falls back to the name table when there is none;
 * `AppException` stores the outcome as its message. The hash reads the same three parts that
 * equality compares, so equal failures hash alike and can be found again in unordered containers.
 * No state is kept between calls: a result depends on the code or failure at hand alone.
 */
#include <velmor/errors/app_failure.hpp>

namespace velmor::errors {

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them without copying. The switch has no default on purpose of completeness: a compiler that
// warns about unhandled enumerators can then point here when a code is added to the enum.
std::string_view name(AppErrorCode code) noexcept {
  switch (code) {
    case AppErrorCode::operationFailed:
      return "operationFailed";
    case AppErrorCode::agentServiceRequired:
      return "agentServiceRequired";
    case AppErrorCode::loadRecentProjectsFailed:
      return "loadRecentProjectsFailed";
    case AppErrorCode::loadProjectsFailed:
      return "loadProjectsFailed";
    case AppErrorCode::projectAccessFailed:
      return "projectAccessFailed";
    case AppErrorCode::projectLocationNotWritable:
      return "projectLocationNotWritable";
    case AppErrorCode::projectLocationUnavailable:
      return "projectLocationUnavailable";
    case AppErrorCode::projectLocationCreateFailed:
      return "projectLocationCreateFailed";
    case AppErrorCode::projectMissingDirectory:
      return "projectMissingDirectory";
    case AppErrorCode::recentProjectSaveFailed:
      return "recentProjectSaveFailed";
    case AppErrorCode::lastProjectSaveFailed:
      return "lastProjectSaveFailed";
    case AppErrorCode::projectNameRequired:
      return "projectNameRequired";
    case AppErrorCode::projectSwitched:
      return "projectSwitched";
    case AppErrorCode::notLocalMedia:
      return "notLocalMedia";
    case AppErrorCode::revealMediaFailed:
      return "revealMediaFailed";
    case AppErrorCode::openMatchingProject:
      return "openMatchingProject";
    case AppErrorCode::openTimelineFailed:
      return "openTimelineFailed";
    case AppErrorCode::projectMismatch:
      return "projectMismatch";
    case AppErrorCode::projectAlreadyExists:
      return "projectAlreadyExists";
    case AppErrorCode::openProjectFirst:
      return "openProjectFirst";
    case AppErrorCode::localFilesOnly:
      return "localFilesOnly";
    case AppErrorCode::foldersUnsupported:
      return "foldersUnsupported";
    case AppErrorCode::mediaImportCancelled:
      return "mediaImportCancelled";
    case AppErrorCode::fileAccessFailed:
      return "fileAccessFailed";
    case AppErrorCode::registerMediaFailed:
      return "registerMediaFailed";
    case AppErrorCode::mediaNoLongerExists:
      return "mediaNoLongerExists";
    case AppErrorCode::mediaNoTracks:
      return "mediaNoTracks";
    case AppErrorCode::invalidMediaDuration:
      return "invalidMediaDuration";
    case AppErrorCode::mediaInfoUnsupported:
      return "mediaInfoUnsupported";
    case AppErrorCode::mediaInfoFailed:
      return "mediaInfoFailed";
    case AppErrorCode::saveTimelineFailed:
      return "saveTimelineFailed";
    case AppErrorCode::projectNameInvalid:
      return "projectNameInvalid";
    case AppErrorCode::projectLocationDefaultUnavailable:
      return "projectLocationDefaultUnavailable";
    case AppErrorCode::chooseProjectLocation:
      return "chooseProjectLocation";
    case AppErrorCode::timelineMissing:
      return "timelineMissing";
    case AppErrorCode::timelineInUse:
      return "timelineInUse";
    case AppErrorCode::timelineHasBackgroundTasks:
      return "timelineHasBackgroundTasks";
    case AppErrorCode::timelineRequired:
      return "timelineRequired";
    case AppErrorCode::projectSessionClosed:
      return "projectSessionClosed";
    case AppErrorCode::timelineSessionClosed:
      return "timelineSessionClosed";
    case AppErrorCode::mediaReadFailed:
      return "mediaReadFailed";
    case AppErrorCode::mediaImportFailed:
      return "mediaImportFailed";
    case AppErrorCode::unsupportedMediaType:
      return "unsupportedMediaType";
    case AppErrorCode::mediaNoVideoTracks:
      return "mediaNoVideoTracks";
    case AppErrorCode::mediaDurationOutOfRange:
      return "mediaDurationOutOfRange";
    case AppErrorCode::resourceChecksumFailed:
      return "resourceChecksumFailed";
    case AppErrorCode::nameRequired:
      return "nameRequired";
    case AppErrorCode::agentLocationUnavailable:
      return "agentLocationUnavailable";
    case AppErrorCode::agentLocationBusy:
      return "agentLocationBusy";
    case AppErrorCode::startBackgroundRemovalFailed:
      return "startBackgroundRemovalFailed";
    case AppErrorCode::subtitleEngineUnavailable:
      return "subtitleEngineUnavailable";
    case AppErrorCode::timelineChanged:
      return "timelineChanged";
    case AppErrorCode::resourceDownloadHttpFailed:
      return "resourceDownloadHttpFailed";
    case AppErrorCode::diagnostic:
      return "diagnostic";
  }
  // Reached by a value outside the list, such as `static_cast<AppErrorCode>(200)`, which the
  // enum's fixed underlying type permits. Without this return, control would run off the end of a
  // non-void function, which is undefined behaviour.
  return "diagnostic";
}

std::string AppFailure::toString() const {
  // Tests whether a detail is present, not whether it has text: a detail of "" gives "", while an
  // absent one gives the code's name.
  if (detail_) return *detail_;
  return std::string(name(code_));
}

bool AppFailure::requiresProjectLocation() const noexcept {
  // A code not listed here answers false through the default, so a new code about the project
  // location has to be added by hand, and the test that lists the five codes extended with it.
  switch (code_) {
    case AppErrorCode::projectLocationNotWritable:
    case AppErrorCode::projectLocationUnavailable:
    case AppErrorCode::projectLocationCreateFailed:
    case AppErrorCode::projectLocationDefaultUnavailable:
    case AppErrorCode::chooseProjectLocation:
      return true;
    default:
      return false;
  }
}

}  // namespace velmor::errors

std::size_t std::hash<velmor::errors::AppFailure>::operator()(
    const velmor::errors::AppFailure& failure) const noexcept {
  // The code seeds the hash, and the detail and then the status are folded in. The order matters,
  // because each step shifts the value the previous one left behind.
  std::size_t h = static_cast<std::size_t>(failure.code());
  // Captures `h` by reference, so each call updates the running value. The shifts let earlier
  // parts influence the result of later ones, and the unsigned arithmetic wraps on overflow, which
  // is well defined.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  // An absent detail is mixed in as a fixed number instead of being skipped, since a failure
  // without detail and one with "" are unequal and should normally hash apart.
  mix(failure.detail() ? std::hash<std::string>{}(*failure.detail()) : 0x51ed27);
  // The same goes for the status: an absent one gets its own constant, so it is not treated like a
  // status of 0.
  mix(failure.httpStatus() ? std::hash<std::int64_t>{}(*failure.httpStatus()) : 0x2545f491);
  return h;
}
