/*
 * Keeps the preview in step with the editor session: a change or a direct call snapshots the
 * current sequence, and a coroutine then awaits its media, builds the execution input and submits
 * it to the synchronizer. New requests, invalidation and disposal raise a generation counter, by
 * which a resumed coroutine sees that it is stale and, unless it failed, ends as superseded. State
 * changes are stored first and then streamed. Disposal waits for outstanding runs before it closes
 * the stream.
 */
#include <velmor_execution/editor_execution.hpp>

#include <algorithm>
#include <utility>

#include <velmor_execution/execution_error.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>

namespace velmor::execution {

EditorExecution::EditorExecution(async::Executor& executor, ExecutionEditorSession& session,
                                 native_bridge::RuntimeSession& runtime, native_bridge::RenderToneMapping toneMapping,
                                 EditorExecutionHost host)
    : executor_(executor),
      session_(session),
      synchronizer_(executor, runtime),
      toneMapping_(std::move(toneMapping)),
      host_(std::move(host)) {
  listener_ = std::make_shared<const std::function<void()>>([this] { changed(); });
  session_.addListener(listener_);
  // The first synchronization is deferred to the executor. The weak pointer covers destruction
  // before the task runs; a generation other than 0 means a request, invalidation or disposal came
  // first, so no initial run is needed.
  executor_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || generation_ != 0) return;
    changed();
  });
}

EditorExecution::~EditorExecution() {
  // Once disposed_ is set, disposeSteps has removed the listener itself.
  if (!disposed_) session_.removeListener(listener_);
}

// A change that arrives while the host holds synchronization is dropped, not queued; a later
// change or a direct synchronize call has to catch up. The future can be ignored because run
// reports failures itself.
void EditorExecution::changed() {
  if (disposed_ || session_.disposed() || session_.closing()) return;
  if (host_.isHeld && host_.isHeld()) return;
  (void)synchronize();
}

async::SharedFuture<ExecutionSyncResult> EditorExecution::synchronize() {
  if (disposed_) {
    return async::SharedFuture<ExecutionSyncResult>::failed(
        std::make_exception_ptr(ExecutionStateError("Execution is disposed")));
  }
  const std::optional<timeline::SequenceId> sequence =
      host_.currentSequence ? host_.currentSequence() : std::optional<timeline::SequenceId>();
  project::Json context = project::Json::object();
  const project::Json& latest = session_.lastEditContext();
  // The last edit's context is used only if that edit belongs to the current sequence; otherwise
  // diagnostics would point to an edit made elsewhere.
  if (sequence && latest.is_object()) {
    const auto it = latest.find("sequenceId");
    if (it != latest.end() && it->is_string() && it->get_ref<const std::string&>() == sequence->value()) {
      context = latest;
    }
  }
  return native_bridge::withDiagnosticContext(context, [&] { return synchronizeSequence(sequence, context); });
}

async::SharedFuture<ExecutionSyncResult> EditorExecution::synchronizeSequence(
    const std::optional<timeline::SequenceId>& sequence, const project::Json& context) {
  // Completing from a posted task gives the caller its future before the result arrives.
  if (!sequence) {
    invalidateMedia();
    async::Completer<ExecutionSyncResult> later;
    auto result = later.future();
    executor_.post([done = std::move(later)]() mutable { done.complete(ExecutionSyncResult::superseded()); });
    return result;
  }
  std::pair<std::string, std::string> key{sequence->value(), session_.version()};
  // inFlight_ stays set after its run ends, so repeating the same sequence and version returns the
  // finished result too. A failure of the current run clears lastRequest_, and invalidateMedia
  // clears both, which allows the same version to be submitted again.
  if (lastRequest_ == key && inFlight_) return *inFlight_;
  lastRequest_ = std::move(key);
  const std::int64_t generation = ++generation_;
  project::Json runContext = context;
  runContext["sequenceId"] = sequence->value();
  currentContext_ = runContext;

  // Version, settings and payloads are read before the run can suspend, so later edits don't mix
  // into this request. An exception is kept and rethrown in run, where it takes the same path as a
  // media or compile failure.
  Snapshot snapshot{*sequence, nullptr, project::Json::object(), {}, {}, nullptr};
  try {
    snapshot.version = session_.timeline(*sequence).current();
    snapshot.settings = session_.timelineSettings();
    snapshot.canvas = ProjectCanvas::fromSettings(snapshot.settings);
    snapshot.payloads = session_.payloads();
  } catch (...) {
    snapshot.failure = std::current_exception();
  }
  publish(ExecutionSyncState{ExecutionSyncStatus::applying, snapshot.version, state_.appliedVersion, state_.revision,
                             nullptr});

  async::Completer<ExecutionSyncResult> completer;
  auto result = completer.future();
  inFlight_ = result;
  // Registered before run starts, because run erases the entry by this id and disposeSteps awaits
  // those still listed.
  const std::uint64_t id = ++nextResultId_;
  pendingResults_.emplace(id, result);
  run(generation, std::move(snapshot), std::move(runContext), id, std::move(completer)).detach();
  return result;
}

async::Task<void> EditorExecution::run(std::int64_t generation, Snapshot snapshot, project::Json context,
                                       std::uint64_t resultId, async::Completer<ExecutionSyncResult> result) {
  std::exception_ptr failure;
  std::optional<ExecutionSyncResult> outcome;
  try {
    if (snapshot.failure) std::rethrow_exception(snapshot.failure);
    const auto prepared = host_.prepareMedia(snapshot.sequence, snapshot.version);
    const EditorExecutionMedia media = co_await prepared;
    // Things may have moved on while the media was prepared; a stale run submits nothing.
    if (disposed_ || generation_ != generation) {
      outcome = ExecutionSyncResult::superseded();
    } else {
      ExecutionInput input = editorExecutionInput(session_, snapshot.sequence, snapshot.version, media, snapshot.canvas,
                                                  toneMapping_, snapshot.payloads, snapshot.settings);
      const auto submitted = detail::enqueue(synchronizer_, std::move(input));
      const ExecutionSyncResult synced = co_await submitted;
      if (!disposed_) {
        // Remembered even when this run is stale, so that the context can still be found by its
        // revision.
        if (synced.revision) remember(*synced.revision, context);
        const ExecutionSyncState& theirs = synchronizer_.state();
        if (generation_ == generation) {
          publish(ExecutionSyncState{theirs.status, snapshot.version, theirs.appliedVersion, theirs.revision, nullptr});
        } else {
          // Status, requested version and error belong to the newer request; only the applied
          // version and revision are refreshed.
          publish(ExecutionSyncState{state_.status, state_.requestedVersion, theirs.appliedVersion, theirs.revision,
                                     state_.error});
        }
      }
      outcome = generation_ == generation ? synced : ExecutionSyncResult::superseded();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  pendingResults_.erase(resultId);
  if (!failure) {
    result.complete(*outcome);
    co_return;
  }
  // Stale failures are reported as well, but only the current run may change the published state.
  // Clearing lastRequest_ keeps a retry of this version from getting the failed future back.
  session_.reportFailure("synchronizePreview", failure, "", context);
  if (generation_ == generation && !disposed_) {
    lastRequest_.reset();
    publish(ExecutionSyncState{ExecutionSyncStatus::failed, snapshot.version, state_.appliedVersion, state_.revision,
                               failure});
  }
  result.fail(failure);
}

void EditorExecution::remember(std::int64_t revision, const project::Json& context) {
  const auto it = std::find_if(revisionContexts_.begin(), revisionContexts_.end(),
                               [revision](const auto& entry) { return entry.first == revision; });
  // A known revision keeps its place in the list, and eviction takes the entry inserted earliest.
  if (it != revisionContexts_.end()) {
    it->second = context;
  } else {
    revisionContexts_.emplace_back(revision, context);
  }
  while (revisionContexts_.size() > kRevisionContexts) revisionContexts_.erase(revisionContexts_.begin());
}

// The generation rises before the synchronizer is invalidated, so that a run resumed by it already
// finds itself stale.
void EditorExecution::invalidateMedia() {
  if (disposed_) return;
  ++generation_;
  synchronizer_.invalidate();
  lastRequest_.reset();
  inFlight_.reset();
  const ExecutionSyncState& theirs = synchronizer_.state();
  publish(ExecutionSyncState{ExecutionSyncStatus::idle, nullptr, theirs.appliedVersion, theirs.revision, nullptr});
}

// While applying or failed, the latest request's context applies, since it has no acknowledged
// revision of its own yet. Otherwise the applied revision selects the context, which is an empty
// object if it was evicted.
project::Json EditorExecution::diagnosticContext() const {
  if (state_.status == ExecutionSyncStatus::failed || state_.status == ExecutionSyncStatus::applying) {
    return currentContext_;
  }
  if (!state_.revision) return project::Json::object();
  return diagnosticContextForRevision(*state_.revision);
}

project::Json EditorExecution::diagnosticContextForRevision(std::int64_t revision) const {
  for (const auto& [stored, context] : revisionContexts_) {
    if (stored == revision) return context;
  }
  return project::Json::object();
}

void EditorExecution::publish(ExecutionSyncState state) {
  state_ = state;
  if (!states_.isClosed()) states_.add(std::move(state));
}

async::SharedFuture<> EditorExecution::dispose() {
  // disposal_ is set before the steps start, so a second call during disposal gets the same
  // future.
  if (disposal_.valid()) return disposal_;
  async::Completer<> done;
  disposal_ = done.future();
  disposeSteps(std::move(done)).detach();
  return disposal_;
}

async::Task<void> EditorExecution::disposeSteps(async::Completer<> done) {
  disposed_ = true;
  ++generation_;
  session_.removeListener(listener_);
  const auto synchronizerDisposal = synchronizer_.dispose();
  co_await synchronizerDisposal;
  std::vector<async::SharedFuture<ExecutionSyncResult>> outstanding;
  // The futures are copied because runs erase their entries from pendingResults_ while this
  // coroutine waits, which would break the iteration.
  for (const auto& [id, future] : pendingResults_) outstanding.push_back(future);
  for (const auto& future : outstanding) {
    try {
      (void)co_await future;
    } catch (...) {
      // reported by its run
    }
  }
  // This must precede close, since publish sends nothing to a closed stream.
  publish(ExecutionSyncState{ExecutionSyncStatus::disposed, nullptr, state_.appliedVersion, state_.revision, nullptr});
  states_.close();
  if (host_.detach) host_.detach();
  done.complete();
}

}  // namespace velmor::execution
