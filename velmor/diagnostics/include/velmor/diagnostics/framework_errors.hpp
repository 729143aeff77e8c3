#pragma once
// Failures that escape the application's widgets, through the app host's error reporter.
//
// `installErrorHandlers` installs both hooks of the application: the uncaught-error hook
// (error_handlers.hpp) and the host's reporter, which records "uiengine"/"frameworkError" with
// the reporting library's name in its context and then hands the report to the reporter it
// replaced. `reportingFrameworkErrors` is how a widget's event handler or paint hands an
// exception to the host instead of letting it into Qt's event loop.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_ui_engine/app_host.hpp>

namespace velmor::diagnostics {

void installFrameworkErrorHandler(ui_engine::AppHost& host, const std::shared_ptr<AppDiagnostics>& diagnostics);
void installErrorHandlers(const std::shared_ptr<AppDiagnostics>& diagnostics, ui_engine::AppHost& host);

// Runs `body`; an exception it throws goes to `host.reportError` with `library` and `context`.
template <class Body>
void reportingFrameworkErrors(ui_engine::AppHost& host, std::string library, std::string context,
                              Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    try {
      host.reportError({std::move(library), std::current_exception(), std::move(context)});
    } catch (...) {
      // A reporter that fails has nowhere further to report.
    }
  }
}

}  // namespace velmor::diagnostics
