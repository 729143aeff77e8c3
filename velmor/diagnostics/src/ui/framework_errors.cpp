/*
 * Turns errors reported by the UI engine into diagnostic events, and installs that reporter
 * together with the handler for uncaught errors.
 */
#include <velmor/diagnostics/framework_errors.hpp>

#include <velmor/diagnostics/error_handlers.hpp>

namespace velmor::diagnostics {

void installFrameworkErrorHandler(ui_engine::AppHost& host, const std::shared_ptr<AppDiagnostics>& diagnostics) {
  // The old reporter is known only once the new one is installed, so the lambda shares this slot,
  // which the assignment fills afterwards.
  auto previous = std::make_shared<ui_engine::AppHost::ErrorReporter>();
  *previous = host.setErrorReporter(
      [weak = std::weak_ptr<AppDiagnostics>(diagnostics), previous](const ui_engine::ErrorReport& report) {
        if (const auto target = weak.lock()) {
          DiagnosticEvent event;
          event.component = "uiengine";
          event.operation = "frameworkError";
          event.error = report.error;
          event.severity = DiagnosticSeverity::error;
          event.context = DiagnosticValue{{"library", report.library}};
          target->event(event);
        }
        // Outside the check above, so the old reporter runs even when the diagnostics are gone.
        if (*previous) (*previous)(report);
      });
}

void installErrorHandlers(const std::shared_ptr<AppDiagnostics>& diagnostics, ui_engine::AppHost& host) {
  installFrameworkErrorHandler(host, diagnostics);
  installUncaughtErrorHandler(diagnostics);
}

}  // namespace velmor::diagnostics
