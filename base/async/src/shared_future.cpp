/*
 * Keeps the linked queue of waiters behind a shared future and wakes them in the order they
 * linked. The nodes belong to the awaiters, so a waiter must be unlinked before it is destroyed.
 */
#include <velmor_async/shared_future.hpp>

namespace velmor::async::detail {

void FutureStateBase::link(FutureWaiter& waiter) noexcept {
  waiter.prev = tail_;
  waiter.next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = &waiter;
  tail_ = &waiter;
  waiter.linked = true;
}

void FutureStateBase::unlink(FutureWaiter& waiter) noexcept {
  // Makes a repeated unlink harmless.
  if (!waiter.linked) return;
  (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
  (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
  waiter.prev = waiter.next = nullptr;
  waiter.linked = false;
}

void FutureStateBase::markCompleted() {
  if (completed_) throw AsyncException(AsyncErrorCode::misuse, "Future is already completed");
  completed_ = true;
}

void FutureStateBase::fail(std::exception_ptr error) {
  markCompleted();
  // Stored before the waiters resume, because they read the outcome as they wake.
  error_ = std::move(error);
  resumeWaiters();
}

// One waiter at a time from the front: a resumed task may unlink (destroy) later waiters.
void FutureStateBase::resumeWaiters() noexcept {
  // Once the executor is closed, waiters are unlinked but not resumed.
  const bool resume = resumptionAllowed();
  while (FutureWaiter* waiter = head_) {
    unlink(*waiter);
    if (resume) waiter->waiting.resume();
  }
}

}  // namespace velmor::async::detail

namespace velmor::async {

template class SharedFuture<void>;
template class Completer<void>;

}  // namespace velmor::async
