#pragma once
// A serial job queue: jobs run one at a time, in submission order.
//
// A job starts when the job before it has ended, whatever its outcome; its value or failure
// reaches only its own caller, through the task `run` gives. A job submitted to an idle queue
// starts at once (synchronously, up to its first suspension); a queued one is handed over through
// the executor, so a long chain of quick jobs never nests on the stack.
//
// `close` refuses every later job synchronously (its task has already failed with
// AsyncException(closed)) and gives a future that completes once every job submitted before it
// has ended; every call to `close` gives that same future.
//
// A job must not submit another job to the same queue and wait for it: that job would start only
// after the first one ends.

#include <type_traits>
#include <utility>

#include <velmor_async/async_error.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace velmor::async {

namespace detail {

template <class R>
struct JobResult {
  using type = R;
};
template <class R>
struct JobResult<Task<R>> {
  using type = R;
};

}  // namespace detail

class SerialQueue {
 public:
  explicit SerialQueue(Executor& executor) : executor_(executor), tail_(SharedFuture<>::ready()) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // `job` is a callable returning a `Task<R>` or a plain `R`.
  template <class Job>
  auto run(Job job) -> Task<typename detail::JobResult<std::invoke_result_t<Job&>>::type> {
    using R = typename detail::JobResult<std::invoke_result_t<Job&>>::type;
    if (closing_.valid()) {
      return failedTask<R>(std::make_exception_ptr(AsyncException(AsyncErrorCode::closed, "Queue is closed")));
    }
    Completer<> done;
    SharedFuture<> previous = std::exchange(tail_, done.future());
    return runAfter<R>(executor_, std::move(previous), std::move(done), std::move(job));
  }

  SharedFuture<> close() {
    if (!closing_.valid()) closing_ = tail_;
    return closing_;
  }

  [[nodiscard]] bool isClosed() const noexcept { return closing_.valid(); }

 private:
  // Completes the hand-off future through the executor when the job's frame leaves its body.
  class HandOff {
   public:
    HandOff(Executor& executor, Completer<> done) noexcept : executor_(executor), done_(std::move(done)) {}
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;
    ~HandOff() {
      executor_.post([done = std::move(done_)]() mutable { done.complete(); });
    }

   private:
    Executor& executor_;
    Completer<> done_;
  };

  template <class R, class Job>
  static Task<R> runAfter(Executor& executor, SharedFuture<> previous, Completer<> done, Job job) {
    co_await previous;
    HandOff handOff(executor, std::move(done));
    if constexpr (std::is_void_v<R>) {
      if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
        job();
      } else {
        co_await job();
      }
    } else if constexpr (std::is_same_v<std::invoke_result_t<Job&>, Task<R>>) {
      co_return co_await job();
    } else {
      co_return job();
    }
  }

  Executor& executor_;
  SharedFuture<> tail_;
  SharedFuture<> closing_;
};

}  // namespace velmor::async
