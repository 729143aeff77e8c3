/*
 * Tracks the executor current on this thread, lists the live coroutine frames, and winds
 * everything down at shutdown. A task's promise registers its frame as it is created. Shutdown
 * then runs the ready jobs, closes, and destroys the frames still listed.
 */
#include <velmor_async/executor.hpp>

#include <algorithm>

#include <velmor_async/async_error.hpp>
#include <velmor_async/uncaught_error.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_base/checked.hpp>

namespace velmor::async {
namespace {

Executor*& currentExecutor() noexcept {
  thread_local Executor* current = nullptr;
  return current;
}

}  // namespace

namespace detail {

void FrameList::pushBack(FrameNode& node, std::coroutine_handle<> frame) noexcept {
  node.frame = frame;
  node.list = this;
  node.prev = tail_;
  node.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
}

void FrameNode::unlink() noexcept {
  if (list == nullptr) return;
  (prev != nullptr ? prev->next : list->head_) = next;
  (next != nullptr ? next->prev : list->tail_) = prev;
  prev = next = nullptr;
  list = nullptr;
}

// Without a current executor the frame stays unlisted, so no shutdown destroys it.
void registerFrame(FrameNode& node, std::coroutine_handle<> frame) noexcept {
  if (Executor* executor = currentExecutor(); executor != nullptr) {
    executor->frames_.pushBack(node, frame);
  }
}

bool resumptionAllowed() noexcept {
  const Executor* executor = currentExecutor();
  return executor == nullptr || !executor->isClosed();
}

}  // namespace detail

Executor::Executor() : previous_(std::exchange(currentExecutor(), this)) {}

Executor::~Executor() {
  // Executors nest on a thread, so destroy them in reverse order of construction.
  if (currentExecutor() == this) currentExecutor() = previous_;
}

Executor* Executor::current() noexcept { return currentExecutor(); }

TimerId Executor::scheduleAfter(Duration delay, Job job) {
  // A negative delay counts as zero, and a sum past the clock's range throws instead of wrapping
  // to an early deadline.
  const auto count = checked::add(now().time_since_epoch().count(), std::max(delay.count(), Duration::rep{0}));
  if (!count) throw AsyncException(AsyncErrorCode::overflow, "Timer deadline overflows the clock");
  return scheduleAt(TimePoint(Duration(*count)), std::move(job));
}

void Executor::runScheduled(ScheduledJob& job) noexcept {
  detail::SlotGuard guard(&job.context);
  try {
    job.run();
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

void Executor::shutdown() noexcept {
  Phase expected = Phase::running;
  // Only the first call passes this exchange; a repeated or nested shutdown returns at once.
  if (!phase_.compare_exchange_strong(expected, Phase::draining)) return;
  drainReadyJobs();
  phase_ = Phase::closed;
  discardPending();
  while (detail::FrameNode* node = frames_.newest()) {
    // The handle is copied out because destroy() ends the node's storage. The newest node is read
    // afresh each round, since one frame's destructors may end other frames.
    const std::coroutine_handle<> frame = node->frame;
    node->unlink();
    frame.destroy();
  }
  discardPending();
  // Loops over a copy, so a change to workers_ during release() cannot invalidate the iteration.
  for (Worker* worker : std::vector<Worker*>(workers_)) worker->release();
  workers_.clear();
  discardPending();
}

void Executor::attach(Worker& worker) { workers_.push_back(&worker); }

void Executor::detach(Worker& worker) noexcept { std::erase(workers_, &worker); }

}  // namespace velmor::async
