/*
 * Runs proxy jobs in the background, one thread per accepted task, with a limit on how many
 * transcode at once. run_proxy_task_queue puts an ID in the queue, records the task in the
 * registry and starts a worker, which waits for its turn, runs the job and stores the outcome.
 * Callers poll snapshots or cancel by ID. Three locks guard the queue, the task registry and the
 * process-wide worker census; the queue lock is released before the registry is locked, and that
 * order must be kept to avoid a deadlock.
 */
#include <list>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "../detail/service_failure.hpp"
#include <velmor_media/proxies.hpp>

namespace velmor::media {
namespace {

using detail::fail;
using Kind = MediaServiceErrorKind;
using windows_media_foundation::cancel_transcode;
using windows_media_foundation::is_transcode_cancelled;
using windows_media_foundation::transcode_progress;

// A snapshot's failure is the entry's error kind under the reply's enumeration: both keep one order.
static_assert(static_cast<int>(MediaTaskFailure::invalidArgument) == static_cast<int>(Kind::invalidArgument) &&
              static_cast<int>(MediaTaskFailure::resourceExhausted) == static_cast<int>(Kind::resourceExhausted) &&
              static_cast<int>(MediaTaskFailure::failed) == static_cast<int>(Kind::failed));

// Returned when a queue or registry lock cannot be had.
MediaServiceError registry_unavailable() {
  return MediaServiceError{.message = "media task registry is unavailable",
                           .detail = std::nullopt,
                           .retryable = true,
                           .kind = Kind::unavailable};
}

// The failure field carries meaning only when the state is failed; other states fill it with a
// placeholder kind.
struct TaskOutcome {
  MediaTaskState state = MediaTaskState::failed;
  MediaServiceErrorKind failure = MediaServiceErrorKind::failed;
};

// Every proxy worker of the process, so the engine's shutdown can cancel and join them. Finished
// workers are joined when the next one starts. Never destroyed: a worker may still be ending
// while the process exits.
struct WorkerRecord {
  std::string name;
  // Cancelling goes through this copy and through the registry's, while the worker polls its own,
  // so copies of a job must share their state.
  TranscodeJob job;
  std::thread thread;
  // Set by the worker as its last step under the census mutex. reap joins only records with this
  // flag.
  bool done = false;
};

struct ProxyWorkerCensus {
  std::mutex mutex;
  std::condition_variable idle;
  std::list<WorkerRecord> workers;
  // Counts started threads that have not finished, including those still waiting in the queue. It
  // is separate from the queue's own running count.
  std::size_t running = 0;
  bool stopping = false;

  static ProxyWorkerCensus& instance() {
    static auto* census = new ProxyWorkerCensus;
    return *census;
  }

  // With `mutex` held.
  void reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      // Joining with the mutex held cannot deadlock: a worker sets done under that mutex and does
      // not need it again, so just the end of the thread is awaited.
      if (it->thread.joinable()) it->thread.join();
      it = workers.erase(it);
    }
  }
};

// Undoes the queueing of a task that never got a worker. Left at the front, its ID would block the
// tasks behind it, so waiters are woken to look again.
void withdraw_pending(ProxyQueue& queue, const std::string& id) {
  auto state = queue.state.lock();
  if (!state) return;
  std::erase(state->operator*().pending, id);
  state->unlock();
  queue.changed.notify_all();
}

// Records a state change, and on a final state also retires the task. An ID no longer in the
// registry is ignored.
void set_media_task_state(MediaTaskRegistry& registry, const std::string& id, TaskOutcome outcome) {
  auto tasks = registry.lock();
  if (!tasks) return;
  auto& value = **tasks;
  auto found = value.tasks.find(id);
  if (found == value.tasks.end()) return;
  auto& entry = found->second;
  entry.state = outcome.state;
  entry.failure = outcome.failure;
  if (outcome.state == MediaTaskState::completed) {
    entry.progress = 1.0;
  } else {
    // Stores the progress reached so far; for a failed or cancelled task this is the value later
    // snapshots report.
    entry.progress = transcode_progress(entry.job);
  }
  if (outcome.state == MediaTaskState::queued || outcome.state == MediaTaskState::running) return;
  value.finished.push_back(id);
  // Ended tasks are kept up to a limit and the oldest are dropped first. After that a snapshot
  // finds nothing and a cancel reports an unknown ID. The entry reference must not be used past
  // this point.
  while (value.finished.size() > kFinishedMediaTaskLimit) {
    value.tasks.erase(value.finished.front());
    value.finished.pop_front();
  }
}

void release_proxy_slot(ProxyQueue& queue) {
  auto state = queue.state.lock();
  if (!state) return;
  auto& running = (*state)->running;
  // The test keeps an unsigned count from wrapping below zero.
  if (running > 0) --running;
  state->unlock();
  queue.changed.notify_all();
}

// Waits for this task's turn; false when the task ended meanwhile (its state is set).
bool take_run_slot(const ProxyContext& context, const std::string& id, const TranscodeJob& job) {
  auto& queue = *context.proxy_queue;
  auto state = queue.state.lock();
  if (!state) {
    set_media_task_state(*context.task_registry, id, {MediaTaskState::failed, Kind::unavailable});
    return false;
  }
  for (;;) {
    auto& value = **state;
    // Checked before the turn on each pass, so a cancelled task leaves the queue without taking a
    // slot. The queue is unlocked before the registry is updated.
    if (is_transcode_cancelled(job)) {
      std::erase(value.pending, id);
      state->unlock();
      queue.changed.notify_all();
      set_media_task_state(*context.task_registry, id, {MediaTaskState::cancelled, Kind::failed});
      return false;
    }
    // Strict first-in, first-out: a slot goes only to the ID at the front. Removing it and
    // counting it as running happen under one lock, so two workers cannot take the same slot.
    if (value.running < kMaximumRunningProxyJobs && !value.pending.empty() && value.pending.front() == id) {
      value.pending.pop_front();
      ++value.running;
      return true;
    }
    // The wait is timed because shutdown_proxy_tasks cancels jobs without notifying this queue; a
    // waiting worker then sees the cancellation after at most about one step.
    queue.changed.wait_for(state->native(), kProxyQueueWaitStep);
    if (state->broken()) {
      state->unlock();
      set_media_task_state(*context.task_registry, id, {MediaTaskState::failed, Kind::unavailable});
      return false;
    }
  }
}

// A cancelled job arrives as an error of kind cancelled and is turned into a state of its own, not
// a failure.
TaskOutcome outcome_of(const MediaResult<MediaRepresentation>& result) {
  if (result) return {MediaTaskState::completed, Kind::failed};
  if (result.error().kind == Kind::cancelled) return {MediaTaskState::cancelled, Kind::failed};
  return {MediaTaskState::failed, result.error().kind};
}

void run_proxy_worker(const ProxyContext& context, const TranscodeRequest& request, const std::string& id,
                      const TranscodeJob& job) {
  // Tells the handler below whether a slot must be given back.
  bool holds_slot = false;
  try {
    if (!take_run_slot(context, id, job)) return;
    holds_slot = true;
    set_media_task_state(*context.task_registry, id, {MediaTaskState::running, Kind::failed});
    const auto outcome = outcome_of(run_proxy_job(context, request, job));
    // Cleared before the release, so an exception from here on cannot release the slot twice. The
    // slot is released before the final state is published.
    holds_slot = false;
    release_proxy_slot(*context.proxy_queue);
    set_media_task_state(*context.task_registry, id, outcome);
  } catch (...) {
    // A fault still frees its slot and ends its task, so the queue keeps moving.
    try {
      if (holds_slot) release_proxy_slot(*context.proxy_queue);
      set_media_task_state(*context.task_registry, id, {MediaTaskState::failed, Kind::failed});
    } catch (...) {}
  }
}

// Starts the worker thread and registers it; the OS keeps the first 15 bytes of its name.
void start_proxy_worker(ProxyContext context, TranscodeRequest request, std::string id, TranscodeJob job) {
  auto& census = ProxyWorkerCensus::instance();
  // Held until the count is raised below. The new thread needs this mutex to finish, so it cannot
  // lower the count before it was raised, nor be reaped while its record is half filled.
  std::lock_guard lock(census.mutex);
  census.reap();
  if (census.stopping) throw std::system_error(std::make_error_code(std::errc::operation_canceled), "engine stopping");
  // The list keeps this reference valid while other records are added or erased; a vector would
  // not.
  auto& record =
      census.workers.emplace_back(WorkerRecord{.name = "velmor-" + id, .job = job, .thread = {}, .done = false});
  try {
    record.thread = std::thread([&census, &record, context = std::move(context), request = std::move(request),
                                 id = std::move(id), job = std::move(job)]() mutable {
      run_proxy_worker(context, request, id, job);
      // Released before the census says so: nothing of the context outlives the worker's end.
      context = ProxyContext{};
      // The worker's copy of the job is dropped before the thread is reported as done.
      job = TranscodeJob{};
      std::lock_guard done(census.mutex);
      record.done = true;
      --census.running;
      census.idle.notify_all();
    });
  } catch (...) {
    // The thread did not start, so its record goes. The lock is still held, which guarantees that
    // the last record is this one.
    census.workers.pop_back();
    throw;
  }
  ++census.running;
  (void)pthread_setname_np(record.thread.native_handle(), record.name.substr(0, 15).c_str());
}

// At exit or unload every worker is stopped and joined, also those that ended unreaped.
[[gnu::destructor]] void stop_proxy_workers() noexcept {
  try {
    (void)shutdown_proxy_tasks();
  } catch (...) {}
}

}  // namespace

// Accepts a task and returns its ID at once. The steps are queue, registry, worker; a failure at a
// later step takes back the earlier ones.
MediaResult<std::string> run_proxy_task_queue(const ProxyContext& context, const TranscodeRequest& request) {
  // Planning here makes a bad request fail at the call. The plan itself is dropped, and the worker
  // plans again when its turn comes.
  if (auto plan = plan_proxy(request, context); !plan) return std::unexpected(std::move(plan.error()));
  // Relaxed order is enough, since only the uniqueness of the number matters.
  const auto number = context.task_counter->fetch_add(1, std::memory_order_relaxed);
  std::string id = fmt::format("windows-proxy-{}", number);
  TranscodeJob job;
  {
    auto queue = context.proxy_queue->state.lock();
    if (!queue) return std::unexpected(registry_unavailable());
    // Waiting and running tasks share one total. With limits of 2 running and 8 waiting, say, the
    // eleventh unfinished task is refused.
    if ((*queue)->pending.size() + (*queue)->running >= kMaximumRunningProxyJobs + kMaximumPendingProxyJobs) {
      return std::unexpected(
          MediaServiceError{.message = "background proxy task queue is full",
                            .detail = fmt::format("maximumConcurrentTasks={};maximumPendingTasks={}",
                                                  kMaximumRunningProxyJobs, kMaximumPendingProxyJobs),
                            .retryable = true,
                            .kind = Kind::resourceExhausted});
    }
    (*queue)->pending.push_back(id);
    queue->unlock();
    context.proxy_queue->changed.notify_all();
  }
  {
    // The entry must exist before the worker starts, because set_media_task_state ignores unknown
    // IDs and would lose the worker's updates.
    auto tasks = context.task_registry->lock();
    if (!tasks) {
      withdraw_pending(*context.proxy_queue, id);
      return std::unexpected(registry_unavailable());
    }
    (*tasks)->tasks.insert_or_assign(id, MediaTaskEntry{.id = id,
                                                        .progress = 0.0,
                                                        .kind = MediaTaskKind::proxy,
                                                        .state = MediaTaskState::queued,
                                                        .failure = Kind::failed,
                                                        .job = job});
  }
  try {
    start_proxy_worker(context, request, id, job);
  } catch (const std::system_error& error) {
    // Covers both a thread the system would not start and an engine that is stopping: the ID
    // leaves the queue and the registry, as if never accepted.
    withdraw_pending(*context.proxy_queue, id);
    if (auto tasks = context.task_registry->lock()) (*tasks)->tasks.erase(id);
    return std::unexpected(MediaServiceError{.message = "cannot start the proxy worker",
                                             .detail = error.code().message(),
                                             .retryable = true,
                                             .kind = Kind::unavailable});
  }
  return id;
}

// An unknown ID gives an empty optional, not an error, unlike cancel_media_task.
MediaResult<std::optional<MediaTaskSnapshot>> media_task_snapshot(const ProxyContext& context, std::string_view id) {
  auto tasks = context.task_registry->lock();
  if (!tasks) return std::unexpected(registry_unavailable());
  auto found = (*tasks)->tasks.find(std::string(id));
  if (found == (*tasks)->tasks.end()) return std::optional<MediaTaskSnapshot>();
  const auto& entry = found->second;
  // Queued and running tasks report live progress from the job; ended ones report the value stored
  // when they ended.
  const bool live = entry.state == MediaTaskState::queued || entry.state == MediaTaskState::running;
  return std::optional(MediaTaskSnapshot{.id = entry.id,
                                         .kind = entry.kind,
                                         .state = entry.state,
                                         .failure = static_cast<MediaTaskFailure>(entry.failure),
                                         .progress = live ? transcode_progress(entry.job) : entry.progress});
}

// Only asks for cancellation; the worker changes the state when it notices, so a snapshot may
// still say running. Cancelling a task that has ended succeeds and does nothing.
MediaResult<void> cancel_media_task(const ProxyContext& context, std::string_view id) {
  {
    auto tasks = context.task_registry->lock();
    if (!tasks) return std::unexpected(registry_unavailable());
    auto found = (*tasks)->tasks.find(std::string(id));
    if (found == (*tasks)->tasks.end()) return fail(Kind::invalidArgument, "unknown media task ID");
    const auto state = found->second.state;
    if (state != MediaTaskState::queued && state != MediaTaskState::running) return {};
    cancel_transcode(found->second.job);
  }
  // Wakes a worker still waiting for its turn, so it need not sleep out its wait step. The
  // registry lock is already released here.
  context.proxy_queue->changed.notify_all();
  return {};
}

// Cancels unfinished workers and waits up to the deadline; true means none was left running.
// Stopping is permanent: start_proxy_worker throws from now on.
bool shutdown_proxy_tasks(std::chrono::milliseconds deadline) {
  auto& census = ProxyWorkerCensus::instance();
  std::unique_lock lock(census.mutex);
  census.stopping = true;
  for (auto& worker : census.workers) {
    if (!worker.done) cancel_transcode(worker.job);
  }
  // The wait releases the mutex, which workers need to report their end.
  const bool idle = census.idle.wait_for(lock, deadline, [&] { return census.running == 0; });
  // Joins finished workers only, so one that outlasts the deadline stays in the list and cannot
  // block this call.
  census.reap();
  return idle;
}

std::vector<std::string> detail::proxy_worker_names() {
  auto& census = ProxyWorkerCensus::instance();
  std::lock_guard lock(census.mutex);
  std::vector<std::string> names;
  // Includes workers that ended but were not yet reaped, with their full names and not the
  // shortened thread names.
  for (const auto& worker : census.workers) names.push_back(worker.name);
  return names;
}

}  // namespace velmor::media
