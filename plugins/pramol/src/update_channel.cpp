/*
 * Answers the UI's method calls: it reports the status, accepts the configuration once, stores the
 * automatic-check preference and starts operations. Requests are tested against the shared state
 * under its mutex, which is released before start takes it again. For a check or a download,
 * success means the request was accepted, and the outcome follows through statusChanged. An
 * install reply is kept in pendingInstall_ until the operation ends.
 */
#include <pramol/update_controller.hpp>

#include <velmor_registry/registry.hpp>

namespace pramol {
namespace {

constexpr const char* kUnavailable = "Updates are unavailable or busy";

bool isOperation(const std::string& method) {
  return method == "check" || method == "download" || method == "validateInstall" || method == "install";
}

}  // namespace

void UpdateController::handle(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
  if (call.method == "status") return result->Success(statusMap(*state_));
  if (call.method == "ready") return ready(call.arguments, *result);
  if (call.method == "automaticChecks") return automaticChecks(call.arguments, *result);
  if (isOperation(call.method)) return operation(call, std::move(result));
  result->NotImplemented();
}

void UpdateController::ready(const ui::ChannelValue& argument, ui::MethodResult& result) {
  if (initialized_) return result.Error("alreadyInitialized", "Native configuration is immutable after initialization");
  auto configuration = parseUpdateConfiguration(argument);
  // A refused configuration leaves initialized_ false, so "ready" may be sent again with a
  // corrected one.
  if (!configuration) return result.Error("invalidConfiguration", configuration.error());
  win32::HWND window = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    state_->configuration = std::move(*configuration);
    // The timer and the posted messages must reach the top-level window, whose messages
    // handleTopLevelMessage receives. If no root is found, the handle from construction stays.
    if (win32::HWND root = win32::GetAncestor(state_->window, win32::GA_ROOT)) state_->window = root;
    window = state_->window;
  }
  initialized_ = true;
  win32::SetTimer(window, kAutomaticCheckTimer, kAutomaticCheckPeriodMs);
  start(UpdateOperation::initialise);
  result.Success();
}

void UpdateController::automaticChecks(const ui::ChannelValue& argument, ui::MethodResult& result) {
  const bool* wanted = argument.as<bool>();
  bool written = false;
  {
    std::lock_guard lock(state_->mutex);
    // The flag in memory changes only after the registry write succeeded. An argument that is no
    // bool and a call before configuration end in the same error.
    written = wanted != nullptr && state_->configured &&
              velmor::registry::setDword(state_->preferenceKey, u"AutomaticChecks", *wanted ? 1 : 0);
    if (written) state_->automaticChecks = *wanted;
  }
  if (!written) return result.Error("preferences", "Could not save update preference");
  postChange(*state_);
  if (*wanted) start(UpdateOperation::automaticCheck);
  result.Success();
}

void UpdateController::operation(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
  const std::string& method = call.method;
  {
    std::lock_guard lock(state_->mutex);
    // start repeats the busy test but returns without a word, so the caller's error has to come
    // from here.
    if (!state_->configured || state_->busy) return result->Error("unavailable", kUnavailable);
    const bool needsDownload = method == "install" || method == "validateInstall";
    if (needsDownload && state_->phase != UpdatePhase::ready)
      return result->Error("notDownloaded", "Download an update before installing");
    if (method == "download" && state_->phase != UpdatePhase::available)
      return result->Error("noUpdate", "Check for updates before downloading");
  }
  // A dry run: it passes the same state tests as "install" but reads no options and starts
  // nothing.
  if (method == "validateInstall") return result->Success();
  if (method == "install") {
    auto options = parseInstallOptions(call.arguments);
    if (!options) return result->Error("invalidInstallOptions", options.error());
    std::string error;
    {
      std::lock_guard lock(state_->mutex);
      state_->installOptions = std::move(*options);
      error = state_->error;
    }
    // An older reply still waiting is answered first: no caller waits for ever.
    if (pendingInstall_) pendingInstall_->Error("installFailed", error.empty() ? "Update operation failed" : error);
    // Stored before start, because statusChanged looks here for the reply once the operation has
    // ended.
    pendingInstall_ = std::move(result);
    start(UpdateOperation::install);
    return;
  }
  start(method == "check" ? UpdateOperation::check : UpdateOperation::download);
  result->Success();
}

}  // namespace pramol
