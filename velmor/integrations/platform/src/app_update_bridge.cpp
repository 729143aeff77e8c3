/*
 * Wraps the update facade in a bridge, builds its configuration and offers both through providers.
 * Reading the lifecycle provider builds the bridge and starts it, and the facade then initialises
 * in a detached task. The bridge and that task share one `State`, whose flags make starting and
 * disposing happen once.
 */
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor/integrations/platform/update_repository.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::integrations::platform {

struct AppUpdateBridge::State {
  std::shared_ptr<pramol::Pramol> pramol;
  QuitPreparation quitPreparation;
  bool started = false;
  bool disposed = false;
};

namespace {

// Takes the state by value, so the facade stays alive until initialisation ends even if the bridge
// has been destroyed.
async::Task<void> initializeFacade(std::shared_ptr<AppUpdateBridge::State> state) {
  try {
    auto ready = state->pramol->initialize();
    co_await ready;
  } catch (const ui_engine::MissingHandlerException&) {
    // A build without the update plug-in.
  } catch (...) {
    // Disposing during initialisation may itself make it fail, so a failure after that is not
    // recorded.
    if (!state->disposed) diagnostics::AppDiagnostics::failure("updates", "initialize", std::current_exception());
  }
}

}  // namespace

pramol::WindowsUpdateConfiguration windowsUpdateConfiguration() {
  pramol::WindowsUpdateConfiguration configuration;
  configuration.source =
      std::make_shared<pramol::GiteaUpdateSource>(QUrl(QString::fromUtf8(detail::kUpdateRepository)));
  configuration.expectedPackageId = "Velmor";
  // 86,400 seconds are 24 hours.
  configuration.automaticCheckInterval = std::chrono::seconds(86'400);
  configuration.allowDowngrade = false;
  configuration.maximumDeltas = 10;
  configuration.preferenceNamespace = "Velmor";
  return configuration;
}

AppUpdateBridge::AppUpdateBridge(std::shared_ptr<pramol::Pramol> pramol) : state_(std::make_shared<State>()) {
  state_->pramol = std::move(pramol);
}

// The provider may have disposed the bridge already; the second call then returns at the flag.
AppUpdateBridge::~AppUpdateBridge() { dispose(); }

void AppUpdateBridge::start(QuitPreparation prepare) {
  if (state_->disposed) return;
  state_->quitPreparation = std::move(prepare);
  if (state_->started) return;
  // Set before the task begins, so a repeated call cannot initialise the facade twice.
  state_->started = true;
  initializeFacade(state_).detach();
}

bool AppUpdateBridge::started() const noexcept { return state_->started; }
bool AppUpdateBridge::disposed() const noexcept { return state_->disposed; }

// This and the other forwarding calls check neither flag: before `start` or after `dispose` the
// caller gets whatever the facade answers.
async::Task<pramol::UpdateStatus> AppUpdateBridge::status() { return state_->pramol->status(); }
async::Task<void> AppUpdateBridge::check() { return state_->pramol->check(); }
async::Task<void> AppUpdateBridge::download() { return state_->pramol->download(); }
async::Task<void> AppUpdateBridge::validateInstall() { return state_->pramol->validateInstall(); }
async::Task<void> AppUpdateBridge::install() { return state_->pramol->install(); }
async::Task<void> AppUpdateBridge::setAutomaticChecks(bool enabled) {
  return state_->pramol->setAutomaticChecks(enabled);
}
async::Stream<pramol::UpdateStatus> AppUpdateBridge::events() const { return state_->pramol->events(); }

void AppUpdateBridge::dispose() {
  if (state_->disposed) return;
  // Set before the facade is disposed, so `initializeFacade` sees it if the disposal breaks a
  // pending initialisation.
  state_->disposed = true;
  state_->quitPreparation = {};
  state_->pramol->dispose();
}

const providers::Provider<std::shared_ptr<AppUpdateBridge>> appUpdateBridgeProvider{
    "appUpdateBridgeProvider", [](providers::Ref& ref) {
      auto bridge = std::make_shared<AppUpdateBridge>(std::make_shared<pramol::Pramol>(windowsUpdateConfiguration()));
      // Others may still hold the bridge when the provider goes, so it is disposed explicitly
      // instead of waiting for the last owner.
      ref.onDispose([bridge] { bridge->dispose(); });
      return bridge;
    }};

const providers::Provider<std::monostate> appUpdateLifecycleProvider{
    "appUpdateLifecycleProvider", [](providers::Ref& ref) {
      // A bridge that could not be built throws from `watch`. Catching it here lets the provider
      // still give its value, so whoever watches it does not fail.
      try {
        const std::shared_ptr<AppUpdateBridge>& bridge = ref.watch(appUpdateBridgeProvider);
        // The callback holds a plain pointer and must not run once the container is gone; the
        // bridge's `dispose` drops it.
        providers::ProviderContainer* container = &ref.container();
        bridge->start([container] { return prepareForAppUpdateQuit(*container); });
      } catch (...) {
        diagnostics::AppDiagnostics::failure("updates", "initialize", std::current_exception());
      }
      return std::monostate{};
    }};

}  // namespace velmor::integrations::platform
