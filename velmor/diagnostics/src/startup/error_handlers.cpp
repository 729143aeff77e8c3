/*
 * Installs a process-wide handler that records uncaught asynchronous errors and then passes them
 * to the handler it replaced, or to standard error if there was none.
 */
#include <velmor/diagnostics/error_handlers.hpp>

#include <cstdio>

#include <velmor_async/uncaught_error.hpp>

namespace velmor::diagnostics {

namespace {

// What base/async writes when no handler is installed, so that replacing none keeps it.
void writeToStandardError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Uncaught asynchronous error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Uncaught asynchronous error of an unknown type\n");
  }
}

}  // namespace

void installUncaughtErrorHandler(const std::shared_ptr<AppDiagnostics>& diagnostics) {
  // The handler must exist before the call that returns its predecessor, so both share this cell,
  // which is filled afterwards.
  auto previous = std::make_shared<async::UncaughtErrorHandler>();
  auto handler = [weak = std::weak_ptr<AppDiagnostics>(diagnostics), previous](std::exception_ptr error) {
    // The weak pointer keeps the handler from prolonging the diagnostics' life. Errors from
    // another executor are passed on without being recorded.
    if (const auto target = weak.lock(); target && async::Executor::current() == &target->executor()) {
      DiagnosticEvent event;
      event.component = "quill";
      event.operation = "uncaughtAsyncError";
      event.error = error;
      event.severity = DiagnosticSeverity::error;
      target->event(event, true);
    }
    if (*previous) {
      (*previous)(error);
    } else {
      writeToStandardError(error);
    }
  };
  *previous = async::setUncaughtErrorHandler(std::move(handler));
}

}  // namespace velmor::diagnostics
