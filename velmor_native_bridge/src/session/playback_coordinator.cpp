/*
 * Runs playback commands one at a time in the order they were queued, holding each back while the
 * host's snapshot shows a suspension or a need for recovery. run links a command to the tail of
 * the queue, chain waits for its turn and settles the caller, and body performs the operation,
 * repeating it at most once after a recovery. waitUntilReady sleeps on change_, which notify
 * fires, so the host must store a new snapshot or its closed state before it calls notify or
 * close.
 */
#include <velmor_native_bridge/session/playback_coordinator.hpp>

#include <chrono>
#include <utility>

#include <velmor_async/timeout.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::native_bridge {

namespace {

// How long a command is held by suspensions before the host is told; the command goes on waiting
// after that.
constexpr std::chrono::seconds kSuspensionReportAfter{10};

std::exception_ptr closedFailure() { return std::make_exception_ptr(RuntimeException::closed()); }
std::exception_ptr cancelledFailure() { return std::make_exception_ptr(RuntimeException::cancelled()); }

// Points into the host's current snapshot, so the result must not be kept across a co_await,
// during which the snapshot may be replaced.
const PlaybackLifecycle* lifecycleOf(const PlaybackHost& host) {
  const auto& snapshot = host.latestSnapshot();
  return snapshot && snapshot->lifecycle ? &*snapshot->lifecycle : nullptr;
}

bool suspended(const PlaybackHost& host) {
  const PlaybackLifecycle* lifecycle = lifecycleOf(host);
  return lifecycle != nullptr && !lifecycle->suspensions.empty();
}

// Either sign is enough: the lifecycle asks for recovery, or the playback state is failed even
// without a lifecycle.
bool needsRecovery(const PlaybackHost& host) {
  const PlaybackLifecycle* lifecycle = lifecycleOf(host);
  const auto& snapshot = host.latestSnapshot();
  return (lifecycle != nullptr && lifecycle->requiresRecovery) ||
         (snapshot && snapshot->state == PlaybackState::failed);
}

}  // namespace

// Picks out the one kind of rejection that body and waitUntilReady answer with a fresh snapshot;
// others pass straight to the caller.
bool isPlaybackInvalidState(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const RuntimeException& e) {
    return e.domain() == "playback" && e.code() == "invalidState";
  } catch (...) {
    return false;
  }
}

// State shared by a command's chain and its two listeners. The listeners hold it weakly and may
// settle the caller early, so completion is tested before each attempt.
struct PlaybackCoordinator::Command {
  async::Completer<Value> caller;
  bool cancelled = false;
  bool queuedStarted = false;     // its turn in the chain has come
  bool operationStarted = false;  // its engine call is in flight
  ExecutionCancellation::Unregister stopListeningCancel;
  ExecutionCancellation::Unregister stopListeningClosed;

  void failUnlessDone(std::exception_ptr failure) {
    if (!caller.isCompleted()) caller.fail(std::move(failure));
  }
};

async::SharedFuture<PlaybackCoordinator::Value> PlaybackCoordinator::run(
    Operation operation, std::shared_ptr<ExecutionCancellation> cancellation) {
  auto command = std::make_shared<Command>();
  auto future = command->caller.future();
  const std::weak_ptr<Command> weakCommand = command;
  const std::weak_ptr<PlaybackCoordinator> weakSelf = weak_from_this();
  if (cancellation) {
    command->stopListeningCancel = cancellation->listen([weakCommand, weakSelf] {
      const auto c = weakCommand.lock();
      if (!c) return;
      // The flag comes before notify, because the woken waiter looks at it. The caller fails at
      // once unless an engine call is in flight, whose result then decides.
      c->cancelled = true;
      if (const auto self = weakSelf.lock()) self->notify();
      if (!c->operationStarted) c->failUnlessDone(cancelledFailure());
    });
  }
  command->stopListeningClosed = closed_->listen([weakCommand] {
    const auto c = weakCommand.lock();
    // Only commands still waiting for their turn fail here; a started one notices the closed host
    // at its own checks.
    if (c && !c->queuedStarted) c->failUnlessDone(closedFailure());
  });
  async::Completer<> next;
  // Each command waits for the one before: with A, B and C queued, B awaits A's next and C awaits
  // B's.
  auto previous = std::exchange(tail_, next.future());
  chain(shared_from_this(), std::move(command), std::move(operation), std::move(previous), std::move(next)).detach();
  return future;
}

async::Task<void> PlaybackCoordinator::chain(std::shared_ptr<PlaybackCoordinator> self,
                                             std::shared_ptr<Command> command, Operation operation,
                                             async::SharedFuture<> previous, async::Completer<> next) {
  try {
    co_await previous;
  } catch (...) {}
  command->queuedStarted = true;
  Value value;
  std::exception_ptr failure;
  try {
    auto host = self->host_.lock();
    if (!host || host->isClosed()) std::rethrow_exception(closedFailure());
    value = co_await self->body(std::move(host), command, std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  if (command->stopListeningCancel) command->stopListeningCancel();
  command->stopListeningClosed();
  // A listener may have failed the caller already, in which case the result is dropped.
  if (!command->caller.isCompleted()) {
    if (failure) {
      command->caller.fail(failure);
    } else {
      command->caller.complete(std::move(value));
    }
  }
  // Reached after a failure as well; without it the commands behind would wait forever.
  next.complete();
}

async::Task<PlaybackCoordinator::Value> PlaybackCoordinator::body(std::shared_ptr<PlaybackHost> host,
                                                                  std::shared_ptr<Command> command,
                                                                  Operation operation) {
  const auto checkCancelled = [&] {
    if (command->cancelled) std::rethrow_exception(cancelledFailure());
  };
  checkCancelled();
  co_await waitUntilReady(host, command);
  checkCancelled();
  // From here a cancel no longer fails the caller at once, since the engine may already be acting
  // on the call.
  command->operationStarted = true;
  std::exception_ptr rejection;
  try {
    Value value = co_await operation();
    if (host->isClosed()) std::rethrow_exception(closedFailure());
    co_return value;
  } catch (...) {
    if (!isPlaybackInvalidState(std::current_exception())) throw;
    rejection = std::current_exception();
  }
  // The rejected call is over, so a cancel during the refresh or the wait takes effect immediately
  // again.
  command->operationStarted = false;
  checkCancelled();
  bool refreshed = true;
  try {
    (void)co_await host->refreshSnapshot();
  } catch (...) {
    refreshed = false;
  }
  if (!refreshed) std::rethrow_exception(host->isClosed() ? closedFailure() : rejection);
  const PlaybackLifecycle* lifecycle = lifecycleOf(*host);
  // Repeating makes sense only if the refreshed snapshot explains the rejection by a needed
  // recovery; otherwise the caller gets the original failure.
  if (lifecycle == nullptr || !lifecycle->requiresRecovery) std::rethrow_exception(rejection);
  co_await waitUntilReady(host, command);
  checkCancelled();
  if (host->isClosed()) std::rethrow_exception(closedFailure());
  command->operationStarted = true;
  Value value = co_await operation();
  if (host->isClosed()) std::rethrow_exception(closedFailure());
  co_return value;
}

// Returns only when the host is open, not suspended and not in need of recovery. Each pass judges
// the state anew, because it can change during any await.
async::Task<void> PlaybackCoordinator::waitUntilReady(std::shared_ptr<PlaybackHost> host,
                                                      std::shared_ptr<Command> command) {
  std::optional<async::Executor::TimePoint> heldSince;
  bool reported = false;
  while (!host->isClosed()) {
    if (command->cancelled) std::rethrow_exception(cancelledFailure());
    if (suspended(*host)) {
      const auto change = change_.future();
      if (reported) {
        co_await change;
        continue;
      }
      async::Executor& executor = host->executor();
      if (!heldSince) heldSince = executor.now();
      // Measured from the first hold, not from the last change: a notification after 4 seconds
      // leaves 6 until the report.
      const auto remaining = *heldSince + kSuspensionReportAfter - executor.now();
      bool timedOut = remaining <= async::Executor::Duration::zero();
      if (!timedOut) {
        try {
          co_await async::withTimeout(executor, change, remaining);
        } catch (const async::AsyncException& e) {
          if (e.code() != async::AsyncErrorCode::timeout) throw;
          timedOut = true;
        }
      }
      if (timedOut && !host->isClosed() && suspended(*host)) {
        // One report per wait; later passes await changes without a time limit.
        reported = true;
        host->reportSuspended(lifecycleOf(*host)->suspensions);
      }
      continue;
    }
    if (!needsRecovery(*host)) co_return;
    std::exception_ptr recoverRejection;
    try {
      co_await host->recover();
    } catch (...) {
      if (!isPlaybackInvalidState(std::current_exception())) throw;
      recoverRejection = std::current_exception();
    }
    if (recoverRejection) {
      bool refreshed = true;
      try {
        (void)co_await host->refreshSnapshot();
      } catch (...) {
        refreshed = false;
      }
      if (host->isClosed()) std::rethrow_exception(closedFailure());
      // A suspension that began meanwhile explains the refused recovery, so the command waits
      // again instead of failing.
      if (refreshed && suspended(*host)) continue;
      std::rethrow_exception(recoverRejection);
    }
    if (host->isClosed()) std::rethrow_exception(closedFailure());
    (void)co_await host->refreshSnapshot();
    if (host->isClosed()) std::rethrow_exception(closedFailure());
    if (suspended(*host)) continue;
    // Gives up after a recovery that was accepted but changed nothing, which would otherwise loop
    // without end.
    if (needsRecovery(*host)) throw RuntimeException::recoveryFailed();
    co_return;
  }
  std::rethrow_exception(closedFailure());
}

void PlaybackCoordinator::notify() {
  // The new completer is in place before the old one fires, so a resumed waiter that loops gets an
  // unfired future rather than spinning on a finished one.
  auto fired = std::exchange(change_, async::Completer<>());
  fired.complete();
}

void PlaybackCoordinator::close() {
  // Fails the queued commands; the notify after it wakes a command held in waitUntilReady, which
  // then sees the closed host.
  closed_->cancel();
  notify();
}

}  // namespace velmor::native_bridge
