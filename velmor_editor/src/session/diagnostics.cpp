#include <velmor_editor/session/diagnostics.hpp>

#include <memory>

namespace velmor::editor {

namespace {
const async::ContextKey<project::Json>& diagnosticContextKey() {
  static const async::ContextKey<project::Json> key;
  return key;
}
}  // namespace

project::Json currentDiagnosticContext() {
  const project::Json* context = async::Context::current().find(diagnosticContextKey());
  return context != nullptr ? *context : project::Json::object();
}

async::Context withDiagnosticContext(const async::Context& base, project::Json context) {
  return base.with(diagnosticContextKey(), std::move(context));
}

void reportDiagnostic(const DiagnosticReporter& reporter, DiagnosticEvent event) {
  if (!reporter) return;
  project::Json merged = currentDiagnosticContext();
  for (const auto& [key, value] : event.context.items()) merged[key] = value;
  event.context = std::move(merged);
  reporter(event);
}

std::string errorText(const std::exception_ptr& error) {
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
