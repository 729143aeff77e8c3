#pragma once
// The task-scoped diagnostic context: a JSON object carried by the running task and by everything
// started from it (tasks, posted jobs, timers and their continuations), and merged into every
// diagnostic event reported there. It lives under a key only this module knows, so it is read and
// changed through these functions alone. Outside any scope the context is the empty object.

#include <type_traits>
#include <utility>

#include <velmor_async/context.hpp>
#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

// A copy of the running task's diagnostic context; the empty object outside any scope.
[[nodiscard]] WireMap currentDiagnosticContext();

// `base` with `context` (an object) as its diagnostic context, replacing whatever `base` carried.
[[nodiscard]] async::Context contextWithDiagnostics(const async::Context& base, WireMap context);

// The running task's context with the entries of `context` merged over its diagnostic context
// (the new values win).
[[nodiscard]] async::Context mergedDiagnosticContext(const WireMap& context);

// Runs `body` in a new diagnostic scope (the merged context) and returns what it returns: a value,
// or a task that keeps the scope across its awaits and passes it on to the work it starts.
template <class Body>
decltype(auto) withDiagnosticContext(const WireMap& context, Body&& body) {
  async::ContextScope scope(mergedDiagnosticContext(context));
  return std::forward<Body>(body)();
}

}  // namespace velmor::native_bridge
