/*
 * Runs jobs one at a time against a virtual clock that advance() moves. Jobs go straight to ready_
 * through post(), or from other threads through the mutex-guarded inbox, which takeInbox() empties
 * into ready_. Timers run only when neither holds work. timers_ and deadlines_ hold the same ids
 * and must change together.
 */
#include <velmor_async/manual_executor.hpp>

#include <velmor_async/async_error.hpp>
#include <velmor_base/checked.hpp>

namespace velmor::async {

ManualExecutor::ManualExecutor() = default;

ManualExecutor::~ManualExecutor() { shutdown(); }

void ManualExecutor::post(Job job) {
  if (isClosed()) return;
  ready_.push_back(capture(std::move(job)));
}

void ManualExecutor::postFromAnyThread(Job job) {
  ScheduledJob scheduled = capture(std::move(job));
  {
    std::lock_guard lock(inboxMutex_);
    if (inboxClosed_) return;  // dropped outside the lock, with `scheduled`
    inbox_.push_back(std::move(scheduled));
  }
  inboxSignal_.notify_one();
}

TimerId ManualExecutor::scheduleAt(TimePoint deadline, Job job) {
  // The 0 stands for no timer, as TimeoutAwaiter reads it.
  if (isClosed()) return 0;
  const TimerId id = nextTimer_++;
  timers_.emplace(TimerKey{deadline, id}, capture(std::move(job)));
  deadlines_.emplace(id, deadline);
  return id;
}

bool ManualExecutor::cancelTimer(TimerId id) noexcept {
  const auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return false;
  const auto node = timers_.extract(TimerKey{found->second, id});
  deadlines_.erase(found);
  return !node.empty();
}

bool ManualExecutor::takeInbox() {
  std::deque<ScheduledJob> arrived;
  {
    std::lock_guard lock(inboxMutex_);
    arrived.swap(inbox_);
  }
  if (arrived.empty()) return false;
  for (ScheduledJob& job : arrived) ready_.push_back(std::move(job));
  return true;
}

bool ManualExecutor::runDueTimer() {
  if (timers_.empty() || timers_.begin()->first.first > now_) return false;
  // Leaves both maps before it runs, so the job may schedule or cancel timers; cancelling its own
  // id returns false.
  auto node = timers_.extract(timers_.begin());
  deadlines_.erase(node.key().second);
  runScheduled(node.mapped());
  return true;
}

bool ManualExecutor::runOne() {
  if (ready_.empty()) takeInbox();
  if (!ready_.empty()) {
    ScheduledJob job = std::move(ready_.front());
    ready_.pop_front();
    runScheduled(job);
    return true;
  }
  return runDueTimer();
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t count = 0;
  while (!isClosed() && runOne()) ++count;
  return count;
}

void ManualExecutor::advance(Duration duration) {
  const auto target = checked::add(now_.time_since_epoch().count(), duration.count());
  if (!target) throw AsyncException(AsyncErrorCode::overflow, "Virtual clock overflows");
  const TimePoint end{Duration(*target)};
  // Work that is already due runs at the old time, before the clock moves.
  runUntilIdle();
  while (!timers_.empty() && timers_.begin()->first.first <= end && !isClosed()) {
    // Stops at each deadline in turn: from 0 with timers at 10 and 30, advance(20) runs the first
    // at 10 and ends at 20 with the second still waiting.
    now_ = std::max(now_, timers_.begin()->first.first);
    runUntilIdle();
  }
  // A negative duration leaves the clock where it was.
  now_ = std::max(now_, end);
  runUntilIdle();
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (true) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(inboxMutex_);
    // Waits in real time for a post from another thread; virtual time stands still. The predicate
    // catches a job that arrived before the lock was taken.
    if (!inboxSignal_.wait_until(lock, giveUp, [this] { return !inbox_.empty(); })) return done();
  }
}

// Also runs jobs that the drained jobs post, but no timers.
void ManualExecutor::drainReadyJobs() noexcept {
  while (true) {
    takeInbox();
    if (ready_.empty()) return;
    ScheduledJob job = std::move(ready_.front());
    ready_.pop_front();
    runScheduled(job);
  }
}

void ManualExecutor::discardPending() noexcept {
  std::deque<ScheduledJob> dropped;
  {
    std::lock_guard lock(inboxMutex_);
    // Set under the same lock as the swap, so no job can slip in behind it.
    inboxClosed_ = true;
    dropped.swap(inbox_);
  }
  std::deque<ScheduledJob> ready = std::move(ready_);
  ready_.clear();
  std::map<TimerKey, ScheduledJob> timers = std::move(timers_);
  timers_.clear();
  deadlines_.clear();
  // `dropped`, `ready` and `timers` are destroyed here; their destructors may post (and are refused).
}

}  // namespace velmor::async
