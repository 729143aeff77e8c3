/*
 * Holds the state of an open project: its commits, the listeners told of them and the saves that
 * follow. A commit runs from beginCommit() to finishCommit(), which compares the state with the
 * frame taken at the start and, if it changed, raises the revision and marks the session dirty.
 * That starts a delayed flush(), whose passes send snapshots until nothing is left. close() waits
 * for running work and saves before it disposes. The coroutines keep a shared alive flag, because
 * the session may be destroyed while they wait.
 */
#include <velmor_editor/session/editor_session.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "caption_kinds.hpp"
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/exports.hpp>
#include <velmor_editor/session/session_workflows.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_execution/execution_compiler.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_format.hpp>

namespace velmor::editor {

namespace {

using project::FrozenJson;
using project::Json;

// Each change restarts the timer, so a burst of edits leads to one save, 400 ms after the last of
// them.
constexpr std::chrono::milliseconds kSaveDelay{400};

// Compares identity, not content: two frozen values with equal content count as different. This
// makes the test cheap, but settings must be replaced as a whole to be seen as changed.
bool sameObject(const FrozenJson& a, const FrozenJson& b) noexcept { return &a.value() == &b.value(); }

// A failure of a listener, a reporter or a callback that nobody awaits.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    // Letting the exception out would end the program from the noexcept finishCommit() and would
    // keep the remaining listeners from being told.
    async::reportUncaughtError(std::current_exception());
  }
}

constexpr const char* kDestroyedDuringClose = "Editor session was destroyed before its close finished";

// The session went away while a save pass was running; what it had not yet sent stays unsaved.
[[noreturn]] void throwDestroyedDuringSave() {
  throw timeline::StateFailure("Editor session was destroyed before its save finished");
}

}  // namespace

EditorSession::EditorSession(async::Executor& executor, std::map<std::string, std::string> assetUris,
                             DiagnosticReporter diagnosticReporter, project::TimelineDocument document,
                             project::TimelineSaveSession& saveSession, EditorSessionServices services)
    : executor_(executor),
      assetUris_(std::move(assetUris)),
      diagnosticReporter_(std::move(diagnosticReporter)),
      sessionId_(project::randomUuidV4()),
      document_(std::move(document)),
      saveSession_(saveSession),
      services_(services),
      settings_(project::freezeJson(document_.settings().value())),
      saveTimer_(executor, kSaveDelay, [this] { ignoringFailure(flush()).detach(); }) {
  // Documents are held by shared pointer, so a reader that got one from payloadFor() keeps it even
  // after an edit replaces it.
  for (const project::PayloadDocument& p : document_.payloads()) {
    originalPayloads_.emplace(p.id(), std::make_shared<const project::PayloadDocument>(p));
    documentTypes_.emplace(p.id(), p.type());
  }
  // Checked before the rest of the setup, so a document that does not match the save session stops
  // construction here.
  validateCheckpoint(document_, saveSession_);
  applyProjectFrameDuration();
  configureInitialProcessing(services_.processing);
  if (services_.workflows == nullptr) ownWorkflows_ = std::make_unique<EditorSessionWorkflows>(*this);
}

// The flag goes down before the completer is reset, so a close woken by the reset finds it false
// and leaves the members alone. The coroutines hold their own share of the flag, which stays
// readable after the session is gone.
EditorSession::~EditorSession() {
  *alive_ = false;
  // A close waiting for a journalled operation wakes now, while the members still exist.
  operationIdle_.reset();
}

std::string EditorSession::version() const {
  // While finishCommit() has its frame set, the revision has not been raised yet, so a changed
  // frame counts as one more. With revision 4 the version already reads 5, the number it has after
  // the commit.
  const std::int64_t revision = revision_ + (commitFrame_ != nullptr && changedSoFar() ? 1 : 0);
  return sessionId_ + ":" + std::to_string(revision);
}

// Commit.

void EditorSession::checkOpen(const std::optional<SequenceId>& sequence) const {
  if (disposed_ || closing_.valid()) throw CommandRejected("closed", "Project session is closing or closed");
  if (sequence && !hasSequence(*sequence)) throw CommandRejected("missingSequence", "Sequence does not exist");
}

bool EditorSession::hasSequence(const SequenceId& sequence) const {
  return std::ranges::any_of(document_.sequences(), [&](const timeline::TimelineDto& s) { return s.id() == sequence; });
}

bool EditorSession::changedSoFar() const {
  // This reads the frame unchecked, so it may be called only while commitFrame_ is set.
  const CommitFrame& frame = *commitFrame_;
  if (frame.kernel != nullptr && frame.kernel->current() != frame.versionBefore) return true;
  // A payload document replaced on its own (a caption's text) must still be saved.
  return !sameObject(settings_, frame.settingsBefore) || payloadPuts_ != frame.payloadPutsBefore;
}

// Takes the state to compare with later and marks the session as publishing. finishCommit() must
// follow on failure paths too, or each later commit would be refused as reentrant.
EditorSession::CommitFrame EditorSession::beginCommit(const std::optional<SequenceId>& sequence) {
  checkOpen(sequence);
  // Listeners run from finishCommit() while the mark is still set, so an edit started by a
  // listener ends here.
  if (publishing_) throw timeline::StateFailure("Reentrant editing during publication is not allowed");
  CommitFrame frame;
  if (sequence) {
    frame.kernel = &saveSession_.timeline(*sequence);
    frame.versionBefore = frame.kernel->current();
  }
  frame.settingsBefore = settings_;
  frame.payloadPutsBefore = payloadPuts_;
  frame.sequence = sequence;
  publishing_ = true;
  return frame;
}

// Decides by comparison, not by what the caller reports: a commit that changed nothing leaves the
// revision, the dirty state and the listeners alone.
void EditorSession::finishCommit(CommitFrame& frame) noexcept {
  commitFrame_ = &frame;
  if (changedSoFar()) {
    const bool kernelChanged = frame.kernel != nullptr && frame.kernel->current() != frame.versionBefore;
    const bool settingsChanged = !sameObject(settings_, frame.settingsBefore);
    // A payload document replaced on its own raises the revision and is saved, but is not
    // recorded. Changes made while replaying are not recorded either.
    if (!replaying_ && (kernelChanged || settingsChanged)) {
      if (const std::optional<SequenceId> key = keySequence(frame.sequence)) {
        record(*key, settings_, frame.settingsBefore, kernelChanged);
      }
    }
    ++revision_;
    // The frame is cleared after the revision rises and before listeners run. Left set, it would
    // make version() count the same change twice.
    commitFrame_ = nullptr;
    guarded([&] { markDirty(); });
  }
  commitFrame_ = nullptr;
  publishing_ = false;
}

// Chooses the sequence under which a commit is recorded. A settings change without a sequence goes
// to the default one, or else to the first; in a document without sequences it is not recorded.
std::optional<SequenceId> EditorSession::keySequence(const std::optional<SequenceId>& given) const {
  if (given) return given;
  if (document_.defaultSequenceId()) return document_.defaultSequenceId();
  if (!document_.sequences().empty()) return document_.sequences().front().id();
  return std::nullopt;
}

void EditorSession::markDirty() {
  // savePasses() compares this count to learn whether something changed while its request was
  // under way.
  ++dirtyGeneration_;
  countOperationCommit();
  const std::shared_ptr<detail::EditDiagnosticScope> scope = detail::currentEditScope();
  if (scope && scope->session == this) {
    lastEditContext_ = scope->context;
    lastEditContext_["versionAfter"] = version();
    // One edit may commit several times; only its first commit is reported.
    if (!scope->commitReported) {
      scope->commitReported = true;
      Json context = scope->context;
      context["outcome"] = "committed";
      context["versionAfter"] = version();
      guarded([&] {
        reportDiagnostic(diagnosticReporter_, DiagnosticEvent{.component = "editor",
                                                              .operation = scope->operation,
                                                              .severity = DiagnosticSeverity::info,
                                                              .context = std::move(context)});
      });
    }
  } else {
    // A commit outside an edit must not leave an earlier edit's context behind, since a failing
    // save is reported with this value.
    lastEditContext_ = Json::object();
  }
  dirty_ = true;
  // A new change clears the last save error, so saveState() goes from "failed" back to "pending".
  saveError_ = nullptr;
  saveTimer_.restart();
  notifyListeners();
}

// Listeners, lifecycle.

void EditorSession::addListener(EditorListener listener) { listeners_.push_back(std::move(listener)); }

void EditorSession::removeListener(const EditorListener& listener) {
  const auto it = std::ranges::find(listeners_, listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

void EditorSession::notifyListeners() {
  // A listener may add or remove listeners, so a copy is walked. One removed meanwhile is skipped
  // by the second lookup, and one added waits for the next notification.
  const std::vector<EditorListener> copy = listeners_;
  for (const EditorListener& listener : copy) {
    if (std::ranges::find(listeners_, listener) == listeners_.end()) continue;
    guarded([&] { (*listener)(); });
  }
}

// Allows one preview at a time, though the same controller may register again. The returned
// function clears the registration only if it is still this controller's, so a late call does not
// drop a successor. It holds a plain pointer to the session and must not be called after the
// session is destroyed.
std::function<void()> EditorSession::registerPreview(PreviewController& controller) {
  if (disposed_ || closing_.valid()) throw timeline::StateFailure("Editor is closed");
  if (preview_ != nullptr && preview_ != &controller) {
    throw timeline::StateFailure("An interactive preview is already registered");
  }
  preview_ = &controller;
  return [this, controller = &controller] {
    if (preview_ == controller) preview_ = nullptr;
  };
}

void EditorSession::attachExecution(std::shared_ptr<EditorExecutionBinding> execution) {
  executions_.push_back(std::move(execution));
}

void EditorSession::onDispose(std::function<void()> callback) {
  // Disposal runs its callbacks once, so one that arrives later is called at once instead of being
  // kept for nothing.
  if (disposed_) {
    callback();
    return;
  }
  disposeCallbacks_.push_back(std::move(callback));
}

void EditorSession::dispose() {
  if (disposed_) return;
  // Set before anything else, so a callback that calls dispose() again returns at once.
  disposed_ = true;
  startClosingProcessingServices();
  preview_ = nullptr;
  // A disposal may detach its binding from the list at once.
  for (const auto& execution : std::vector(executions_)) guarded([&] { (void)execution->disposal(); });
  // The list is emptied before the callbacks run; one that calls onDispose() has its function
  // called directly and does not alter the list being walked.
  std::vector<std::function<void()>> callbacks = std::exchange(disposeCallbacks_, {});
  saveTimer_.cancel();
  std::exception_ptr first;
  for (const auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
      // The remaining callbacks still run after one throws. Only the first failure is kept, and it
      // is thrown once the listeners are cleared.
      if (!first) first = std::current_exception();
    }
  }
  listeners_.clear();
  if (first) std::rethrow_exception(first);
}

async::SharedFuture<> EditorSession::close() {
  if (closing_.valid()) return closing_;
  async::Completer<> done;
  // The future is stored before the steps start, so edits are refused from the first step on and
  // repeated calls share the same result.
  closing_ = done.future();
  closeSteps(std::move(done)).detach();
  return closing_;
}

// Saves before it disposes, so a failed save leaves the session undisposed with its changes. The
// completer is taken by value: it lives in the coroutine and can be settled even when the session
// is gone.
async::Task<void> EditorSession::closeSteps(async::Completer<> done) {
  const std::shared_ptr<const bool> alive = alive_;
  const auto stopIfDestroyed = [&alive] {
    if (!*alive) throw timeline::StateFailure(kDestroyedDuringClose);
  };
  std::exception_ptr failure;
  try {
    co_await closeProcessingServices();
    stopIfDestroyed();
    // An operation that is committing flushes itself once its receipt is stored; the close waits
    // for it and saves afterwards, so nothing made meanwhile is left behind.
    while (operationActive_) {
      // The future is copied out because endJournalledOperation() resets operationIdle_ while this
      // waits. The loop then asks again, as another operation may have begun.
      const async::SharedFuture<> idle = operationIdle_->future();
      co_await idle;
      stopIfDestroyed();
    }
    co_await flush();
    if (exports_) {
      co_await exports_->close();
      stopIfDestroyed();
    }
    for (const auto& execution : std::vector(executions_)) {
      const async::SharedFuture<> disposal = execution->disposal();
      co_await disposal;
      stopIfDestroyed();
    }
    dispose();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) {
    // Whatever stopped the steps, the close did not finish; nothing of the session is touched.
    done.fail(std::make_exception_ptr(timeline::StateFailure(kDestroyedDuringClose)));
    co_return;
  }
  if (failure) {
    // Unless dispose() had already run, a failed close opens the session again: checkOpen() passes
    // and close() can be tried anew. This happens before the future fails, so whoever waits on it
    // finds the session ready.
    closing_ = {};
    done.fail(failure);
  } else {
    done.complete();
  }
}

void EditorSession::validateCheckpoint(const project::TimelineDocument& document,
                                       const project::TimelineSaveSession& saveSession) {
  // Sequences are compared as a set, so their order in the document and in the save session does
  // not matter.
  std::set<SequenceId> documentIds;
  for (const timeline::TimelineDto& s : document.sequences()) documentIds.insert(s.id());
  const std::vector<SequenceId> held = saveSession.sequenceIds();
  const bool sameSequences = documentIds.size() == held.size() &&
                             std::ranges::all_of(held, [&](const SequenceId& id) { return documentIds.contains(id); });
  if (document.id() != saveSession.timelineId() || document.revision() != saveSession.revision() || !sameSequences) {
    throw timeline::ArgumentFailure("Document does not match the persistence checkpoint");
  }
}

std::int64_t EditorSession::sequenceDurationTicks(const SequenceId& sequence) const {
  if (!hasSequence(sequence)) throw CommandRejected("missingSequence", "Sequence does not exist");
  return execution::ExecutionCompiler::durationTicks(saveSession_.timeline(sequence).current());
}

// Saving.

std::string EditorSession::saveState() const {
  // A failed save leaves dirty_ set, so the error must be asked first or the state would read
  // "pending".
  if (saveError_) return "failed";
  return dirty_ ? "pending" : "saved";
}

// For saves that nobody awaits. A failed pass has already been reported and kept in saveError_ by
// savePasses(), so dropping the exception here loses nothing.
async::Task<void> EditorSession::ignoringFailure(async::Task<void> task) {
  try {
    co_await task;
  } catch (...) {}
}

async::Task<void> EditorSession::saveTimeline() {
  checkOpen();
  co_await flush();
}

// Sends what is pending, or throws the failure of the save. While a journalled operation is active
// it returns without saving; endJournalledOperation() starts a flush itself when there is a
// receipt to store.
async::Task<void> EditorSession::flush() {
  if (operationUnconfirmed_) throw timeline::StateFailure("Unconfirmed operation; reopen the project");
  if (operationActive_) co_return;
  const std::shared_ptr<const bool> alive = alive_;
  saveTimer_.cancel();
  // A second caller waits for the running save and shares its failure. It flushes again only if
  // something is still left afterwards.
  if (saving_.valid()) {
    const async::SharedFuture<> inFlight = saving_;
    co_await inFlight;
    if (!*alive) throwDestroyedDuringSave();
    if ((dirty_ || pendingReceipt_) && !disposed_) co_await flush();
    co_return;
  }
  if (disposed_ || (!dirty_ && !pendingReceipt_)) co_return;
  // The passes are shared so that other callers can await them, and the local copy stays valid
  // when saving_ is cleared.
  const async::SharedFuture<> passes = async::SharedFuture<>::from(savePasses());
  saving_ = passes;
  notifyListeners();
  std::exception_ptr failure;
  try {
    co_await passes;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) {
    if (failure) std::rethrow_exception(failure);
    throwDestroyedDuringSave();
  }
  // Cleared after a failure too; otherwise later calls would keep awaiting the finished future and
  // never save again.
  saving_ = {};
  if (!disposed_) notifyListeners();
  if (failure) std::rethrow_exception(failure);
}

// Sends a snapshot of the unsaved state and repeats while something is left. Edits may arrive
// during the wait, so afterwards only what is still the very object that was sent is marked as
// saved.
async::Task<void> EditorSession::savePasses() {
  const std::shared_ptr<const bool> alive = alive_;
  while (dirty_ || pendingReceipt_) {
    const std::int64_t generation = dirtyGeneration_;
    const Json context = lastEditContext_;
    const std::shared_ptr<const project::TimelineOperationReceipt> receipt = pendingReceipt_;
    const auto payloads = unsavedPayloads_;
    const std::optional<FrozenJson> settings = settingsDirty_ ? std::optional(settings_) : std::nullopt;

    project::TimelineSaveRequest request;
    if (receipt) request.receipt = *receipt;
    if (settings) request.settings = settings->value();
    for (const auto& [id, payload] : payloads) request.payloads.push_back(*payload);

    std::exception_ptr failure;
    try {
      co_await saveSession_.save(std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive) {
      if (failure) std::rethrow_exception(failure);
      throwDestroyedDuringSave();
    }
    if (failure) {
      // The unsaved marks stay untouched, so the next flush sends the same state again. The report
      // carries the context of the edit that was the latest when this pass began.
      reportFailure("saveTimeline", failure, {}, context);
      saveError_ = failure;
      std::rethrow_exception(failure);
    }
    if (receipt && pendingReceipt_ == receipt) pendingReceipt_ = nullptr;
    if (settings && sameObject(settings_, *settings)) settingsDirty_ = false;
    for (const auto& [id, payload] : payloads) {
      // A payload put again during the save is a new object under the same id, so its entry stays
      // for the next pass.
      const auto it = unsavedPayloads_.find(id);
      if (it != unsavedPayloads_.end() && it->second == payload) unsavedPayloads_.erase(it);
    }
    // With generation 7 at the start and 8 after the save, an edit came in between, so the session
    // stays dirty and another pass runs.
    if (dirtyGeneration_ == generation) dirty_ = false;
  }
  saveError_ = nullptr;
}

void EditorSession::beginJournalledOperation() {
  // From here on flush() returns without saving, and a close waits on the completer below.
  operationActive_ = true;
  if (!operationIdle_) operationIdle_.emplace();
}

void EditorSession::endJournalledOperation(std::optional<project::TimelineOperationReceipt> receipt, bool unconfirmed) {
  if (receipt) pendingReceipt_ = std::make_shared<const project::TimelineOperationReceipt>(std::move(*receipt));
  // Nothing here takes this mark back: once an operation is unconfirmed, flush() refuses until the
  // project is reopened.
  if (unconfirmed) operationUnconfirmed_ = true;
  operationActive_ = false;
  if (operationIdle_) {
    // The completer is moved out and cleared before it completes, so a close that resumes inside
    // complete() finds the operation already over.
    async::Completer<> idle = std::move(*operationIdle_);
    operationIdle_.reset();
    idle.complete();
  }
  if (pendingReceipt_ && !operationUnconfirmed_) ignoringFailure(flush()).detach();
}

void EditorSession::reportFailure(const std::string& operation, const std::exception_ptr& error,
                                  const std::string& stackTrace, const Json& context) {
  DiagnosticSeverity severity = DiagnosticSeverity::error;
  // Rethrown only to learn the type, so the pointer must hold an exception. Work that was
  // cancelled or interrupted is reported as information, not as an error.
  try {
    std::rethrow_exception(error);
  } catch (const CommandRejected& rejected) {
    if (rejected.code() == "cancelled") severity = DiagnosticSeverity::info;
  } catch (const native_bridge::ProcessingException& stopped) {
    if (stopped.code() == "cancelled" || stopped.code() == "interrupted") severity = DiagnosticSeverity::info;
  } catch (...) {}
  Json eventContext{{"timelineId", document_.id()}};
  for (const auto& [key, value] : context.items()) eventContext[key] = value;
  reportDiagnostic(diagnosticReporter_, DiagnosticEvent{.component = "editor",
                                                        .operation = operation,
                                                        .severity = severity,
                                                        .context = std::move(eventContext),
                                                        .error = error,
                                                        .stackTrace = stackTrace});
}

// Payloads and the execution view.

std::shared_ptr<const project::PayloadDocument> EditorSession::payloadFor(const std::string& payloadId) const {
  // Edited documents are asked first, so a replacement hides the document that was loaded. An
  // unknown id gives null.
  if (const auto it = editedPayloads_.find(payloadId); it != editedPayloads_.end()) return it->second;
  if (const auto it = originalPayloads_.find(payloadId); it != originalPayloads_.end()) return it->second;
  return nullptr;
}

std::optional<std::string> EditorSession::payloadType(const std::string& payloadId) const {
  // Held types come first. publishWithDocuments() enters new documents there before they are put,
  // so that the edit can already resolve their types.
  if (const auto it = heldPayloadTypes_.find(payloadId); it != heldPayloadTypes_.end()) return it->second;
  const auto it = documentTypes_.find(payloadId);
  if (it == documentTypes_.end()) return std::nullopt;
  return it->second;
}

void EditorSession::putPayload(project::PayloadDocument payload) {
  // changedSoFar() compares this count to notice a document replaced on its own.
  ++payloadPuts_;
  auto document = std::make_shared<const project::PayloadDocument>(std::move(payload));
  editedPayloads_[document->id()] = document;
  documentTypes_.insert_or_assign(document->id(), document->type());
  // The pointer is moved only here, because the lines above still read it. This entry stays until
  // a save has sent this same object.
  unsavedPayloads_[document->id()] = std::move(document);
}

std::optional<execution::EditorMediaBinding> EditorSession::mediaBinding(const std::string& payloadId) const {
  // A held binding goes before the one resolved from the document. In the call below, the
  // temporary shared pointer keeps the document alive until resolve() returns.
  if (const auto it = heldMediaBindings_.find(payloadId); it != heldMediaBindings_.end()) return it->second;
  return execution::EditorMediaBinding::resolve(payloadFor(payloadId).get(), assetUris_);
}

const timeline::TimelineKernel& EditorSession::timeline(const SequenceId& id) const {
  return saveSession_.timeline(id);
}

std::vector<project::PayloadDocument> EditorSession::payloads() const {
  std::vector<project::PayloadDocument> list;
  for (const project::PayloadDocument& p : document_.payloads()) {
    // Replaced originals are skipped here and come from the edited list below, so a document is
    // not listed in both its old and its new form.
    if (!editedPayloads_.contains(p.id())) list.push_back(p);
  }
  for (const auto& [id, p] : editedPayloads_) list.push_back(*p);
  return list;
}

native_bridge::RenderText EditorSession::renderCaption(const project::PayloadDocument& payload,
                                                       const ProjectCanvas& canvas) const {
  return EditorCaption::fromPayload(payload).render(canvas);
}

native_bridge::RenderText EditorSession::renderTitle(const project::PayloadDocument& payload,
                                                     const ProjectCanvas& canvas) const {
  return EditorTitle::fromPayload(payload).render(canvas);
}

EditorCommandService& EditorSession::commands() {
  if (!commands_) {
    const auto observer = [this](const std::string& name, const SequenceId& sequence, const Json& context,
                                 const std::function<void()>& action) {
      Json observed{{"entryPoint", "property"}};
      // "property" is only the default entry point: a context that names its own replaces it.
      for (const auto& [key, value] : context.items()) observed[key] = value;
      runEdit(*this, name, sequence, action, observed);
    };
    commands_ = std::make_unique<EditorCommandService>(*this, services_.media, observer);
  }
  return *commands_;
}

EditorExports& EditorSession::exports() {
  if (!exports_) exports_ = std::make_unique<EditorExports>(*this);
  return *exports_;
}

}  // namespace velmor::editor
