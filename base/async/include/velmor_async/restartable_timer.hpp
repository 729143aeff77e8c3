#pragma once
// A one-shot timer of fixed duration that can be restarted: each `restart` cancels the pending
// run and schedules a new one `duration` from now, so the callback runs once, `duration` after the
// last restart (a debounce). The callback is a plain function run on the executor; it may restart
// the timer. Destroying the timer cancels it; the timer must not outlive its executor.

#include <functional>

#include <velmor_async/executor.hpp>

namespace velmor::async {

class RestartableTimer {
 public:
  RestartableTimer(Executor& executor, Executor::Duration duration, std::function<void()> onFire)
      : executor_(executor), duration_(duration), onFire_(std::move(onFire)) {}
  RestartableTimer(const RestartableTimer&) = delete;
  RestartableTimer& operator=(const RestartableTimer&) = delete;
  ~RestartableTimer() { cancel(); }

  // Starts the timer, or starts it over when it is pending.
  void restart() {
    cancel();
    timer_ = executor_.scheduleAfter(duration_, [this] {
      timer_ = 0;
      onFire_();
    });
  }
  // Stops a pending run; nothing happens when none is pending.
  void cancel() noexcept {
    if (timer_ != 0) executor_.cancelTimer(timer_);
    timer_ = 0;
  }
  [[nodiscard]] bool isPending() const noexcept { return timer_ != 0; }
  [[nodiscard]] Executor::Duration duration() const noexcept { return duration_; }

 private:
  Executor& executor_;
  Executor::Duration duration_;
  std::function<void()> onFire_;
  TimerId timer_ = 0;
};

}  // namespace velmor::async
