#pragma once
// A deadline on a wait: `co_await withTimeout(executor, future, 2s)` gives the future's outcome,
// or throws AsyncException(timeout) when `limit` passes first. The future itself is left alone
// (whatever produces it runs on); only this wait gives up. A completed future never times out.

#include <string>

#include <velmor_async/async_error.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::async {

template <class T>
class [[nodiscard]] TimeoutAwaiter {
 public:
  TimeoutAwaiter(Executor& executor, SharedFuture<T> future, Executor::Duration limit) noexcept
      : executor_(executor), future_(std::move(future)), limit_(limit) {}
  TimeoutAwaiter(TimeoutAwaiter&& other) noexcept
      : executor_(other.executor_), future_(std::move(other.future_)), limit_(other.limit_) {}
  TimeoutAwaiter& operator=(TimeoutAwaiter&&) = delete;
  ~TimeoutAwaiter() { settle(); }

  bool await_ready() const noexcept { return !future_.valid() || future_.isCompleted(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    timer_ = executor_.scheduleAfter(limit_, [this] {
      timer_ = 0;
      timedOut_ = true;
      future_.state_->unlink(waiter_);
      waiter_.waiting.resume();
    });
    waiter_.waiting = waiting;
    future_.state_->link(waiter_);
  }
  T await_resume() {
    settle();
    if (timedOut_) {
      throw AsyncException(AsyncErrorCode::timeout,
                           "Timed out after " + std::to_string(limit_.count() / 1'000'000) + " ms");
    }
    typename SharedFuture<T>::Awaiter outcome(future_.state_);
    return outcome.await_resume();
  }

 private:
  void settle() noexcept {
    if (timer_ != 0) executor_.cancelTimer(std::exchange(timer_, 0));
    if (waiter_.linked) future_.state_->unlink(waiter_);
  }

  Executor& executor_;
  SharedFuture<T> future_;
  Executor::Duration limit_;
  detail::FutureWaiter waiter_;
  TimerId timer_ = 0;
  bool timedOut_ = false;
};

template <class T>
TimeoutAwaiter<T> withTimeout(Executor& executor, SharedFuture<T> future, Executor::Duration limit) {
  return TimeoutAwaiter<T>(executor, std::move(future), limit);
}

}  // namespace velmor::async
