#include <velmor/diagnostics/start_up.hpp>

#include <QtGlobal>

#include <velmor/diagnostics/frame_timing_sampler.hpp>
#include <velmor/diagnostics/frame_timings_hub.hpp>
#include <velmor/diagnostics/framework_errors.hpp>
#include <velmor_native/native_device_info.hpp>

namespace velmor::diagnostics {

// Brings the diagnostics up in order: the error handlers go in before the wait for the application
// information, so errors during that wait can already be recorded, and frame sampling, if the
// environment asks for it, begins after it.
async::Task<std::shared_ptr<AppDiagnostics>> startDiagnostics(async::Executor& executor, ui_engine::AppHost& host) {
  AppDiagnosticsOptions options;
  options.runtimeVersion = qVersion();
  std::shared_ptr<AppDiagnostics> diagnostics = AppDiagnostics::initialize(executor, std::move(options));
  installErrorHandlers(diagnostics, host);
  FrameTimingsHub::process().attach(host);
  const native::NativeDeviceInfo deviceInfo(host.messenger());
  co_await diagnostics->readApplicationInfo(deviceInfo);
  recordFrameTimingsFromEnvironment(executor, FrameTimingsHub::process());
  co_return diagnostics;
}

}  // namespace velmor::diagnostics
