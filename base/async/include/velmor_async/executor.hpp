#pragma once
// The loop that runs a thread's tasks: posted jobs, timers and the current time.
//
// One executor serves one thread (the thread that built it), on which every task, timer callback
// and posted job runs. Only `postFromAnyThread` may be called from other threads. The executor
// built last on a thread is that thread's `current()` one; tasks started on the thread register
// their frames with it, so that shutdown can destroy the ones still suspended.
//
// Shutdown, in this order (also run by the destructor of each concrete executor):
//   1. drain: run the jobs that are ready now (and those they post) until none is left; timers
//      that are not due are not waited for;
//   2. close: drop every queued job and timer; jobs posted afterwards are dropped, and completing
//      a future no longer resumes anyone;
//   3. destroy the frames of tasks still suspended, newest first, so a task is destroyed before
//      the task that started it; each await in such a frame unregisters itself, nothing leaks;
//   4. stop the workers bound to this executor: each runs its queued jobs and is joined; their
//      replies are dropped.
//
// Jobs run in the task-local context that was current when they were posted; a job that throws
// hands its failure to the uncaught-error handler.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <vector>

#include <velmor_async/context.hpp>

namespace velmor::async {

class Worker;
class Executor;

namespace detail {

class FrameList;

// Intrusive link of one coroutine frame into its executor's registry.
struct FrameNode {
  FrameNode* prev = nullptr;
  FrameNode* next = nullptr;
  FrameList* list = nullptr;
  std::coroutine_handle<> frame;

  void unlink() noexcept;
};

class FrameList {
 public:
  void pushBack(FrameNode& node, std::coroutine_handle<> frame) noexcept;
  [[nodiscard]] FrameNode* newest() const noexcept { return tail_; }
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend struct FrameNode;
  FrameNode* head_ = nullptr;
  FrameNode* tail_ = nullptr;
};

// Registers a new frame with the thread's current executor, if there is one.
void registerFrame(FrameNode& node, std::coroutine_handle<> frame) noexcept;

// False once the current executor has closed (shutdown step 2): nothing may be resumed then.
[[nodiscard]] bool resumptionAllowed() noexcept;

}  // namespace detail

// Identifies a scheduled timer; 0 is never a timer.
using TimerId = std::uint64_t;

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<Clock, Duration>;
  using Job = std::move_only_function<void()>;

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  // The executor that runs this thread's tasks, or null.
  [[nodiscard]] static Executor* current() noexcept;

  // Runs `job` after every job posted before it. Executor thread only.
  virtual void post(Job job) = 0;
  // Same as `post`, from any thread.
  virtual void postFromAnyThread(Job job) = 0;

  // Runs `job` once, at the first turn at or after `deadline`. Timers with equal deadlines run in
  // the order they were scheduled.
  virtual TimerId scheduleAt(TimePoint deadline, Job job) = 0;
  // `scheduleAt(now() + delay)`; a negative delay counts as zero; a deadline beyond the clock's
  // range throws AsyncException(overflow).
  TimerId scheduleAfter(Duration delay, Job job);
  // Cancels a timer that has not run; false when it already ran, was cancelled, or never existed.
  virtual bool cancelTimer(TimerId id) noexcept = 0;

  [[nodiscard]] virtual TimePoint now() const noexcept = 0;

  // See the top of this header. Idempotent. Call it from outside any task (the owner at
  // teardown): a task that shut its own executor down would destroy its own frame.
  void shutdown() noexcept;
  [[nodiscard]] bool isClosed() const noexcept { return phase_.load() == Phase::closed; }

 protected:
  Executor();

  // A job together with the context it was posted in.
  struct ScheduledJob {
    Job run;
    detail::ContextSlot context;
  };
  [[nodiscard]] static ScheduledJob capture(Job job) {
    return ScheduledJob{std::move(job), detail::ContextSlot{detail::currentSlot()->head}};
  }
  static void runScheduled(ScheduledJob& job) noexcept;

  // Shutdown step 1: runs ready jobs until none is left.
  virtual void drainReadyJobs() noexcept = 0;
  // Shutdown step 2: drops queued jobs and timers, and refuses new ones from now on.
  virtual void discardPending() noexcept = 0;

 private:
  friend class Worker;
  friend void detail::registerFrame(detail::FrameNode&, std::coroutine_handle<>) noexcept;
  enum class Phase : std::uint8_t { running, draining, closed };

  void attach(Worker& worker);
  void detach(Worker& worker) noexcept;

  std::atomic<Phase> phase_{Phase::running};
  detail::FrameList frames_;
  std::vector<Worker*> workers_;
  Executor* previous_;
};

}  // namespace velmor::async
