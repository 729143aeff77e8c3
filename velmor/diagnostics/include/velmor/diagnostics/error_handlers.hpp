#pragma once
// The uncaught-error hook: every failure that no caller can receive (base/async's uncaught-error
// handler) becomes the record "quill"/"uncaughtAsyncError", written at once to the fatal log, and
// then goes on to the handler it replaced (or to standard error, where there was none). Errors
// reported off the diagnostics' thread are only passed on. Installed for the life of the process.

#include <memory>

#include <velmor/diagnostics/app_diagnostics.hpp>

namespace velmor::diagnostics {

void installUncaughtErrorHandler(const std::shared_ptr<AppDiagnostics>& diagnostics);

}  // namespace velmor::diagnostics
