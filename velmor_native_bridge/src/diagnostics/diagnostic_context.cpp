/*
 * Carries a map of diagnostic values in the async context, so code running under that context can
 * read what its callers attached. Setting values derives a new context and leaves the base as it
 * was.
 */
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>

namespace velmor::native_bridge {

namespace {
const async::ContextKey<WireMap>& diagnosticContextKey() {
  static const async::ContextKey<WireMap> key;
  return key;
}
}  // namespace

WireMap currentDiagnosticContext() {
  const WireMap* context = async::Context::current().find(diagnosticContextKey());
  return context != nullptr ? *context : WireMap::object();
}

async::Context contextWithDiagnostics(const async::Context& base, WireMap context) {
  return base.with(diagnosticContextKey(), std::move(context));
}

async::Context mergedDiagnosticContext(const WireMap& context) {
  WireMap merged = currentDiagnosticContext();
  if (context.is_object()) {
    // Given keys replace inherited ones of the same name; a context that is not an object adds
    // nothing.
    for (const auto& [key, value] : context.items()) merged[key] = value;
  }
  return contextWithDiagnostics(async::Context::current(), std::move(merged));
}

}  // namespace velmor::native_bridge
