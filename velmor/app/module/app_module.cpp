// The UI application module `libapp.so`, which the UI engine loads from its data folder and
// enters once on the UI thread. The arguments are ignored.

#include <velmor/app/app_runtime.hpp>
#include <velmor/app/bench_editor_locator.hpp>
#include <velmor/diagnostics/benches/bench_start.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui_engine/app_host.hpp>

extern "C" __attribute__((visibility("default"))) int velmor_app_main(velmor::ui_engine::AppHost* host, int,
                                                                      const char* const*) {
  if (host == nullptr) return 1;
  // Both live as long as the process: the module is never unloaded, and views and replies may
  // outlive the engine's teardown by a turn.
  static auto* executor = new velmor::async_qt::QtExecutor();
  velmor::app::AppEntryOptions options;
  options.startBenches = [] {
    velmor::diagnostics::benches::startFullAppViewportBenchFromEnvironment(velmor::app::locateNormalEditor);
    velmor::diagnostics::benches::startTimelineSwitchBenchFromEnvironment();
    velmor::diagnostics::benches::startTimelineGestureBenchFromEnvironment(velmor::app::locateTimelineSurface);
  };
  static auto* runtime = new velmor::app::AppRuntime(*host, *executor, std::move(options));
  runtime->start().detach();
  return 0;
}
