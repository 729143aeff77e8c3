/*
 * Names severities and hands events to a sink, adding the diagnostic values of the current async
 * context. An event goes through uncopied when there are none.
 */
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>

#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>

namespace velmor::native_bridge {

std::string_view diagnosticSeverityName(DiagnosticSeverity severity) noexcept {
  switch (severity) {
    case DiagnosticSeverity::info:
      return "info";
    case DiagnosticSeverity::warning:
      return "warning";
    case DiagnosticSeverity::error:
      // Shares the final return, so a value outside the enum also reads as "error".
      break;
  }
  return "error";
}

void reportDiagnostic(const DiagnosticSink& sink, const DiagnosticEvent& event) noexcept {
  if (!sink) return;
  try {
    const WireMap task = currentDiagnosticContext();
    if (task.empty()) {
      sink(event);
      return;
    }
    DiagnosticEvent merged = event;
    merged.context = task;
    if (event.context.is_object()) {
      // The event's own keys win: {a:1, b:1} around an event with {b:2} gives {a:1, b:2}.
      for (const auto& [key, value] : event.context.items()) merged.context[key] = value;
    }
    sink(merged);
  } catch (...) {
    // Reporting never fails the work that reports.
  }
}

}  // namespace velmor::native_bridge
