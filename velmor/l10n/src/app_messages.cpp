/*
 * Turns a failure into the sentence shown to the user. Caught exceptions are first converted to an
 * AppFailure, then take the same path through failureMessage. There the code selects a catalogue
 * accessor, and most cases return at once without looking at the failure's detail. Only a code
 * that leaves the switch reaches the detail text, with the general sentence as the last resort.
 */
#include <velmor/l10n/app_messages.hpp>

namespace velmor::l10n {

using errors::AppErrorCode;

QString LocalizedAppMessages::failureMessage(const AppLocalizations& l10n, const errors::AppFailure& failure) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // code that has no case here. At run time such a code falls through to the detail handling
  // below.
  switch (failure.code()) {
    // Returns the general sentence even when the failure carries a detail. With the detail "disk
    // full", this code hides it while diagnostic shows it.
    case AppErrorCode::operationFailed:
      return l10n.operationFailed();
    // The accessor's name differs from the code's here, as it also does for projectNameRequired
    // and nameRequired, so a search for the code's name won't find the text.
    case AppErrorCode::agentServiceRequired:
      return l10n.agentRestartHint();
    case AppErrorCode::loadRecentProjectsFailed:
      return l10n.loadRecentProjectsFailed();
    case AppErrorCode::loadProjectsFailed:
      return l10n.loadProjectsFailed();
    case AppErrorCode::projectAccessFailed:
      return l10n.projectAccessFailed();
    case AppErrorCode::projectLocationNotWritable:
      return l10n.projectLocationNotWritable();
    case AppErrorCode::projectLocationUnavailable:
      return l10n.projectLocationUnavailable();
    case AppErrorCode::projectLocationCreateFailed:
      return l10n.projectLocationCreateFailed();
    case AppErrorCode::projectMissingDirectory:
      return l10n.projectMissingDirectory();
    case AppErrorCode::recentProjectSaveFailed:
      return l10n.recentProjectSaveFailed();
    case AppErrorCode::lastProjectSaveFailed:
      return l10n.lastProjectSaveFailed();
    // Shares its text with whatever else uses enterProjectName, so rewording that key changes this
    // failure message too.
    case AppErrorCode::projectNameRequired:
      return l10n.enterProjectName();
    case AppErrorCode::projectSwitched:
      return l10n.projectSwitched();
    case AppErrorCode::notLocalMedia:
      return l10n.notLocalMedia();
    case AppErrorCode::revealMediaFailed:
      return l10n.revealMediaFailed();
    case AppErrorCode::openMatchingProject:
      return l10n.openMatchingProject();
    case AppErrorCode::openTimelineFailed:
      return l10n.openTimelineFailed();
    case AppErrorCode::projectMismatch:
      return l10n.projectMismatch();
    case AppErrorCode::projectAlreadyExists:
      return l10n.projectAlreadyExists();
    case AppErrorCode::openProjectFirst:
      return l10n.openProjectFirst();
    case AppErrorCode::localFilesOnly:
      return l10n.localFilesOnly();
    case AppErrorCode::foldersUnsupported:
      return l10n.foldersUnsupported();
    case AppErrorCode::mediaImportCancelled:
      return l10n.mediaImportCancelled();
    case AppErrorCode::fileAccessFailed:
      return l10n.fileAccessFailed();
    case AppErrorCode::registerMediaFailed:
      return l10n.registerMediaFailed();
    case AppErrorCode::mediaNoLongerExists:
      return l10n.mediaNoLongerExists();
    case AppErrorCode::mediaNoTracks:
      return l10n.mediaNoTracks();
    case AppErrorCode::invalidMediaDuration:
      return l10n.invalidMediaDuration();
    case AppErrorCode::mediaInfoUnsupported:
      return l10n.mediaInfoUnsupported();
    case AppErrorCode::mediaInfoFailed:
      return l10n.mediaInfoFailed();
    case AppErrorCode::saveTimelineFailed:
      return l10n.saveTimelineFailed();
    case AppErrorCode::projectNameInvalid:
      return l10n.projectNameInvalid();
    case AppErrorCode::projectLocationDefaultUnavailable:
      return l10n.projectLocationDefaultUnavailable();
    case AppErrorCode::chooseProjectLocation:
      return l10n.chooseProjectLocation();
    case AppErrorCode::timelineMissing:
      return l10n.timelineMissing();
    case AppErrorCode::timelineInUse:
      return l10n.timelineInUse();
    case AppErrorCode::timelineHasBackgroundTasks:
      return l10n.timelineHasBackgroundTasks();
    case AppErrorCode::timelineRequired:
      return l10n.timelineRequired();
    case AppErrorCode::projectSessionClosed:
      return l10n.projectSessionClosed();
    case AppErrorCode::timelineSessionClosed:
      return l10n.timelineSessionClosed();
    case AppErrorCode::mediaReadFailed:
      return l10n.mediaReadFailed();
    case AppErrorCode::mediaImportFailed:
      return l10n.mediaImportFailed();
    case AppErrorCode::unsupportedMediaType:
      return l10n.unsupportedMediaType();
    case AppErrorCode::mediaNoVideoTracks:
      return l10n.mediaNoVideoTracks();
    case AppErrorCode::mediaDurationOutOfRange:
      return l10n.mediaDurationOutOfRange();
    case AppErrorCode::resourceChecksumFailed:
      return l10n.resourceChecksumFailed();
    case AppErrorCode::nameRequired:
      return l10n.enterName();
    case AppErrorCode::agentLocationUnavailable:
      return l10n.agentLocationUnavailable();
    case AppErrorCode::agentLocationBusy:
      return l10n.agentLocationBusy();
    case AppErrorCode::startBackgroundRemovalFailed:
      return l10n.startBackgroundRemovalFailed();
    case AppErrorCode::subtitleEngineUnavailable:
      return l10n.subtitleEngineUnavailable();
    case AppErrorCode::timelineChanged:
      return l10n.timelineChanged();
    // The one sentence that takes an argument. The status is passed as plain digits, such as
    // "404"; without one, a dash fills the place so that the sentence has no gap.
    case AppErrorCode::resourceDownloadHttpFailed: {
      const auto status = failure.httpStatus();
      return l10n.resourceDownloadHttpFailed(status ? QString::number(*status) : QStringLiteral(u"\u2014"));
    }
    // Leaves the switch instead of returning, which is what lets the detail below be used.
    case AppErrorCode::diagnostic:
      break;
  }
  // A diagnostic (or a code without a sentence) shows its own text; a blank one would say nothing.
  const auto& detail = failure.detail();
  // Trimming serves the blank test only: " \n" gives the general sentence, while " disk full" is
  // returned with its leading space. The detail is read as UTF-8 and isn't translated.
  if (detail && !QString::fromStdString(*detail).trimmed().isEmpty()) return QString::fromStdString(*detail);
  return l10n.operationFailed();
}

// Being a non-template, this overload wins over the header's template when the argument is an
// exception_ptr.
QString LocalizedAppMessages::errorMessage(const AppLocalizations& l10n, const std::exception_ptr& error) {
  return failureMessage(l10n, errors::appFailureFromError(error));
}

}  // namespace velmor::l10n
