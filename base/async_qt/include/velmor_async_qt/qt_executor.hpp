#pragma once
// The application's executor: runs its jobs and timers on the Qt event loop of the thread that
// built it (the UI thread), which must have a QCoreApplication (or QApplication) and run its loop.
//
// Posting queues the job and, when the queue was empty, asks the loop for one queued invocation
// that runs every job queued at that moment, in order; jobs they post run at the next invocation,
// so other events interleave. Timers are precise single-shot QTimers; one that the loop wakes a
// little early is armed again for the rest, so a timer never runs before its deadline.
// `now` is the steady clock. Shutdown as in velmor_async/executor.hpp; the destructor runs it.

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <velmor_async/executor.hpp>

class QObject;
class QTimer;

namespace velmor::async_qt {

class QtExecutor final : public async::Executor {
 public:
  QtExecutor();
  ~QtExecutor() override;

  void post(Job job) override;
  void postFromAnyThread(Job job) override;
  async::TimerId scheduleAt(TimePoint deadline, Job job) override;
  bool cancelTimer(async::TimerId id) noexcept override;
  [[nodiscard]] TimePoint now() const noexcept override;

 protected:
  void drainReadyJobs() noexcept override;
  void discardPending() noexcept override;

 private:
  struct PendingTimer {
    QTimer* timer;
    TimePoint deadline;
    ScheduledJob job;
  };

  void enqueue(Job job);
  void runQueued() noexcept;
  void arm(QTimer& timer, TimePoint deadline) const;
  void fire(async::TimerId id);

  std::unique_ptr<QObject> receiver_;
  std::mutex mutex_;
  std::deque<ScheduledJob> queue_;
  bool invocationPending_ = false;
  bool closed_ = false;
  std::unordered_map<async::TimerId, PendingTimer> timers_;
  async::TimerId nextTimer_ = 1;
};

}  // namespace velmor::async_qt
