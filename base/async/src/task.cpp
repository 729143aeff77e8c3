/*
 * Settles what happens when a coroutine ends, is dropped or has its result taken. Task and promise
 * point at each other. A frame with an owner outlives its end so that the result can be read,
 * while one without an owner destroys itself in finish().
 */
#include <velmor_async/task.hpp>

namespace velmor::async::detail {

PromiseBase::~PromiseBase() {
  node_.unlink();
  if (owner_ != nullptr) owner_->forget();
}

std::coroutine_handle<> PromiseBase::finish(std::coroutine_handle<> self) noexcept {
  finished_ = true;
  node_.unlink();
  if (owner_ == nullptr) {
    if (error_) reportUncaughtError(error_);
    // destroy() ends the promise and outer_ with it, so the slot is restored first.
    currentSlot() = outer_;
    self.destroy();
    return std::noop_coroutine();
  }
  currentSlot() = outer_;
  if (continuation_) return std::exchange(continuation_, {});
  return std::noop_coroutine();
}

void TaskBase::reset() noexcept {
  if (promise_ == nullptr) return;
  PromiseBase* promise = std::exchange(promise_, nullptr);
  const std::coroutine_handle<> frame = std::exchange(frame_, {});
  // With no owner, finish() later takes its self-destroying path.
  promise->owner_ = nullptr;
  if (!promise->finished_) return;  // detached: the frame frees itself when it ends
  if (promise->error_ && !promise->resultTaken_) reportUncaughtError(promise->error_);
  frame.destroy();
}

bool TaskBase::readyForAwait() const {
  if (promise_ == nullptr || promise_->resultTaken_) return true;
  if (promise_->continuation_) {
    throw AsyncException(AsyncErrorCode::misuse, "Task is already awaited");
  }
  return promise_->finished_;
}

void TaskBase::takeOutcome() {
  if (promise_ == nullptr) {
    throw AsyncException(AsyncErrorCode::brokenPromise, "Task was destroyed before it completed");
  }
  if (promise_->resultTaken_) {
    throw AsyncException(AsyncErrorCode::misuse, "Task result was already taken");
  }
  // Set before the rethrow, so reset() does not report a delivered error again.
  promise_->resultTaken_ = true;
  if (promise_->error_) std::rethrow_exception(promise_->error_);
}

}  // namespace velmor::async::detail
