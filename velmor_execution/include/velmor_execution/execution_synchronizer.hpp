#pragma once
// ExecutionSynchronizer: brings one runtime session to the latest execution input it was given.
//
// Each submission is compiled against the plan the runtime last acknowledged and sent whole
// ("load") or as the difference ("applyPatch"); the acknowledged revision is checked. At most one
// submission is on its way and at most one waits: a newer input replaces the waiting one, which
// finishes superseded. The first submission, the first after a failure, after an invalidation and
// for another timeline (another kernel object) send the whole plan; all others send patches.
//
// Revisions are signed 64-bit: 1 for the first plan, then the acknowledged revision plus one. The
// revision after the largest one fails the submission ("Execution revision exhausted").
//
// Single executor thread; stale work is told apart by the generation counter, never by locks.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_execution/execution_compiler.hpp>
#include <velmor_native_bridge/session/runtime_session.hpp>

namespace velmor::execution {

enum class ExecutionSyncStatus : std::uint8_t { idle, applying, synchronized, failed, disposed };
[[nodiscard]] std::string_view name(ExecutionSyncStatus status) noexcept;
// "ExecutionSyncStatus.<name>".
[[nodiscard]] std::string toString(ExecutionSyncStatus status);

struct ExecutionSyncState {
  ExecutionSyncStatus status = ExecutionSyncStatus::idle;
  timeline::TimelineVersionRef requestedVersion{};
  timeline::TimelineVersionRef appliedVersion{};
  std::optional<std::int64_t> revision{};
  std::exception_ptr error{};
};

enum class ExecutionSyncDisposition : std::uint8_t { applied, superseded };
// "ExecutionSyncDisposition.<name>".
[[nodiscard]] std::string toString(ExecutionSyncDisposition disposition);

struct ExecutionSyncResult {
  ExecutionSyncDisposition disposition = ExecutionSyncDisposition::superseded;
  std::optional<std::int64_t> revision{};
  // Superseded without a revision.
  [[nodiscard]] static const ExecutionSyncResult& superseded() noexcept;
  friend bool operator==(const ExecutionSyncResult&, const ExecutionSyncResult&) = default;
};

class ExecutionSynchronizer;
namespace detail {
// The submission entry point; the editor binding is its only caller outside tests.
[[nodiscard]] async::SharedFuture<ExecutionSyncResult> enqueue(ExecutionSynchronizer& synchronizer,
                                                               ExecutionInput input);
}  // namespace detail

class ExecutionSynchronizer {
 public:
  // `executor` runs the drain loop; it and `runtime` must outlive the synchronizer.
  ExecutionSynchronizer(async::Executor& executor, native_bridge::RuntimeSession& runtime);
  ExecutionSynchronizer(const ExecutionSynchronizer&) = delete;
  ExecutionSynchronizer& operator=(const ExecutionSynchronizer&) = delete;

  // Drops the target and the waiting submission, cancels the runtime's pending step, emits idle.
  void invalidate();
  // Every call gives the first call's future.
  async::SharedFuture<> dispose();

  [[nodiscard]] const std::optional<CompiledExecution>& applied() const noexcept { return applied_; }
  [[nodiscard]] const ExecutionSyncState& state() const noexcept { return state_; }
  [[nodiscard]] async::Stream<ExecutionSyncState> states() const { return states_.stream(); }
  // Raised synchronously by every invalidation.
  [[nodiscard]] async::Stream<std::monostate> invalidations() const { return invalidations_.stream(); }
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }

 private:
  friend async::SharedFuture<ExecutionSyncResult> detail::enqueue(ExecutionSynchronizer&, ExecutionInput);
  struct Submission {
    ExecutionInput input;
    async::Completer<ExecutionSyncResult> completer;
  };

  async::SharedFuture<ExecutionSyncResult> enqueue(ExecutionInput input);
  void startWorker();
  async::Task<void> drain();
  async::Task<void> prepare();
  async::Task<std::int64_t> submit(const CompiledExecution& next, bool whole);
  void invalidatePendingWork();
  void emit(ExecutionSyncStatus status, std::exception_ptr error = nullptr);
  async::Task<void> disposeSteps(async::Completer<> done);

  async::Executor& executor_;
  native_bridge::RuntimeSession& runtime_;
  ExecutionSyncState state_{};
  async::StreamController<ExecutionSyncState> states_{async::StreamMode::broadcast};
  std::optional<CompiledExecution> applied_;
  std::optional<ExecutionInput> target_;
  std::optional<Submission> pending_;
  std::optional<async::Completer<>> worker_;
  std::optional<async::SharedFuture<>> workerDone_;
  bool requiresLoad_ = true;
  bool disposed_ = false;
  async::SharedFuture<> disposal_;
  async::StreamController<std::monostate> invalidations_{async::StreamMode::broadcast};
  std::int64_t generation_ = 0;
};

}  // namespace velmor::execution
