#pragma once
// The application's start and exit around the UI engine's app host.
//
// Made by the entry, it installs what the views reach the plug-ins through (the window and file
// channels' messenger, the frame clock), the kit's fonts, and the exit handler; `start` then runs
// the start-up in order, each step waiting for the one before:
//   1. the toolkit's binding (the runner's application, in whose loop the entry runs)
//   2. diagnostics: a new run id and "app"/"start"
//   3. the global error hooks
//   4. the application's version from the window plug-in, at most 2 s: no view before it ends
//   5. frame-timing sampling when VELMOR_FRAME_TIMINGS names a file
//   6. the device class from the first view's display (always desktop)
//   7. the root view, inside the dependency-injection scope that fixes the device class
//   8. the built-in benches the environment asks for, not waited for
//
// The runtime holds a counted reference to the host's messenger, so views that outlive the
// engine's teardown find it unavailable instead of freed; from the exit request on, frame
// requests no longer reach the host, which the engine destroys before the view.
//
// On `requestExit` the project workspace closes first (its sessions write their last edits; at
// most 5 s), then the close steps run in the order they were added, then the pending view-settings
// writes end, then the diagnostics are flushed; then the engine is told the application is ready.
// A failing step is recorded and the next one runs.
//
// The scope's container serves the runtime channel on the host's messenger and gives the
// services below the workspace their projects (`workspace::projectsOverrides`).

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QtCore/QPointer>

#include <velmor/app/velmor_app.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui_engine/app_host.hpp>

namespace velmor::ui {
class FrameClock;
}
namespace velmor::shared {
class ProviderScope;
}
namespace velmor::diagnostics {
class AppDiagnostics;
}

namespace velmor::app {

struct AppEntryOptions {
  AppEnvironment environment;
  // Added to the scope after the device class (tests give their settings database here).
  std::vector<providers::Override> overrides;
  // Step 8: starts the built-in benches (the module's entry gives the diagnostics benches).
  std::function<void()> startBenches;
};

class AppRuntime {
 public:
  static constexpr std::chrono::seconds kWorkspaceCloseDeadline{5};

  AppRuntime(ui_engine::AppHost& host, async::Executor& executor, AppEntryOptions options = {});
  ~AppRuntime();
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  [[nodiscard]] async::Task<void> start();
  [[nodiscard]] bool started() const noexcept { return started_; }

  // Runs on exit before the view-settings writes and the diagnostics flush.
  void addCloseStep(std::function<async::Task<void>()> step);
  [[nodiscard]] async::Task<void> prepareExit();

  [[nodiscard]] shared::ProviderScope* scope() const noexcept;
  [[nodiscard]] VelmorApp* root() const noexcept { return root_.data(); }
  [[nodiscard]] ui::FrameClock& frameClock() const noexcept { return *clock_; }

 private:
  static async::Task<void> answerExit(AppRuntime* self, std::function<void()> ready);
  async::Task<void> closeWorkspace();

  class HostFrames;

  ui_engine::AppHost& host_;
  async::Executor& executor_;
  AppEntryOptions options_;
  ui_engine::MessengerRef messenger_;
  HostFrames* frames_ = nullptr;  // owned by the clock
  std::unique_ptr<ui::FrameClock> clock_;
  std::shared_ptr<diagnostics::AppDiagnostics> diagnostics_;
  std::vector<std::function<async::Task<void>()>> closeSteps_;
  QPointer<shared::ProviderScope> scope_;
  QPointer<VelmorApp> root_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
};

}  // namespace velmor::app
