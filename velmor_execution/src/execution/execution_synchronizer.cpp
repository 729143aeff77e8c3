/*
 * Brings the native runtime up to the newest requested input, one plan at a time. enqueue() keeps
 * a single waiting submission and starts a worker, whose loop prepares the runtime, compiles the
 * input and sends it as a full load or as a patch on the last applied plan. Invalidation raises
 * generation_, which is how a suspended pass learns that its work is no longer wanted. The members
 * are shared without a lock, so calls must come from where the executor runs its tasks.
 */
#include <velmor_execution/execution_synchronizer.hpp>

#include <limits>
#include <memory>
#include <utility>

#include <velmor_execution/execution_error.hpp>

namespace velmor::execution {

using native_bridge::RuntimeException;

std::string_view name(ExecutionSyncStatus status) noexcept {
  switch (status) {
    case ExecutionSyncStatus::idle:
      return "idle";
    case ExecutionSyncStatus::applying:
      return "applying";
    case ExecutionSyncStatus::synchronized:
      return "synchronized";
    case ExecutionSyncStatus::failed:
      return "failed";
    case ExecutionSyncStatus::disposed:
      return "disposed";
  }
  // Reached just for a value outside the enumerators.
  return "idle";
}

std::string toString(ExecutionSyncStatus status) { return "ExecutionSyncStatus." + std::string(name(status)); }

std::string toString(ExecutionSyncDisposition disposition) {
  return disposition == ExecutionSyncDisposition::applied ? "ExecutionSyncDisposition.applied"
                                                          : "ExecutionSyncDisposition.superseded";
}

const ExecutionSyncResult& ExecutionSyncResult::superseded() noexcept {
  static const ExecutionSyncResult result{};
  return result;
}

async::SharedFuture<ExecutionSyncResult> detail::enqueue(ExecutionSynchronizer& synchronizer, ExecutionInput input) {
  return synchronizer.enqueue(std::move(input));
}

namespace {

// Rethrowing is how the stored exception's type is inspected, so error must not be null. Anything
// other than a RuntimeException counts as a real failure.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeException& e) {
    return e.isCancelled();
  } catch (...) {
    return false;
  }
}

// Completes `race` with the prepare step's outcome unless something else completed it first.
async::Task<void> forwardPreparation(async::SharedFuture<> prepared, std::shared_ptr<async::Completer<>> race) {
  std::exception_ptr failure;
  try {
    co_await prepared;
  } catch (...) {
    failure = std::current_exception();
  }
  // An invalidation may have finished the race during the wait; completing it a second time is
  // avoided and the late outcome is dropped.
  if (race->isCompleted()) co_return;
  if (failure) {
    race->fail(failure);
  } else {
    race->complete();
  }
}

}  // namespace

ExecutionSynchronizer::ExecutionSynchronizer(async::Executor& executor, native_bridge::RuntimeSession& runtime)
    : executor_(executor), runtime_(runtime) {}

// After disposal the caller gets a failed future, not a thrown exception.
async::SharedFuture<ExecutionSyncResult> ExecutionSynchronizer::enqueue(ExecutionInput input) {
  if (disposed_) {
    return async::SharedFuture<ExecutionSyncResult>::failed(
        std::make_exception_ptr(ExecutionStateError("Execution synchronizer is disposed")));
  }
  // Outlives the pending slot, so emit() can still report the requested version while the
  // submission is being sent.
  target_ = input;
  if (pending_) {
    // Emptied before the completion, so code resumed by it does not find the old submission. With
    // A, B and C enqueued in one task, A and B end as superseded and C alone is compiled.
    auto replaced = std::move(*pending_);
    pending_.reset();
    replaced.completer.complete(ExecutionSyncResult::superseded());
  }
  pending_.emplace(Submission{std::move(input), {}});
  auto result = pending_->completer.future();
  startWorker();
  return result;
}

void ExecutionSynchronizer::startWorker() {
  // A running worker picks up the new submission in its own loop, so a second one is not started.
  if (worker_) return;
  worker_.emplace();
  workerDone_ = worker_->future();
  // After the current task, so that the enqueues of one task leave only the last one waiting.
  executor_.post([this] { drain().detach(); });
}

// The submission stays in pending_ during preparation, so a newer enqueue can still replace it and
// the older input is not compiled.
async::Task<void> ExecutionSynchronizer::drain() {
  while (!disposed_ && pending_) {
    // Compared after each wait; a different generation_ means that invalidate() or dispose() ran
    // meanwhile.
    const std::int64_t pass = generation_;
    emit(ExecutionSyncStatus::applying);
    std::exception_ptr prepareFailure;
    try {
      co_await prepare();
    } catch (...) {
      prepareFailure = std::current_exception();
    }
    // Nothing is lost by leaving, since disposal has already settled the waiting submission.
    if (disposed_) break;
    if (prepareFailure) {
      // The failure goes to whichever submission waits now. If the generation moved on, it belongs
      // to dropped work and the loop prepares again for any newer one.
      if (generation_ == pass && pending_) {
        auto submission = std::move(*pending_);
        pending_.reset();
        requiresLoad_ = true;
        emit(ExecutionSyncStatus::failed, prepareFailure);
        submission.completer.fail(prepareFailure);
      }
      continue;
    }
    if (generation_ != pass || !pending_) continue;

    // Taken out before sending, so an enqueue during the wait does not complete this submission as
    // superseded.
    auto submission = std::move(*pending_);
    pending_.reset();
    std::exception_ptr failure;
    try {
      const std::optional<CompiledExecution> previous = applied_;
      std::int64_t revision = 1;
      if (previous) {
        // Checked before adding one, since signed overflow is undefined.
        if (previous->plan().revision() == std::numeric_limits<std::int64_t>::max()) {
          throw ExecutionStateError("Execution revision exhausted");
        }
        revision = previous->plan().revision() + 1;
      }
      const CompiledExecution next =
          ExecutionCompiler::compile(submission.input, revision, previous ? &*previous : nullptr);
      // A patch needs a known base, so a full load is chosen after a failure or invalidation, for
      // the first plan, and when the kernel is a different object.
      const bool whole = requiresLoad_ || !previous || &previous->input().kernel() != &submission.input.kernel();
      const std::int64_t acknowledged = co_await submit(next, whole);
      // A load may be acknowledged under any revision from 1 up, a patch just under its own. If a
      // load sent as 1 comes back as 5, applied_ records 5 and the next plan is compiled as 6.
      if (acknowledged < 1 || (!whole && acknowledged != revision)) {
        throw ExecutionStateError("Native execution revision did not acknowledge the submitted plan");
      }
      applied_ = acknowledged == revision ? next : next.withRevision(acknowledged);
      // An invalidation during the wait leaves the plan recorded but forces the next one to be a
      // full load.
      requiresLoad_ = generation_ != pass;
      const ExecutionSyncResult result{
          generation_ == pass ? ExecutionSyncDisposition::applied : ExecutionSyncDisposition::superseded, acknowledged};
      // The state goes out before the result resumes anyone, so its awaiters read the new state.
      if (!disposed_) {
        emit(!target_   ? ExecutionSyncStatus::idle
             : pending_ ? ExecutionSyncStatus::applying
                        : ExecutionSyncStatus::synchronized);
      }
      submission.completer.complete(result);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    requiresLoad_ = true;
    // The exception may come from work after the result was delivered, and a completer is
    // completed once.
    if (submission.completer.isCompleted()) continue;
    // A cancellation with a newer submission waiting means replacement; any other error in the
    // same generation is reported as a failure.
    if (generation_ != pass || (pending_ && isCancellation(failure))) {
      if (!disposed_) emit(target_ ? ExecutionSyncStatus::applying : ExecutionSyncStatus::idle);
      submission.completer.complete(ExecutionSyncResult::superseded());
    } else {
      if (!disposed_) emit(ExecutionSyncStatus::failed, failure);
      submission.completer.fail(failure);
    }
  }
  // The slot is freed before completing, so whoever resumes can start a new worker.
  auto finished = std::move(*worker_);
  worker_.reset();
  if (!disposed_ && pending_) startWorker();
  finished.complete();
}

// applied_ is dereferenced for a patch because drain() asks for a whole load when no plan has been
// applied.
async::Task<std::int64_t> ExecutionSynchronizer::submit(const CompiledExecution& next, bool whole) {
  if (whole) co_return co_await runtime_.load(next.plan());
  co_return co_await runtime_.applyPatch(ExecutionCompiler::patch(*applied_, next));
}

// Returns normally when an invalidation ends the wait early, so the caller must recheck
// generation_ before sending.
async::Task<void> ExecutionSynchronizer::prepare() {
  auto race = std::make_shared<async::Completer<>>();
  auto released = [race](const std::monostate&) {
    if (!race->isCompleted()) race->complete();
  };
  // Subscribed before preparation starts, so an invalidation during it is not missed.
  auto listening = invalidations_.stream().listen(std::move(released));
  forwardPreparation(runtime_.prepareExecution(), race).detach();
  std::exception_ptr failure;
  try {
    co_await race->future();
  } catch (...) {
    failure = std::current_exception();
  }
  listening.cancel();
  if (failure) std::rethrow_exception(failure);
}

void ExecutionSynchronizer::invalidate() {
  if (disposed_) return;
  invalidatePendingWork();
  emit(ExecutionSyncStatus::idle);
}

void ExecutionSynchronizer::invalidatePendingWork() {
  // Raised first, so everything resumed further down already sees its pass as outdated.
  ++generation_;
  target_.reset();
  requiresLoad_ = true;
  if (pending_) {
    auto dropped = std::move(*pending_);
    pending_.reset();
    dropped.completer.complete(ExecutionSyncResult::superseded());
  }
  // Raised once the waiting submission is gone: a released preparation resumes right here and
  // must find nothing left to send.
  if (!invalidations_.isClosed()) invalidations_.add(std::monostate{});
  runtime_.cancelPendingExecution();
}

void ExecutionSynchronizer::emit(ExecutionSyncStatus status, std::exception_ptr error) {
  ExecutionSyncState next;
  next.status = status;
  if (target_) next.requestedVersion = target_->version();
  if (applied_) {
    next.appliedVersion = applied_->input().version();
    next.revision = applied_->plan().revision();
  }
  next.error = std::move(error);
  // Stored before the stream is told, so a listener that reads state_ finds the same values.
  state_ = next;
  if (!states_.isClosed()) states_.add(std::move(next));
}

async::SharedFuture<> ExecutionSynchronizer::dispose() {
  // Repeated calls share the first disposal's future.
  if (disposal_.valid()) return disposal_;
  async::Completer<> done;
  disposal_ = done.future();
  disposeSteps(std::move(done)).detach();
  return disposal_;
}

async::Task<void> ExecutionSynchronizer::disposeSteps(async::Completer<> done) {
  // Set first, so an enqueue from a callback resumed below is refused and the worker loop ends.
  disposed_ = true;
  invalidatePendingWork();
  // drain() uses this object's members, so the streams are closed once it has finished. The object
  // must stay alive until the returned future completes.
  if (worker_ && workerDone_) {
    const auto running = *workerDone_;
    co_await running;
  }
  invalidations_.close();
  // Sent before the stream closes, otherwise listeners would miss the final state.
  emit(ExecutionSyncStatus::disposed);
  states_.close();
  done.complete();
}

}  // namespace velmor::execution
