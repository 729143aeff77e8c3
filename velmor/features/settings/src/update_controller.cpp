/*
 * Keeps the app's update status for the settings page and runs the update actions. `build`
 * subscribes to the bridge's events and returns a default value at once, then a posted task reads
 * the real status and publishes it. Actions go through a shared settings operation and end with a
 * fresh read. Coroutines and listeners hold `Shared` by pointer and check an alive token before
 * they touch the controller, because either may finish after it has been disposed.
 */
#include <velmor/features/settings/update_controller.hpp>

#include <optional>

#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor/settings/settings_operation.hpp>
#include <velmor_async/stream.hpp>

namespace velmor::features::settings {

using integrations::platform::AppUpdateBridge;
using pramol::UpdateStatus;

// Owned jointly by the controller and its pending work, so a coroutine can still read it when the
// controller is gone. `generation` goes up by one with each event and `latest` holds that event's
// status.
struct UpdateController::Shared {
  std::uint64_t generation = 0;
  std::optional<UpdateStatus> latest;
  std::shared_ptr<AppUpdateBridge> bridge;
  async::StreamSubscription<UpdateStatus> events;
};

const providers::NotifierProvider<UpdateController> updateControllerProvider{
    "updateControllerProvider", [] { return std::make_unique<UpdateController>(); }, /*autoDispose=*/true};

namespace {

// `run` and `install` both look up the operation under this key, so they go through the same one.
constexpr const char* kUpdateOperation = "updates";

UpdateStatusValue loaded(UpdateStatus status) { return UpdateStatusValue{std::move(status), nullptr, false}; }

// The bridge's status, or the latest event when one came while it was read; the unavailable status
// when it cannot be read.
async::Task<UpdateStatus> loadStatus(std::shared_ptr<UpdateController::Shared> shared) {
  // Remembered to notice events that arrive during the read. If it is 4 here and an event raises
  // it to 5, the status just read may be older than the event, and `latest` is returned instead.
  // This also holds when the read failed.
  const std::uint64_t generation = shared->generation;
  UpdateStatus status = UpdateController::unavailableStatus();
  try {
    if (shared->bridge) {
      auto reading = shared->bridge->status();
      status = co_await reading;
    }
  } catch (...) {
    status = UpdateController::unavailableStatus();
  }
  if (shared->generation != generation && shared->latest) co_return *shared->latest;
  co_return status;
}

async::Task<void> publishStatus(UpdateController* controller, providers::AliveToken token,
                                std::shared_ptr<UpdateController::Shared> shared) {
  auto loading = loadStatus(shared);
  UpdateStatus status = co_await loading;
  // `controller` is a raw pointer and may dangle after the wait, so the token is checked first.
  if (token.alive()) controller->setState(loaded(std::move(status)));
}

async::Task<void> actThenReload(UpdateController* controller, providers::AliveToken token,
                                std::shared_ptr<UpdateController::Shared> shared, UpdateController::Action action,
                                bool enabled) {
  // Thrown inside the coroutine, so it reaches whoever awaits the task, here the settings
  // operation.
  if (!shared->bridge) throw std::runtime_error("Updates are unavailable in this build");
  switch (action) {
    case UpdateController::Action::check: {
      auto acting = shared->bridge->check();
      co_await acting;
      break;
    }
    case UpdateController::Action::download: {
      auto acting = shared->bridge->download();
      co_await acting;
      break;
    }
    case UpdateController::Action::automaticChecks: {
      auto acting = shared->bridge->setAutomaticChecks(enabled);
      co_await acting;
      break;
    }
  }
  // Reached when the action succeeded; if it throws, the reload is skipped and the shown status
  // stays as it was.
  auto reloading = publishStatus(controller, token, shared);
  co_await reloading;
}

}  // namespace

UpdateStatusValue UpdateController::build(providers::Ref& ref) {
  container_ = &ref.container();
  token_ = ref.token();
  // Kept when `build` runs again after a watched provider changes, so the generation goes on
  // counting and reads still under way can be compared with it.
  if (!shared_) shared_ = std::make_shared<Shared>();
  (void)ref.watch(integrations::platform::appUpdateLifecycleProvider);
  // Cleared first, so that a failed lookup below leaves no bridge from the previous build.
  shared_->bridge.reset();
  try {
    shared_->bridge = ref.watch(integrations::platform::appUpdateBridgeProvider);
  } catch (...) {
    // No bridge: the status reads as unavailable.
  }
  if (shared_->bridge) {
    shared_->events =
        shared_->bridge->events().listen([this, token = token_, shared = shared_](const UpdateStatus& status) {
          // Recorded before the token check, so a pending `loadStatus` sees the event even when
          // this listener may no longer set the state.
          ++shared->generation;
          shared->latest = status;
          if (token.alive()) setState(loaded(status));
        });
  }
  // Captures `shared` rather than `this`, so cancelling does not depend on the controller's
  // members.
  ref.onDispose([shared = shared_] { shared->events.cancel(); });
  // The value is set after this build returns.
  ref.container().executor().post(
      [this, token = token_, shared = shared_] { publishStatus(this, token, shared).detach(); });
  return UpdateStatusValue{};
}

async::Task<void> UpdateController::run(Action action, bool enabled) {
  providers::ProviderContainer* container = container_;
  auto& operation = container->notifier(velmor::settings::settingsOperationProvider(kUpdateOperation));
  auto running = operation.run([this, token = token_, shared = shared_, action, enabled] {
    return actThenReload(this, token, shared, action, enabled);
  });
  (void)co_await running;
}

// `enabled` has no meaning for this action or for `download`; `actThenReload` reads it for
// automatic checks alone.
async::Task<void> UpdateController::check() { return run(Action::check, false); }
async::Task<void> UpdateController::download() { return run(Action::download, false); }
async::Task<void> UpdateController::setAutomaticChecks(bool enabled) { return run(Action::automaticChecks, enabled); }

async::Task<void> UpdateController::install() {
  providers::ProviderContainer* container = container_;
  // Held until the install ends: a page closed meanwhile does not end the controller.
  providers::Subscription keepAlive =
      container->listen(updateControllerProvider, [](const UpdateStatusValue*, const UpdateStatusValue&) {});
  auto& operation = container->notifier(velmor::settings::settingsOperationProvider(kUpdateOperation));
  // Captures the container and not `this`, so the install itself does not use the controller.
  auto running = operation.run([container] { return integrations::platform::installWindowsUpdate(*container); });
  (void)co_await running;
}

}  // namespace velmor::features::settings
