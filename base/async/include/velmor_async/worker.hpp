#pragma once
// A background context: a named thread with an inbox of jobs, run one at a time in order.
//
// `co_await worker.call(fn)` sends `fn` to the worker, which runs it on its thread; its value (or
// failure, rethrown) comes back as a message to the executor, and the awaiting task resumes
// there, on the executor's thread. The job is sent when `call` is made, awaited or not. The worker
// and the executor share no mutable state beyond these messages: `fn` must own what it uses.
//
// The OS thread name is cut to Linux's 15 characters; `name()` keeps the full one. Stopping (or
// destroying) a worker runs the jobs already in its inbox, then joins the thread; later calls
// fail with AsyncException(closed). The executor's shutdown stops the workers bound to it.
// Build, call and stop a worker on its executor's thread.

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <velmor_async/async_error.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/uncaught_error.hpp>

namespace velmor::async {

namespace detail {

// One call's exchange: written by the worker thread, then read on the executor thread after the
// reply message arrives (the executor's queue orders the two).
template <class R>
struct WorkerCallState {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
  std::coroutine_handle<> waiting;  // executor thread only
  bool delivered = false;           // executor thread only
  bool abandoned = false;           // executor thread only

  void deliver() noexcept {
    delivered = true;
    if (waiting) {
      std::exchange(waiting, {}).resume();
    } else if (abandoned && error) {
      reportUncaughtError(error);
    }
  }
};

}  // namespace detail

template <class R>
class [[nodiscard]] WorkerCall {
 public:
  explicit WorkerCall(std::shared_ptr<detail::WorkerCallState<R>> state) noexcept : state_(std::move(state)) {}
  WorkerCall(WorkerCall&&) noexcept = default;
  WorkerCall& operator=(WorkerCall&&) = delete;
  ~WorkerCall() {
    if (!state_) return;
    state_->waiting = {};
    state_->abandoned = true;
    if (state_->delivered && state_->error && !taken_) reportUncaughtError(state_->error);
  }

  bool await_ready() const noexcept { return state_->delivered; }
  void await_suspend(std::coroutine_handle<> waiting) noexcept { state_->waiting = waiting; }
  R await_resume() {
    taken_ = true;
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*state_->value);
  }

 private:
  std::shared_ptr<detail::WorkerCallState<R>> state_;
  bool taken_ = false;
};

class Worker {
 public:
  Worker(Executor& executor, std::string name);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  template <class F>
  WorkerCall<std::invoke_result_t<F&>> call(F fn);

  // Runs the queued jobs, joins the thread and refuses later calls. Idempotent.
  void stop() noexcept;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  friend class Executor;
  using Job = std::move_only_function<void()>;

  bool enqueue(Job job);
  void runInbox();
  void release() noexcept;  // by the executor's shutdown

  Executor* executor_;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> inbox_;
  bool stopping_ = false;
  std::thread thread_;
};

template <class F>
WorkerCall<std::invoke_result_t<F&>> Worker::call(F fn) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::WorkerCallState<R>>();
  Executor* executor = executor_;
  const bool accepted = executor != nullptr && enqueue([state, executor, fn = std::move(fn)]() mutable {
                          try {
                            if constexpr (std::is_void_v<R>) {
                              fn();
                            } else {
                              state->value.emplace(fn());
                            }
                          } catch (...) {
                            state->error = std::current_exception();
                          }
                          executor->postFromAnyThread([state] { state->deliver(); });
                        });
  if (!accepted) {
    state->error = std::make_exception_ptr(AsyncException(AsyncErrorCode::closed, "Worker " + name_ + " is stopped"));
    state->delivered = true;
  }
  return WorkerCall<R>(std::move(state));
}

}  // namespace velmor::async
