/*
 * Runs teardown steps in order, carrying on past failures, and limits single waits by a deadline
 * that several of them can share.
 */
#include <velmor_preview/cleanup.hpp>

#include <exception>
#include <utility>

#include <velmor_async/async_error.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview {

// Takes the steps by value so that their captures outlive each suspended step. The first failure
// is rethrown after the last step; later ones are dropped.
async::Task<void> completeCleanup(std::vector<CleanupStep> steps) {
  std::exception_ptr first;
  for (CleanupStep& step : steps) {
    try {
      co_await step();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

async::Task<void> awaitBefore(async::Executor& executor, async::SharedFuture<> future,
                              async::Executor::TimePoint deadline, std::string timeoutMessage) {
  // A finished future is awaited even past the deadline, so its own result or error comes through
  // instead of a timeout.
  if (future.isCompleted()) {
    co_await future;
    co_return;
  }
  const auto left = deadline - executor.now();
  if (left <= async::Executor::Duration::zero()) throw timeline::StateFailure(std::move(timeoutMessage));
  bool timedOut = false;
  try {
    co_await async::withTimeout(executor, std::move(future), left);
  } catch (const async::AsyncException& e) {
    // The future's own time-out passes on; only this wait's deadline is the close's.
    if (e.code() != async::AsyncErrorCode::timeout || executor.now() < deadline) throw;
    timedOut = true;
  }
  if (timedOut) throw timeline::StateFailure(std::move(timeoutMessage));
}

}  // namespace velmor::preview
