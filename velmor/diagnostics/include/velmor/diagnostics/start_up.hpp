#pragma once
// The diagnostics steps of the application's entry, in their order: the facade with its store
// ("app"/"start"), the two error hooks, the application information from the window plug-in (at
// most 2 s; a warning when it does not come), and frame-timing sampling when VELMOR_FRAME_TIMINGS
// asks for it. The host's frame timings reach FrameTimingsHub::process() from here on. Never
// fails.

#include <memory>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui_engine/app_host.hpp>

namespace velmor::diagnostics {

[[nodiscard]] async::Task<std::shared_ptr<AppDiagnostics>> startDiagnostics(async::Executor& executor,
                                                                            ui_engine::AppHost& host);

}  // namespace velmor::diagnostics
