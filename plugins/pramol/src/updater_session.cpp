/*
 * Drives the Velopack C library: initialise builds a source and a manager, check looks for a
 * release, download fetches it and install hands it over to be applied after exit. The library's
 * objects are held as raw pointers owned by the session, so each is freed before it is replaced
 * and again at the end. download relies on the info_ left by check. The operations share
 * refreshPending, which lets a release that is already downloaded show as ready.
 */
#include <filesystem>
#include <vector>

#include <pramol/update_controller.hpp>

#include <velmor_velopack/program.hpp>

namespace pramol {
namespace {

std::string textOr(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// The library's last error text, or the generic one when it has none.
std::string lastError() {
  // The first call, without a buffer, asks for the length; the second fills the buffer. The extra
  // zeroed byte leaves room for the terminator.
  const std::size_t length = vpkc_get_last_error(nullptr, 0);
  std::vector<char> buffer(length + 1, '\0');
  vpkc_get_last_error(buffer.data(), buffer.size());
  std::string text(buffer.data());
  return text.empty() ? "Update operation failed" : text;
}

// The marker beside the executable; a path that cannot be read counts as missing.
bool markerBesideProgram() {
  const std::filesystem::path program = velmor::velopack::programPath();
  if (program.empty()) return false;
  std::error_code error;
  return std::filesystem::exists(program.parent_path() / "sq.version", error);
}

void takeNotes(UpdateOperationResult& result, const vpkc_asset_t& asset) {
  result.releaseNotesMarkdown = textOr(asset.notes_markdown);
  result.releaseNotesHtml = textOr(asset.notes_html);
  result.packageSize = static_cast<std::int64_t>(asset.size);
}

}  // namespace

UpdaterSession::~UpdaterSession() {
  vpkc_free_asset(pending_);
  vpkc_free_update_info(info_);
  vpkc_free_update_manager(manager_);
  vpkc_free_source(source_);
}

void UpdaterSession::freeManager() {
  vpkc_free_update_manager(manager_);
  manager_ = nullptr;
}

// Lays a waiting download over the given result: phase and version change, but succeeded and error
// stay, so a failed check can still report ready. The notes come from the waiting release first
// and from the last check otherwise. With neither, the result is unchanged.
void UpdaterSession::refreshPending(UpdateOperationResult& result) {
  vpkc_free_asset(pending_);
  pending_ = nullptr;
  if (manager_ != nullptr && vpkc_update_pending_restart(manager_, &pending_) && pending_ != nullptr) {
    result.phase = UpdatePhase::ready;
    result.availableVersion = textOr(pending_->version);
  }
  if (pending_ != nullptr) {
    takeNotes(result, *pending_);
  } else if (info_ != nullptr && info_->target_release != nullptr) {
    takeNotes(result, *info_->target_release);
  }
}

UpdateOperationResult UpdaterSession::initialise(const UpdateConfiguration& configuration) {
  configuration_ = configuration;
  UpdateOperationResult result;
  // Disabled updates or a missing marker are no error: the result is a success in phase idle, and
  // no manager is made.
  if (!configuration_.enabled || !markerBesideProgram()) return result;
  vpkc_source_t* source = nullptr;
  if (configuration_.gitea) {
    source = vpkc_new_source_gitea(configuration_.url.c_str(), nullptr, configuration_.includePrereleases);
  } else {
    const vpkc_http_source_options_t options{nullptr, nullptr, configuration_.timeoutMilliseconds};
    source = vpkc_new_source_http_url_with_options(configuration_.url.c_str(), &options);
  }
  vpkc_free_source(source_);
  source_ = source;
  const vpkc_update_options_t options{configuration_.allowDowngrade,
                                      configuration_.channel.empty() ? nullptr : configuration_.channel.c_str(),
                                      configuration_.maximumDeltas};
  vpkc_update_manager_t* manager = nullptr;
  const bool made = source_ != nullptr && vpkc_new_update_manager_with_source(source_, &options, nullptr, &manager);
  freeManager();
  manager_ = made ? manager : nullptr;
  if (manager_ == nullptr) return UpdateOperationResult::failure(lastError());
  char id[256] = {};
  vpkc_get_app_id(manager_, id, sizeof id);
  appId_ = id;
  if (!configuration_.expectedPackageId.empty() && configuration_.expectedPackageId != appId_) {
    // Without its manager the session has nothing left to check or install with, so a program with
    // the wrong identity gets no updates.
    freeManager();
    return UpdateOperationResult::failure("Unexpected installed package identity");
  }
  refreshPending(result);
  return result;
}

UpdateOperationResult UpdaterSession::check() {
  vpkc_free_update_info(info_);
  info_ = nullptr;
  // Only the low byte counts, read as signed: 255 becomes -1, an error. 0 means an update was
  // found, and other values are reported as current.
  const auto code = static_cast<std::int8_t>(vpkc_check_for_updates(manager_, &info_) & 0xFF);
  UpdateOperationResult result;
  if (code == -1) {
    result = UpdateOperationResult::failure(lastError());
  } else if (code != 0) {
    result.phase = UpdatePhase::current;
  } else if (info_ == nullptr || info_->target_release == nullptr) {
    result = UpdateOperationResult::failure("Update release metadata is missing");
  } else if (textOr(info_->target_release->package_id) != appId_) {
    // The foreign release is dropped at once, so that a later download finds no info_ and refuses.
    vpkc_free_update_info(info_);
    info_ = nullptr;
    result = UpdateOperationResult::failure("Update package identity does not match this app");
  } else {
    result.phase = UpdatePhase::available;
    result.availableVersion = textOr(info_->target_release->version);
  }
  // A release downloaded before still waits, whatever the check found.
  refreshPending(result);
  return result;
}

UpdateOperationResult UpdaterSession::download(vpkc_progress_callback_t progress, void* userData) {
  // A check must have found a release first; the test also covers the use of target_release
  // further down.
  if (info_ == nullptr || info_->target_release == nullptr)
    return UpdateOperationResult::failure("No update is available to download");
  UpdateOperationResult result;
  if (!vpkc_download_updates(manager_, info_, progress, userData)) {
    result.error = lastError();
    result.succeeded = false;
  }
  // Set for failures too: info_ is still held, so the user can try the download again.
  // refreshPending raises the phase to ready if the package is there.
  result.phase = UpdatePhase::available;
  result.availableVersion = textOr(info_->target_release->version);
  refreshPending(result);
  // The library's success is not enough. Unless it also lists the release as pending, install
  // would have nothing to apply.
  if (result.succeeded && result.phase != UpdatePhase::ready) {
    result.succeeded = false;
    result.error = "Downloaded package is not ready to install";
  }
  return result;
}

UpdateOperationResult UpdaterSession::install(const InstallOptions& options) {
  UpdateOperationResult result;
  // The pending release is fetched anew just before use; the one remembered from the download may
  // be gone.
  refreshPending(result);
  if (pending_ == nullptr) return UpdateOperationResult::failure("Downloaded update is missing");
  std::vector<const char*> arguments;
  // The pointers borrow the texts in options, which must stay unchanged until the library call
  // returns.
  for (const auto& argument : options.restartArguments) arguments.push_back(argument.c_str());
  // Success means the update was handed over, not applied: it waits for this program to exit,
  // which statusChanged brings about by closing the window.
  result.succeeded =
      vpkc_wait_exit_then_apply_updates(manager_, pending_, options.silent, options.restart,
                                        arguments.empty() ? nullptr : arguments.data(), arguments.size());
  if (!result.succeeded) result.error = lastError();
  return result;
}

}  // namespace pramol
