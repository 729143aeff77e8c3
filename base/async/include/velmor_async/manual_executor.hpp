#pragma once
// An executor driven by hand, with a virtual clock, for tests: nothing runs until the test says
// so, and time moves only through `advance`, so a 400 ms debounce is checked without waiting.
//
// Jobs posted from other threads (worker replies) land in an inbox that every run takes in.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <velmor_async/executor.hpp>

namespace velmor::async {

class ManualExecutor final : public Executor {
 public:
  ManualExecutor();
  ~ManualExecutor() override;

  void post(Job job) override;
  void postFromAnyThread(Job job) override;
  TimerId scheduleAt(TimePoint deadline, Job job) override;
  bool cancelTimer(TimerId id) noexcept override;
  [[nodiscard]] TimePoint now() const noexcept override { return now_; }

  // Runs ready jobs, inbox jobs and due timers until none is left; the clock stands still.
  // Gives the number of jobs run.
  std::size_t runUntilIdle();
  // Moves the clock forward by `duration`, stopping at each timer's deadline on the way to run
  // it (and everything it makes ready) at exactly that time. Throws AsyncException(overflow)
  // past the clock's range.
  void advance(Duration duration);
  // Runs like `runUntilIdle`, and while `done` is false waits (really) for jobs from other
  // threads, at most `limit` in all. False when `limit` passed first.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

  [[nodiscard]] std::size_t pendingTimers() const noexcept { return timers_.size(); }

 protected:
  void drainReadyJobs() noexcept override;
  void discardPending() noexcept override;

 private:
  bool runOne();
  bool takeInbox();
  bool runDueTimer();

  using TimerKey = std::pair<TimePoint, TimerId>;
  TimePoint now_{};
  std::deque<ScheduledJob> ready_;
  std::map<TimerKey, ScheduledJob> timers_;
  std::unordered_map<TimerId, TimePoint> deadlines_;
  TimerId nextTimer_ = 1;

  std::mutex inboxMutex_;
  std::condition_variable inboxSignal_;
  std::deque<ScheduledJob> inbox_;
  bool inboxClosed_ = false;
};

}  // namespace velmor::async
