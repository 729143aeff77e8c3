/*
 * Runs jobs and timers on the thread of `receiver_`, the object that queued invocations and timer
 * signals are addressed to. Jobs from any thread enter `queue_` under the mutex, and
 * `invocationPending_` keeps the event loop from getting more than one request per batch.
 * `timers_` is used without the lock, so scheduling and cancelling belong on the executor's
 * thread.
 */
#include <velmor_async_qt/qt_executor.hpp>

#include <algorithm>
#include <chrono>
#include <climits>

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace velmor::async_qt {

QtExecutor::QtExecutor() : receiver_(std::make_unique<QObject>()) {}

// Virtual calls reach this class's overrides, and its members exist, only until this destructor is
// done, so shutdown cannot be left to the base class.
QtExecutor::~QtExecutor() { shutdown(); }

void QtExecutor::post(Job job) { enqueue(std::move(job)); }

void QtExecutor::postFromAnyThread(Job job) { enqueue(std::move(job)); }

void QtExecutor::enqueue(Job job) {
  // Declared before the lock so that a refused job is destroyed after unlocking; its destructor
  // may post, which locks `mutex_` again.
  ScheduledJob scheduled = capture(std::move(job));
  bool invoke = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `scheduled` is dropped outside the lock
    queue_.push_back(std::move(scheduled));
    invoke = !std::exchange(invocationPending_, true);
  }
  if (invoke) {
    QMetaObject::invokeMethod(receiver_.get(), [this] { runQueued(); }, Qt::QueuedConnection);
  }
}

void QtExecutor::runQueued() noexcept {
  std::deque<ScheduledJob> batch;
  {
    std::lock_guard lock(mutex_);
    // With A and B queued and A posting C, this batch runs A and B. C finds the flag cleared and
    // asks for another invocation.
    batch.swap(queue_);
    invocationPending_ = false;
  }
  for (ScheduledJob& job : batch) {
    // A job may have shut the executor down; the rest of the batch is then dropped.
    if (isClosed()) return;
    runScheduled(job);
  }
}

async::TimerId QtExecutor::scheduleAt(TimePoint deadline, Job job) {
  // 0 is no valid id, since `nextTimer_` starts at 1.
  if (isClosed()) return 0;
  const async::TimerId id = nextTimer_++;
  auto* timer = new QTimer(receiver_.get());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, receiver_.get(), [this, id] { fire(id); });
  timers_.emplace(id, PendingTimer{timer, deadline, capture(std::move(job))});
  arm(*timer, deadline);
  return id;
}

void QtExecutor::arm(QTimer& timer, TimePoint deadline) const {
  // Rounded up so as not to wake early: 1.2 ms left becomes 2 ms. A past deadline gives 0, and one
  // beyond INT_MAX ms wakes early and is armed again by fire.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 0, INT_MAX);
  timer.start(std::chrono::milliseconds(ms));
}

void QtExecutor::fire(async::TimerId id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  if (now() < found->second.deadline) {
    arm(*found->second.timer, found->second.deadline);
    return;
  }
  // The entry leaves the map before the job runs, so the job may schedule or cancel timers freely;
  // cancelling its own id returns false.
  PendingTimer due = std::move(found->second);
  timers_.erase(found);
  due.timer->deleteLater();  // it is emitting right now
  runScheduled(due.job);
}

bool QtExecutor::cancelTimer(async::TimerId id) noexcept {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return false;
  delete found->second.timer;
  timers_.erase(found);
  return true;
}

QtExecutor::TimePoint QtExecutor::now() const noexcept { return std::chrono::time_point_cast<Duration>(Clock::now()); }

void QtExecutor::drainReadyJobs() noexcept {
  while (true) {
    std::deque<ScheduledJob> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    if (batch.empty()) return;
    for (ScheduledJob& job : batch) runScheduled(job);
  }
}

void QtExecutor::discardPending() noexcept {
  std::deque<ScheduledJob> dropped;
  {
    std::lock_guard lock(mutex_);
    // Closing and emptying happen under one lock, so no job can slip in between.
    closed_ = true;
    dropped.swap(queue_);
  }
  // Moved out first, so that a job whose destructor cancels a timer finds an empty map and not one
  // being torn down.
  std::unordered_map<async::TimerId, PendingTimer> timers = std::move(timers_);
  timers_.clear();
  for (auto& [id, pending] : timers) delete pending.timer;
  // `dropped` and the timers' jobs are destroyed here; what they post is refused.
}

}  // namespace velmor::async_qt
