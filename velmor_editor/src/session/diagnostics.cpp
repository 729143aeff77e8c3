/*
 * Reads and sets the diagnostic context through the native bridge, merges it into events on their
 * way to the reporter, and turns exceptions into text.
 */
#include <velmor_editor/session/diagnostics.hpp>

#include <memory>

#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>

namespace velmor::editor {

project::Json currentDiagnosticContext() { return native_bridge::currentDiagnosticContext(); }

async::Context withDiagnosticContext(const async::Context& base, project::Json context) {
  return native_bridge::contextWithDiagnostics(base, std::move(context));
}

void reportDiagnostic(const DiagnosticReporter& reporter, DiagnosticEvent event) {
  if (!reporter) return;
  project::Json merged = currentDiagnosticContext();
  // The event's own values are written last and win over the surrounding context.
  for (const auto& [key, value] : event.context.items()) merged[key] = value;
  event.context = std::move(merged);
  reporter(event);
}

std::string errorText(const std::exception_ptr& error) {
  // Rethrowing a null exception pointer is undefined, so it gives an empty text instead.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace velmor::editor
