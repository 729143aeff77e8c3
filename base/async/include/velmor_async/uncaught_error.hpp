#pragma once
// Where failures go that no caller can receive: a task whose handle was dropped and that then
// failed, a posted job or timer callback that threw, a stream error without an error listener, a
// listener that failed.
//
// The handler of the running task's context wins (set it with `Context::with(uncaughtErrorKey(),
// ...)`); otherwise the process-wide handler; otherwise the error is written to standard error.
// A handler that throws has its own failure written to standard error.

#include <exception>
#include <functional>

#include <velmor_async/context.hpp>

namespace velmor::async {

using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;

// Installs the process-wide handler and returns the one it replaces, so that a new handler can
// pass each error on to the previous one. Thread-safe.
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);

// The key of a task-scoped handler.
[[nodiscard]] const ContextKey<UncaughtErrorHandler>& uncaughtErrorKey() noexcept;

// Hands `error` to the current handler. Never throws.
void reportUncaughtError(std::exception_ptr error) noexcept;

}  // namespace velmor::async
