// One turn of the assistant, from the user's message to the stored metadata and request report.
#include <velmor/features/assistant/agent_conversation_service.hpp>

#include <QtCore/QUuid>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/diagnostics/request_report.hpp>
#include <velmor/errors/app_failure.hpp>
#include <velmor/features/assistant/agent_message_codec.hpp>
#include <velmor/integrations/agent/agent_prompt_policy.hpp>
#include <velmor_agent/errors.hpp>
#include <velmor_agent/session/session_manager.hpp>
#include <velmor_agent/storage/file_session_store.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>

namespace velmor::features::assistant {

namespace va = velmor::agent;
namespace ia = integrations::agent;
using native_bridge::DiagnosticEvent;
using native_bridge::DiagnosticSeverity;

namespace {

// Added to the turns a session has already used when it is resumed: a snapshot with 35 turns is
// resumed with 115.
constexpr std::int64_t kTurnsPerRun = 80;

// Ends a turn that was cancelled before its run started; never leaves the service.
struct PreparationCancelled {};

std::string newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Decides by name alone whether a running tool shows as verifying: a name ending in "_query" or
// "_list" does, and one that matches nothing here shows as editing.
bool isVerifyingTool(const std::string& name) {
  return name.ends_with("_query") || name.ends_with("_list") || name == "velmor_workspaces" ||
         name == "completion_check";
}

DiagnosticEvent failureEvent(std::string operation, std::exception_ptr error) {
  return DiagnosticEvent{.component = "agent", .operation = std::move(operation), .error = std::move(error)};
}

}  // namespace

// Everything one turn gathers; the run's adapter, builder, store and manager live here until the
// run settled.
struct AgentConversationService::Turn {
  std::string requestId;
  std::string message;
  SendCallbacks callbacks;
  std::string timelineId;
  // Continues the stored run instead of prompting with the message; needs a resumable session.
  bool resumeOnly = false;
  // Asks only for the missing closing reply after an export; runs without editor tools.
  bool summaryOnly = false;
  async::Executor::TimePoint started{};
  std::unique_ptr<diagnostics::AgentRequestDiagnostics> diagnostics;
  // Starts as "error" so that a turn that throws before its run ends is reported as one. A
  // cancelled preparation or the run's final status replaces it.
  std::string outcome = "error";
  // Its `release` is awaited in `endTurn`, after the run has settled.
  std::optional<ia::EditorAgentBinding> binding;
  std::shared_ptr<ia::ConversationRepository> repository;
  std::optional<ia::AgentRuntime> runtime;
  std::string instructions;
  std::vector<ia::AgentTool> tools;
  std::unique_ptr<va::FileSessionStore> store;
  // Built on the runtime's adapter and builder and on the store. Members are destroyed in reverse
  // order, so it must stay declared after them.
  std::unique_ptr<va::SessionManager> manager;
  std::optional<va::SessionSnapshot> snapshot;
  std::shared_ptr<va::AgentRun> run;
  async::StreamSubscription<va::AgentEvent> events;
};

// Hands out shared ownership from the start, which `shared_from_this` in the coroutines needs.
std::shared_ptr<AgentConversationService> AgentConversationService::create(Options options) {
  return std::shared_ptr<AgentConversationService>(new AgentConversationService(std::move(options)));
}

// Fills in the reporter and executor when the caller left them out, so later code can use both
// without checking.
AgentConversationService::AgentConversationService(Options options) : options_(std::move(options)) {
  if (!options_.diagnostics) options_.diagnostics = &diagnostics::AppDiagnostics::report;
  if (options_.executor == nullptr) options_.executor = async::Executor::current();
}

AgentConversationService::~AgentConversationService() = default;

// The stream is closed on dispose, and a turn may still be winding down then.
void AgentConversationService::emitChange() {
  if (!disposed_) changes_.add({});
}

void AgentConversationService::report(DiagnosticEvent event) const {
  native_bridge::reportDiagnostic(options_.diagnostics, event);
}

// Called after the waits of the preparation, since a cancel or dispose can arrive during any of
// them. `runTurn` turns the exception into a "cancelled" outcome, not a failure.
void AgentConversationService::checkActive() const {
  if (disposed_ || cancelRequested_) throw PreparationCancelled{};
}

// The conversation in hand comes first. After `startNewConversation` there is none until the next
// turn begins one, even if the service was opened with an id; otherwise the initial id counts.
std::optional<std::string> AgentConversationService::conversationId() const {
  if (conversation_) return conversation_->id;
  if (startedNew_) return std::nullopt;
  return options_.initialConversationId;
}

// Starts the turn inside a diagnostic context, so that what is reported during it carries the
// request, project and timeline ids.
async::Task<AgentConversationOutcome> AgentConversationService::send(std::string message, SendCallbacks callbacks,
                                                                     std::string timelineId, bool resumeOnly,
                                                                     bool summaryOnly) {
  auto turn = std::make_shared<Turn>();
  turn->requestId = newRequestId();
  turn->message = std::move(message);
  turn->callbacks = std::move(callbacks);
  turn->timelineId = std::move(timelineId);
  turn->resumeOnly = resumeOnly;
  turn->summaryOnly = summaryOnly;
  const native_bridge::WireMap context{
      {"requestId", turn->requestId}, {"projectId", options_.projectId}, {"timelineId", turn->timelineId}};
  auto running = native_bridge::withDiagnosticContext(context, [&] { return runTurn(turn); });
  co_return co_await running;
}

// Frames a turn: refuses it or marks the service busy, runs it, sorts its failure and ends it. The
// two refusals throw before `busy_` is set, so they leave a turn already running untouched.
async::Task<AgentConversationOutcome> AgentConversationService::runTurn(std::shared_ptr<Turn> turn) {
  // Keeps the service alive while the coroutine is suspended.
  const auto self = shared_from_this();
  if (!options_.available || !options_.available()) throw AgentConversationException(AgentConversationFailure::request);
  if (busy_) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::agentLocationBusy));
  busy_ = true;
  activity_ = AgentChatActivity::replying;
  // A new completer for each turn; `cancel` and `cancelAndWait` wait on it and `endTurn` completes
  // it.
  turnDone_.emplace();
  // A cancel made while idle or during the previous turn must not end this one.
  cancelRequested_ = false;
  partialResponse_.clear();
  emitChange();
  turn->started = options_.executor->now();
  turn->diagnostics = std::make_unique<diagnostics::AgentRequestDiagnostics>(
      *options_.executor, diagnostics::FrameTimingsHub::process(), turn->requestId);

  AgentConversationOutcome outcome;
  std::exception_ptr failure;
  try {
    auto preparing = prepareAndRun(turn);
    outcome = co_await preparing;
  } catch (const PreparationCancelled&) {
    turn->outcome = "cancelled";
    outcome = AgentConversationOutcome{.conversation = conversation_};
  } catch (...) {
    // Only stored here, because a coroutine cannot await inside a catch handler and the cleanup
    // below has to.
    failure = std::current_exception();
  }
  if (failure) {
    // An `AgentConversationException` already tells the caller what went wrong and passes through
    // unchanged. Anything else becomes a general request failure after the original has been
    // reported.
    bool reported = false;
    try {
      std::rethrow_exception(failure);
    } catch (const AgentConversationException&) {
      reported = true;
    } catch (...) {}
    report(failureEvent("send", failure));
    if (!reported) {
      try {
        // Publishes a conversation that was begun but is still pending, so the user's failed
        // attempt stays reachable. It does nothing if the turn got no further than its preparation
        // or has published already.
        auto publishing = publishPending(turn);
        co_await publishing;
      } catch (...) {
        // The turn already failed; the conversation stays pending.
      }
      failure = std::make_exception_ptr(AgentConversationException(AgentConversationFailure::request));
    }
  }
  // Success, cancellation and failure all pass through here before the result leaves, so the
  // binding is released and the service freed in each case.
  auto ending = endTurn(turn);
  co_await ending;
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

// Builds the context once with only the new message, to learn whether message, instructions and
// tools fit at all. This happens before a conversation is begun, so an oversized first message
// leaves no empty conversation behind.
void AgentConversationService::preflight(const Turn& turn) const {
  std::vector<ia::AgentTool> tools = turn.tools;
  const va::SessionSnapshot placeholder(va::SnapshotFields{.id = "preflight"});
  // The builder's own tools take up room too, so they are counted; they need a snapshot, and a
  // placeholder serves since nothing is run.
  std::vector<ia::AgentTool> runtime =
      turn.runtime->contextBuilder->runtimeTools([placeholder] { return placeholder; }, turn.tools);
  tools.insert(tools.end(), runtime.begin(), runtime.end());
  const va::CancellationToken token;
  try {
    (void)turn.runtime->contextBuilder->build(token, {va::AgentMessage(va::MessageRole::user, turn.message)},
                                              turn.instructions, tools);
  } catch (const va::ContextOverflow&) {
    throw AgentConversationException(AgentConversationFailure::contextBudget);
  }
}

// Gathers tools, repository, metadata and runtime in that order and begins a new conversation only
// when all of them are there and the preflight passed. A failure before that point leaves nothing
// to publish.
async::Task<AgentConversationOutcome> AgentConversationService::prepareAndRun(std::shared_ptr<Turn> turn) {
  if (turn->summaryOnly) {
    // An empty binding: no tools, no completion check and nothing to release.
    turn->binding = ia::EditorAgentBinding{};
  } else {
    auto resolving = options_.tools(turn->timelineId);
    turn->binding = co_await resolving;
  }
  checkActive();
  if (!turn->summaryOnly) {
    const AgentComposerMessage decoded = AgentComposerMessage::decode(QString::fromStdString(turn->message));
    for (const ComposerReference& reference : decoded.references()) {
      // Only timelines of this project are prepared. A reference without a project id is compared
      // as an empty string, and a binding that cannot ensure timelines skips them all.
      if (reference.kind != ComposerReferenceKind::timeline ||
          reference.projectId.value_or(QString()).toStdString() != options_.projectId ||
          !turn->binding->ensureTimeline) {
        continue;
      }
      auto ensuring = turn->binding->ensureTimeline(reference.id.toStdString());
      co_await ensuring;
      checkActive();
    }
  }
  auto obtaining = options_.repository();
  turn->repository = co_await obtaining;
  checkActive();

  std::optional<ConversationMetadata> metadata;
  const std::optional<std::string> id = conversationId();
  if (id) {
    auto reading = turn->repository->read(options_.projectId, *id);
    metadata = co_await reading;
  }
  // Only an ordinary message without a conversation may go on without metadata. An id whose
  // metadata cannot be found fails, and so does a resume or summary without a conversation.
  const bool fresh = !id && !turn->summaryOnly && !turn->resumeOnly;
  if (!fresh && !metadata) throw AgentConversationException(AgentConversationFailure::request);

  std::optional<ia::AgentRuntime> runtime;
  try {
    auto resolving = options_.runtime(metadata);
    runtime = co_await resolving;
  } catch (...) {
    // Whatever the resolver throws is shown as unreadable configuration; a resolver that returns
    // nothing means that no agent is configured.
    throw AgentConversationException(AgentConversationFailure::configurationRead);
  }
  checkActive();
  if (!runtime) throw AgentConversationException(AgentConversationFailure::notConfigured);
  turn->runtime = std::move(runtime);
  turn->instructions = turn->summaryOnly ? agentSummaryOnlyInstructions()
                                         : ia::AgentPromptPolicy::forTimeline(options_.projectId, turn->timelineId);
  if (!turn->summaryOnly) turn->tools = turn->binding->tools;
  preflight(*turn);
  checkActive();

  if (!metadata) {
    auto beginning = turn->repository->begin(options_.projectId, agentConversationTitle(turn->message),
                                             turn->runtime->providerId, turn->runtime->modelId, turn->timelineId);
    metadata = co_await beginning;
  }
  // Set before the session opens, so that `publishPending` can still find the conversation if a
  // later step fails.
  conversation_ = metadata;
  auto opening = openSession(turn);
  co_await opening;
  auto running = runAndFinish(turn);
  co_return co_await running;
}

// Reads the session or creates it on first use, then checks that it suits the kind of turn before
// any run is started.
async::Task<void> AgentConversationService::openSession(std::shared_ptr<Turn> turn) {
  const ConversationMetadata& metadata = *conversation_;
  turn->store = turn->repository->store(metadata);
  turn->manager = std::make_unique<va::SessionManager>(
      turn->summaryOnly ? va::AgentRun::CompletionCheck{} : turn->binding->check, *turn->runtime->contextBuilder,
      *turn->runtime->adapter, *turn->store, turn->tools);
  auto reading = turn->store->read(metadata.id);
  turn->snapshot = co_await reading;
  checkActive();
  if (!turn->snapshot) {
    auto creating = turn->manager->create(metadata.id, turn->instructions);
    turn->snapshot = co_await creating;
    checkActive();
  }
  const va::SessionSnapshot& snapshot = *turn->snapshot;
  // A summary is accepted only for a session whose export reply failed and that has no pending or
  // queued work left, since this turn has no tools to finish it with.
  if (turn->summaryOnly &&
      (!isExportReplyFailure(snapshot) || !snapshot.pending().empty() || !snapshot.queued().empty())) {
    throw AgentConversationException(AgentConversationFailure::request);
  }
  if (turn->resumeOnly && !isResumableSession(snapshot)) {
    throw AgentConversationException(AgentConversationFailure::request);
  }
  // The second value is true for a service opened without a conversation id; for one opened with
  // an id it is true only after `startNewConversation`.
  if (turn->callbacks.onPrepared) {
    turn->callbacks.onPrepared(
        AgentConversationPreparation{visibleConversationMessages(snapshot, metadata.responseDurationsMs),
                                     options_.initialConversationId ? startedNew_ : true});
  }
}

// Does nothing without a pending conversation, so the failure path may call it again after a
// successful publication. The registry learns the id before the caller does, so a lookup made from
// `onConversation` finds this service.
async::Task<void> AgentConversationService::publishPending(std::shared_ptr<Turn> turn) {
  if (!turn->repository || !conversation_ || !conversation_->pending) co_return;
  auto publishing = turn->repository->publish(*conversation_);
  conversation_ = co_await publishing;
  if (options_.alias) options_.alias(conversation_->id);
  if (turn->callbacks.onConversation) turn->callbacks.onConversation(*conversation_);
}

async::Task<AgentConversationOutcome> AgentConversationService::runAndFinish(std::shared_ptr<Turn> turn) {
  // A new message must not be put on top of unfinished work. The caller is told to recover first,
  // and no run is started.
  if (!turn->resumeOnly && isResumableSession(*turn->snapshot)) {
    co_return AgentConversationOutcome{.failed = true, .conversation = conversation_, .recoveryRequired = true};
  }
  // Refers into `conversation_`, so after the publication below it reads the published id.
  const std::string& id = conversation_->id;
  auto opening = turn->resumeOnly ? turn->manager->resume(id, turn->snapshot->turns() + kTurnsPerRun)
                                  : turn->manager->prompt(id, turn->message, turn->instructions);
  turn->run = co_await opening;
  // From here on `cancel` reaches the run itself; before this it can only raise the flag.
  run_ = turn->run;
  (void)turn->diagnostics->prepared();
  activity_ =
      run_->phase() == va::AgentRunPhase::compacting ? AgentChatActivity::compacting : AgentChatActivity::replying;
  emitChange();
  // The listener holds the service weakly, so a subscription does not keep it alive.
  std::weak_ptr<AgentConversationService> weak = weak_from_this();
  turn->events = run_->events().listen([weak, onText = turn->callbacks.onText](const va::AgentEvent& event) {
    if (const auto self = weak.lock()) self->onRunEvent(event, onText);
  });

  // The conversation is published only once its run exists. The failure is stored so that the run
  // can be cancelled and awaited outside the handler.
  std::exception_ptr publicationFailure;
  try {
    auto publishing = publishPending(turn);
    co_await publishing;
  } catch (...) {
    publicationFailure = std::current_exception();
  }
  if (publicationFailure) {
    // No run may outlive the binding the turn releases at its end.
    try {
      auto cancelling = turn->run->cancel();
      (void)co_await cancelling;
    } catch (...) {}
    std::rethrow_exception(publicationFailure);
  }
  // Passes on a cancel or dispose that came before `run_` was set. The result need not be awaited,
  // since the next line waits for the run to end.
  if (cancelRequested_ || disposed_) turn->run->cancel().detach();

  const va::SessionSnapshot final = co_await turn->run->done();
  const std::string status(va::name(final.status()));
  turn->outcome = status;
  // Failed and waiting runs end normally here and reach the caller as flags in the outcome; the
  // exception is built only for the report.
  if (final.status() == va::RunStatus::failed || final.status() == va::RunStatus::waiting) {
    const std::string failureName = final.failure() ? std::string(va::name(*final.failure())) : "request";
    DiagnosticEvent event =
        failureEvent("run", std::make_exception_ptr(va::AgentException(va::AgentErrorKind::state,
                                                                       "Agent run " + status + ": " + failureName)));
    event.context = native_bridge::WireMap{
        {"failure", final.failure() ? native_bridge::WireMap(failureName) : native_bridge::WireMap(nullptr)}};
    report(std::move(event));
  }
  // A run that finished although a cancel was requested does not count as completed, so neither
  // its text nor its time is returned.
  const bool completed = final.status() == va::RunStatus::completed && !cancelRequested_;
  std::string response;
  // The last message counts only if the assistant wrote it; otherwise the response stays empty and
  // no time is recorded.
  if (completed && !final.history().empty() && final.history().back().role() == va::MessageRole::assistant) {
    response = final.history().back().text();
  }
  std::optional<std::int64_t> elapsed;
  if (completed && !response.empty()) {
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options_.executor->now() - turn->started).count();
  }

  // The stored metadata, so that a rename or relink made during the turn survives it.
  auto rereading = turn->repository->read(options_.projectId, id);
  std::optional<ConversationMetadata> stored = co_await rereading;
  // Falls back to the metadata in hand if the stored entry can no longer be read back.
  ConversationMetadata next = stored ? *stored : *conversation_;
  const std::vector<AgentConversationMessage> visible = visibleConversationMessages(final);
  // The count of replies places the time: with three visible replies, this turn's goes to the
  // third slot.
  const auto replies = std::ranges::count_if(visible, [](const auto& m) { return !m.isUser; });
  next.responseDurationsMs = mergedResponseDurations(next.responseDurationsMs, elapsed, replies);
  next.timelineId = turn->timelineId;
  auto updating = turn->repository->update(std::move(next));
  conversation_ = co_await updating;
  // The streamed text is dropped only after the metadata is stored, so it stays visible until
  // then.
  partialResponse_.clear();
  emitChange();
  // A waiting run sets both `failed` and `recoveryRequired`. A paused run counts as paused only if
  // the user did not cancel it.
  co_return AgentConversationOutcome{
      .response = std::move(response),
      .completed = completed,
      .failed = final.status() == va::RunStatus::failed || final.status() == va::RunStatus::waiting,
      .conversation = conversation_,
      .failure = final.failure(),
      .paused = final.status() == va::RunStatus::paused && !cancelRequested_,
      .recoveryRequired = final.status() == va::RunStatus::waiting,
      .exportReplyFailed = isExportReplyFailure(final),
      .elapsedMs = elapsed};
}

// Reports the turn, frees the service, releases the binding and lets the waiting cancels go, in
// that order. Whoever waits on `turnDone_` therefore resumes only after the editor binding was
// released.
async::Task<void> AgentConversationService::endTurn(std::shared_ptr<Turn> turn) {
  // There is no run when the preparation was cancelled or failed.
  if (turn->run) {
    turn->diagnostics->addRun(diagnostics::DiagnosticValue::parse(turn->run->diagnostics()->toJson().dump()));
  }
  turn->diagnostics->setOutcome(turn->outcome);
  const diagnostics::RequestReport requestReport = turn->diagnostics->stop();
  report(DiagnosticEvent{
      .component = "agent",
      .operation = "requestFinished",
      .severity = DiagnosticSeverity::info,
      .context = native_bridge::WireMap{{"outcome", turn->outcome}, {"elapsedUs", requestReport.elapsedUs}}});
  if (const auto application = diagnostics::AppDiagnostics::instance()) {
    (void)application->request(requestReport, turn->requestId);
  }
  // The report is stored below the repository's root, so a turn that never got a repository has no
  // place for it.
  if (turn->repository) {
    co_await diagnostics::AgentRequestDiagnostics::persist(*options_.executor, turn->repository->root(), requestReport);
  }
  run_.reset();
  busy_ = false;
  emitChange();
  turn->events.cancel();
  std::exception_ptr releaseFailure;
  if (turn->binding && turn->binding->release) {
    try {
      auto releasing = turn->binding->release();
      co_await releasing;
    } catch (...) {
      // Held back until the completer has fired; thrown here, it would leave `cancelAndWait`
      // waiting for ever.
      releaseFailure = std::current_exception();
    }
  }
  // Moved out and reset before completing, so that a waiter that resumes at once no longer finds
  // this turn's completer.
  std::optional<async::Completer<>> done = std::move(turnDone_);
  turnDone_.reset();
  if (done) done->complete();
  if (releaseFailure) std::rethrow_exception(releaseFailure);
}

// Turns run events into the activity and partial text that observers see. Event kinds not listed
// change nothing.
void AgentConversationService::onRunEvent(const va::AgentEvent& event,
                                          const std::function<void(const std::string&)>& onText) {
  if (disposed_) return;
  switch (event.kind) {
    case va::AgentEventKind::phase:
      activity_ = event.text == "compacting" ? AgentChatActivity::compacting : AgentChatActivity::replying;
      emitChange();
      break;
    case va::AgentEventKind::toolStarted:
      // For this kind the event's text is the tool's name.
      activity_ = isVerifyingTool(event.text) ? AgentChatActivity::verifying : AgentChatActivity::editing;
      emitChange();
      break;
    case va::AgentEventKind::textDelta:
      activity_ = AgentChatActivity::replying;
      // Appended before the change is announced, so observers and `onText` both find the new piece
      // already included.
      partialResponse_ += event.text;
      emitChange();
      if (onText) onText(event.text);
      break;
    default:
      break;
  }
}

// Reads the stored conversation for display without starting a run. Returns nothing if there is no
// id, no metadata or no session yet.
async::Task<std::optional<AgentConversationHistory>> AgentConversationService::restore() {
  const auto self = shared_from_this();
  // Remembered before the first wait. If `startNewConversation` runs meanwhile the numbers differ
  // and the result is dropped, so the old conversation does not come back.
  const std::uint64_t generation = generation_;
  try {
    const std::optional<std::string> id = conversationId();
    if (!id) co_return std::nullopt;
    auto obtaining = options_.repository();
    const std::shared_ptr<ia::ConversationRepository> repository = co_await obtaining;
    auto reading = repository->read(options_.projectId, *id);
    const std::optional<ConversationMetadata> metadata = co_await reading;
    if (!metadata) co_return std::nullopt;
    const std::unique_ptr<va::FileSessionStore> store = repository->store(*metadata);
    auto scanning = store->read(*id);
    const std::optional<va::SessionSnapshot> snapshot = co_await scanning;
    if (generation != generation_) co_return std::nullopt;
    conversation_ = metadata;
    if (!snapshot) co_return std::nullopt;
    // A call that was started but is still pending may or may not have taken effect, so the user
    // has to decide about it.
    const bool startedCall = std::ranges::any_of(
        snapshot->pending(), [](const va::CallRecord& record) { return record.status == va::CallStatus::started; });
    const va::RunStatus status = snapshot->status();
    // A paused session without started calls can be resumed and needs no recovery; a waiting one
    // needs recovery. While a turn is running both flags stay false, since the stored state is
    // still changing.
    co_return AgentConversationHistory{
        .messages = visibleConversationMessages(*snapshot, metadata->responseDurationsMs),
        .exportReplyFailed = isExportReplyFailure(*snapshot),
        .recoveryRequired = !busy_ && (status == va::RunStatus::waiting || startedCall),
        .resumeAvailable = !busy_ && (!snapshot->pending().empty() || status == va::RunStatus::running ||
                                      status == va::RunStatus::paused)};
  } catch (...) {
    throw AgentConversationException(AgentConversationFailure::request);
  }
}

// With a run, cancels it and waits for the turn to end. During preparation it only raises the flag
// and returns at once; the turn stops at its next `checkActive` or cancels its run as soon as that
// exists.
async::Task<void> AgentConversationService::cancel() {
  const auto self = shared_from_this();
  cancelRequested_ = true;
  if (!run_) co_return;
  // Taken before the wait, because `endTurn` empties `turnDone_`.
  const async::SharedFuture<> ended = turnDone_ ? turnDone_->future() : async::SharedFuture<>::ready();
  auto cancelling = run_->cancel();
  (void)co_await cancelling;
  co_await ended;
}

// Also waits for a turn still in preparation, which `cancel` alone does not. Without a turn the
// future is ready and this returns at once.
async::Task<void> AgentConversationService::cancelAndWait() {
  const auto self = shared_from_this();
  const async::SharedFuture<> ended = turnDone_ ? turnDone_->future() : async::SharedFuture<>::ready();
  auto cancelling = cancel();
  co_await cancelling;
  co_await ended;
}

// Not allowed during a turn, which works on `conversation_`. The new generation makes a `restore`
// still under way drop its result.
void AgentConversationService::startNewConversation() {
  if (busy_) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::agentLocationBusy));
  ++generation_;
  conversation_.reset();
  startedNew_ = true;
  partialResponse_.clear();
}

// Works once; later calls return at once. The flag is set before cancelling so that the ending
// turn announces no changes on the closed stream. The cancel is not awaited and keeps the service
// alive by itself.
void AgentConversationService::dispose() {
  if (disposed_) return;
  disposed_ = true;
  cancel().detach();
  changes_.close();
}

// Files the time under the latest reply and fills gaps with empty entries: {1200} with three
// replies and 800 elapsed becomes {1200, none, 800}. Entries beyond that slot are kept.
std::vector<std::optional<std::int64_t>> mergedResponseDurations(std::vector<std::optional<std::int64_t>> durations,
                                                                 std::optional<std::int64_t> elapsed,
                                                                 std::int64_t replies) {
  // Without a time there is nothing to file, and zero replies would give the index -1.
  if (!elapsed || replies < 1) return durations;
  if (std::ssize(durations) < replies) durations.resize(static_cast<std::size_t>(replies));
  durations[static_cast<std::size_t>(replies - 1)] = elapsed;
  return durations;
}

}  // namespace velmor::features::assistant
