#pragma once
// EditorExecution: keeps the render plan of one runtime session in step with the sequence an
// editor session shows.
//
// On each change notification that the host does not hold back, the binding takes the session's
// state synchronously (kernel version, settings, canvas, payload documents), waits for the host's
// media preparation of that version, builds the execution input and hands it to its own
// synchronizer. The same (sequence, session version) is never compiled twice while its result is
// kept; a failure or a media invalidation clears it. Per acknowledged revision it keeps the
// diagnostic context of the edit behind it (the 16 latest), so a later runtime failure can be tied
// back to that edit.
//
// Single executor thread; overlapping runs are told apart by the generation counter alone: a run
// that is no longer current never overwrites the newer run's state and finishes superseded.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_execution/execution_synchronizer.hpp>

namespace velmor::execution {

// The host's side of a binding; plain functions, owned by the caller.
struct EditorExecutionHost {
  // While true, change notifications start nothing (the host calls `synchronize` when ready).
  std::function<bool()> isHeld;
  // The sequence to show, or none.
  std::function<std::optional<timeline::SequenceId>()> currentSequence;
  // The session's media preparation of one version.
  std::function<async::SharedFuture<EditorExecutionMedia>(const timeline::SequenceId&,
                                                          const timeline::TimelineVersionRef&)>
      prepareMedia;
  // Called once, at the end of disposal.
  std::function<void()> detach;
};

class EditorExecution {
 public:
  static constexpr std::size_t kRevisionContexts = 16;

  // The session, the runtime and the executor must outlive the binding. Registers the change
  // listener and schedules one synchronisation after the current task (skipped when one has
  // already started or media was invalidated by then).
  EditorExecution(async::Executor& executor, ExecutionEditorSession& session, native_bridge::RuntimeSession& runtime,
                  native_bridge::RenderToneMapping toneMapping, EditorExecutionHost host);
  EditorExecution(const EditorExecution&) = delete;
  EditorExecution& operator=(const EditorExecution&) = delete;
  ~EditorExecution();

  // After disposal: failed at once with ExecutionStateError "Execution is disposed".
  async::SharedFuture<ExecutionSyncResult> synchronize();
  // Forgets what depends on media preparation and drops queued work; nothing after disposal.
  void invalidateMedia();
  // Every call gives the first call's future.
  async::SharedFuture<> dispose();

  [[nodiscard]] const std::optional<CompiledExecution>& applied() const noexcept { return synchronizer_.applied(); }
  [[nodiscard]] const ExecutionSyncState& state() const noexcept { return state_; }
  [[nodiscard]] async::Stream<ExecutionSyncState> states() const { return states_.stream(); }
  // The latest run's context while applying or failed, else the stored one of the state's revision.
  [[nodiscard]] project::Json diagnosticContext() const;
  // The context stored for that revision, or the empty object.
  [[nodiscard]] project::Json diagnosticContextForRevision(std::int64_t revision) const;
  [[nodiscard]] const ExecutionSynchronizer& synchronizer() const noexcept { return synchronizer_; }

 private:
  struct Snapshot {
    timeline::SequenceId sequence;
    timeline::TimelineVersionRef version;
    project::Json settings;
    ProjectCanvas canvas;
    std::vector<project::PayloadDocument> payloads;
    std::exception_ptr failure;  // taking the snapshot failed
  };

  void changed();
  async::SharedFuture<ExecutionSyncResult> synchronizeSequence(const std::optional<timeline::SequenceId>& sequence,
                                                               const project::Json& context);
  async::Task<void> run(std::int64_t generation, Snapshot snapshot, project::Json context, std::uint64_t resultId,
                        async::Completer<ExecutionSyncResult> result);
  void remember(std::int64_t revision, const project::Json& context);
  void publish(ExecutionSyncState state);
  async::Task<void> disposeSteps(async::Completer<> done);

  async::Executor& executor_;
  ExecutionEditorSession& session_;
  ExecutionSynchronizer synchronizer_;
  native_bridge::RenderToneMapping toneMapping_;
  EditorExecutionHost host_;
  ExecutionSessionListener listener_;
  ExecutionSyncState state_{};
  async::StreamController<ExecutionSyncState> states_{async::StreamMode::broadcast};
  // Insertion order, oldest first.
  std::vector<std::pair<std::int64_t, project::Json>> revisionContexts_;
  project::Json currentContext_ = project::Json::object();
  std::optional<async::SharedFuture<ExecutionSyncResult>> inFlight_;
  std::map<std::uint64_t, async::SharedFuture<ExecutionSyncResult>> pendingResults_;
  std::uint64_t nextResultId_ = 0;
  std::optional<std::pair<std::string, std::string>> lastRequest_;
  std::int64_t generation_ = 0;
  bool disposed_ = false;
  async::SharedFuture<> disposal_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::execution
