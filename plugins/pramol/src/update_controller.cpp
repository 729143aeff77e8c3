/*
 * Runs update operations one at a time on a detached worker thread and tells the UI how they go.
 * start marks the shared State busy and launches runWorker, which calls the updater and leaves the
 * outcome to finishOperation. Changes are posted as a window message, which handleTopLevelMessage
 * passes to statusChanged. The worker hands its results over through State under the mutex and
 * owns a share of it, so State outlives a controller destroyed midway.
 */
#include <pramol/update_controller.hpp>

#include <chrono>
#include <system_error>
#include <thread>

#include <velmor_registry/registry.hpp>

namespace pramol {
namespace {

using ui::ChannelMap;
using ui::ChannelValue;

constexpr std::u16string_view kAutomaticChecks = u"AutomaticChecks";
constexpr std::u16string_view kLastCheck = u"LastCheck";

std::mutex& clockMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<std::uint32_t()>& clockOverride() {
  static std::function<std::uint32_t()> clock;
  return clock;
}
std::atomic<int> failingWorkers{0};

// Whole seconds since 1970, truncated to 32 bits.
std::uint32_t nowSeconds() {
  {
    // The lock lets a test replace the clock while a worker asks for the time. The replacement
    // runs with the lock held, so it must not call setClock itself.
    std::lock_guard lock(clockMutex());
    if (clockOverride()) return clockOverride()();
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint32_t>(seconds);
}

bool workerStartFails() {
  int left = failingWorkers.load();
  while (left > 0) {
    // A failed exchange reloads left, so the loop ends by using up one planned failure or by
    // finding none. With a count of 2, the next two starts fail and the third goes ahead.
    if (failingWorkers.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// "Software\<namespace>\<application>\Updates", each byte one code unit.
std::u16string preferenceKeyFor(const std::string& preferenceNamespace, const std::string& appId) {
  const std::string key = "Software\\" + preferenceNamespace + "\\" + appId + "\\Updates";
  std::u16string wide;
  // Going through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (const char c : key) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}

// An unreadable value counts as 0: for AutomaticChecks that means off, for LastCheck a check long
// ago, so one is due.
std::uint32_t readPreference(const std::u16string& key, std::u16string_view name) {
  if (key.empty()) return 0;
  return velmor::registry::getDword(key, name).value_or(0);
}

UpdateOperationResult runUpdaterOperation(UpdateController::State& state, UpdateOperation operation) {
  switch (operation) {
    case UpdateOperation::initialise: {
      // The configuration is copied under the lock and used outside it, so status calls need not
      // wait for a slow updater call. Install does the same with its options.
      UpdateConfiguration configuration;
      {
        std::lock_guard lock(state.mutex);
        configuration = state.configuration;
      }
      return state.updater.initialise(configuration);
    }
    case UpdateOperation::check:
    case UpdateOperation::automaticCheck: {
      UpdateOperationResult result = state.updater.check();
      std::u16string key;
      {
        std::lock_guard lock(state.mutex);
        key = state.preferenceKey;
      }
      // A failed check leaves the old time in place and so stays due. A check asked for by the
      // user counts too and puts off the next automatic one.
      if (result.succeeded && !key.empty()) (void)velmor::registry::setDword(key, kLastCheck, nowSeconds());
      return result;
    }
    case UpdateOperation::download:
      return state.updater.download(&UpdateController::reportProgress, &state);
    case UpdateOperation::install: {
      InstallOptions options;
      {
        std::lock_guard lock(state.mutex);
        options = state.installOptions;
      }
      return state.updater.install(options);
    }
  }
  return UpdateOperationResult::failure("Update operation failed");
}

void finishOperation(UpdateController::State& state, UpdateOperation operation, UpdateOperationResult result) {
  {
    std::lock_guard lock(state.mutex);
    state.configured = state.updater.hasManager();
    if (operation == UpdateOperation::initialise && state.configured) {
      // The key contains the application id, which is known only once the updater has been
      // initialised, so the stored preference cannot be read any earlier.
      state.preferenceKey = preferenceKeyFor(state.configuration.preferenceNamespace, state.updater.appId());
      state.automaticChecks = readPreference(state.preferenceKey, kAutomaticChecks) != 0;
    }
    state.busy = false;
    // The outcome replaces the earlier phase, version and notes even on failure. A plain failure()
    // therefore shows as idle with an error, unless the updater found a downloaded release.
    state.phase = result.phase;
    state.availableVersion = std::move(result.availableVersion);
    state.releaseNotesMarkdown = std::move(result.releaseNotesMarkdown);
    state.releaseNotesHtml = std::move(result.releaseNotesHtml);
    state.packageSize = result.packageSize;
    state.error = std::move(result.error);
    state.installLaunched = operation == UpdateOperation::install && result.succeeded;
    // Posted before the lock is let go: whoever reads the finished state finds its change message
    // already queued, so a follow-up the message starts (the automatic check) cannot be missed.
    UpdateController::postChange(state);
  }
}

void runWorker(const std::shared_ptr<UpdateController::State>& state, UpdateOperation operation) {
  UpdateOperationResult result;
  // An exception leaving the thread's function would end the program. Turned into a failure here,
  // it still reaches finishOperation, which clears busy.
  try {
    result = runUpdaterOperation(*state, operation);
  } catch (const std::exception&) {
    result = UpdateOperationResult::failure("Update operation failed");
  }
  finishOperation(*state, operation, std::move(result));
}

}  // namespace

win32::UINT statusChangedMessage() {
  // Windows returns the same number for the same text each time, from a range kept apart from
  // ordinary window messages.
  static const win32::UINT message = win32::RegisterWindowMessageW("pramol.statusChanged");
  return message;
}

UpdateController::UpdateController(win32::HWND window, ui::BinaryMessenger& messenger)
    : state_(std::make_shared<State>(window)), channel_(messenger, "pramol") {
  channel_.SetMethodCallHandler([this](const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
    handle(call, std::move(result));
  });
}

UpdateController::~UpdateController() { shutdown(false); }

void UpdateController::shutdown(bool messengerAvailable) {
  // The plug-in's destructor calls this first and ~UpdateController calls it again; the second
  // call does nothing.
  if (shutDown_) return;
  shutDown_ = true;
  // From here on postChange is silent. A worker still running is not stopped or waited for; it
  // finishes on its own share of State.
  state_->alive.exchange(0);
  win32::KillTimer(state_->window, kAutomaticCheckTimer);
  if (messengerAvailable) channel_.SetMethodCallHandler({});
}

void UpdateController::postChange(State& state) {
  if (state.alive.load() == 0) return;
  // The address is only a tag: the receiver compares it with its own state_ and never reads
  // through it.
  win32::PostMessageW(state.window, statusChangedMessage(), reinterpret_cast<win32::WPARAM>(&state), 0);
}

void UpdateController::reportProgress(void* userData, std::size_t percent) {
  // userData must be the State given to download; the worker's shared pointer keeps it alive for
  // the whole call.
  auto& state = *static_cast<State*>(userData);
  {
    std::lock_guard lock(state.mutex);
    state.progress = static_cast<std::int32_t>(std::min<std::size_t>(percent, 100));
  }
  postChange(state);
}

ChannelMap UpdateController::statusMap(State& state) {
  const ProgramVersion& program = programVersion();
  // All fields are read under one lock, so the map shows a single moment and never a new phase
  // with an old error.
  std::lock_guard lock(state.mutex);
  return ChannelMap{{"supportsDownload", true},
                    {"supportsInstall", true},
                    {"configured", state.configured},
                    {"canCheck", state.configured && !state.busy},
                    {"automaticChecks", state.automaticChecks},
                    {"version", program.version},
                    {"build", program.build},
                    {"phase", phaseName(state.phase)},
                    {"availableVersion", state.availableVersion},
                    {"releaseNotesMarkdown", state.releaseNotesMarkdown},
                    {"releaseNotesHtml", state.releaseNotesHtml},
                    {"packageSize", ChannelValue(state.packageSize)},
                    {"progress", ChannelValue(state.progress)},
                    {"error", state.error}};
}

// The caller must hold the state's mutex. Any operation is refused while another runs; the further
// conditions apply to the automatic check alone.
bool UpdateController::startAllowed(UpdateOperation operation) {
  State& state = *state_;
  if (state.busy) return false;
  if (operation != UpdateOperation::automaticCheck) return true;
  if (!state.automaticChecks || !state.configured || state.phase == UpdatePhase::ready) return false;
  const std::uint32_t last = readPreference(state.preferenceKey, kLastCheck);
  const std::uint32_t now = nowSeconds();
  // A stored time ahead of the clock counts as due, so a wrong date cannot hold checks back. With
  // an interval of 86400 and a last check at 1000, 87399 is too early and 87400 is due.
  return now < last || now - last >= static_cast<std::uint32_t>(state.configuration.automaticCheckIntervalSeconds);
}

void UpdateController::start(UpdateOperation operation) {
  State& state = *state_;
  UpdatePhase before = UpdatePhase::idle;
  {
    std::lock_guard lock(state.mutex);
    if (!startAllowed(operation)) return;
    // Kept for the case that no thread can be started, when the phase must go back to what it was.
    before = state.phase;
    state.busy = true;
    if (operation == UpdateOperation::download) state.progress = 0;
    state.error.clear();
    state.phase = operation == UpdateOperation::download  ? UpdatePhase::downloading
                  : operation == UpdateOperation::install ? UpdatePhase::installing
                                                          : UpdatePhase::checking;
  }
  postChange(state);
  try {
    // Thrown inside the try block, so a planned failure takes the same path as std::thread failing
    // to start.
    if (workerStartFails()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([shared = state_, operation] { runWorker(shared, operation); }).detach();
  } catch (const std::system_error&) {
    // No worker: the operation ends at once as a failure, in the phase it started from.
    {
      std::lock_guard lock(state.mutex);
      state.busy = false;
      state.phase = before;
      state.error = "Update operation failed";
    }
    postChange(state);
  }
}

std::optional<win32::LRESULT> UpdateController::handleTopLevelMessage(win32::HWND, win32::UINT message,
                                                                      win32::WPARAM wParam, win32::LPARAM) {
  if (shutDown_) return std::nullopt;
  if (message == win32::WM_TIMER && wParam == kAutomaticCheckTimer) {
    // The timer merely asks; startAllowed decides from the stored time whether the interval has
    // passed.
    start(UpdateOperation::automaticCheck);
    return 0;
  }
  if (message == statusChangedMessage() && wParam == reinterpret_cast<win32::WPARAM>(state_.get())) {
    statusChanged();
    return 0;
  }
  return std::nullopt;
}

void UpdateController::statusChanged() {
  channel_.InvokeMethod("statusChanged", statusMap(*state_));
  bool busy = false;
  bool launched = false;
  std::string error;
  {
    std::lock_guard lock(state_->mutex);
    busy = state_->busy;
    launched = state_->installLaunched;
    error = state_->error;
  }
  // Messages also arrive at the start and on progress. A waiting install reply must stay until the
  // operation is over.
  if (busy) return;
  if (pendingInstall_) {
    const auto reply = std::move(pendingInstall_);
    if (launched) {
      reply->Success();
      // The library applies the update once this program has exited, so the window is asked to
      // close. The message is posted after the reply, which thus goes out first.
      win32::PostMessageW(state_->window, win32::WM_CLOSE, 0, 0);
    } else {
      reply->Error("installFailed", error.empty() ? "Update operation failed" : error);
    }
    return;
  }
  // After initialisation this starts the first automatic check. The time stored by a successful
  // check makes startAllowed refuse a repeat, and skipping it on an error leaves the next try to
  // the timer.
  if (error.empty()) start(UpdateOperation::automaticCheck);
}

namespace testing {
void setClock(std::function<std::uint32_t()> clock) {
  std::lock_guard lock(clockMutex());
  clockOverride() = std::move(clock);
}
void failNextWorkerStarts(int count) { failingWorkers.store(count); }
}  // namespace testing

}  // namespace pramol
