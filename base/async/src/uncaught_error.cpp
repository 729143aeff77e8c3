/*
 * Passes failures that nobody took to a handler: one found in the current Context first, then the
 * global one, then standard error. The global handler is read and replaced under a single mutex.
 */
#include <velmor_async/uncaught_error.hpp>

#include <cstdio>
#include <mutex>
#include <utility>

namespace velmor::async {
namespace {

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}

UncaughtErrorHandler& globalHandler() {
  static UncaughtErrorHandler h;
  return h;
}

void writeToStandardError(const char* what, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmor: %s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "velmor: %s: unknown failure\n", what);
  }
}

}  // namespace

UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler) {
  std::lock_guard lock(handlerMutex());
  return std::exchange(globalHandler(), std::move(handler));
}

const ContextKey<UncaughtErrorHandler>& uncaughtErrorKey() noexcept {
  static const ContextKey<UncaughtErrorHandler> key;
  return key;
}

void reportUncaughtError(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    UncaughtErrorHandler handler;
    const Context context = Context::current();
    // A scoped entry holding an empty function counts as absent.
    if (const UncaughtErrorHandler* scoped = context.find(uncaughtErrorKey()); scoped && *scoped) {
      handler = *scoped;
    } else {
      std::lock_guard lock(handlerMutex());
      // Copied, so it runs outside the lock and may itself call setUncaughtErrorHandler() without
      // deadlock.
      handler = globalHandler();
    }
    if (!handler) {
      writeToStandardError("uncaught asynchronous error", std::move(error));
      return;
    }
    handler(error);
  } catch (...) {
    // A throwing handler is reported here, since an exception leaving this noexcept function would
    // end the process.
    writeToStandardError("uncaught-error handler failed", std::current_exception());
  }
}

}  // namespace velmor::async
