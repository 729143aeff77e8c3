#pragma once
// `co_await delay(executor, d)`: resumes the task on the executor once `d` has passed (at the next
// turn for zero or negative `d`, which makes it the way to yield on purpose). A task destroyed
// while it waits cancels its timer.

#include <velmor_async/executor.hpp>

namespace velmor::async {

class [[nodiscard]] Delay {
 public:
  Delay(Executor& executor, Executor::Duration duration) noexcept : executor_(executor), duration_(duration) {}
  Delay(Delay&& other) noexcept : executor_(other.executor_), duration_(other.duration_) {}
  Delay& operator=(Delay&&) = delete;
  ~Delay() {
    if (timer_ != 0 && !fired_) executor_.cancelTimer(timer_);
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    timer_ = executor_.scheduleAfter(duration_, [this, waiting] {
      fired_ = true;
      waiting.resume();
    });
  }
  void await_resume() const noexcept {}

 private:
  Executor& executor_;
  Executor::Duration duration_;
  TimerId timer_ = 0;
  bool fired_ = false;
};

[[nodiscard]] inline Delay delay(Executor& executor, Executor::Duration duration) noexcept {
  return Delay(executor, duration);
}

}  // namespace velmor::async
