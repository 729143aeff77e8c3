/*
 * Drives one agent run from creation to settlement by repeating a loop over the session snapshot:
 * finish pending tool calls, fold in queued user texts, then either ask the model or decide
 * whether its last answer ends the run. Changes to the snapshot go through one serialized write
 * chain, and the in-memory copy is replaced only after the store has accepted the new one.
 * Cancellation travels through a shared token, while exceptions that escape the loop are turned
 * into a saved status before the final future resolves. A run is built by the factory and can be
 * started once.
 */
#include <velmor_agent/run/agent_run.hpp>

#include <set>

#include <velmor_agent/context/context_summarizer.hpp>
#include <velmor_agent/errors.hpp>

namespace velmor::agent {

namespace {

// Callers use this only to test for blank text; input made up entirely of whitespace comes back
// empty.
std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// `kind` stays empty for a cancelled run, because cancellation has no failure category.
struct MappedFailure {
  RunStatus status;
  std::optional<RunFailure> kind;
};

// Classifies by rethrowing and letting the first matching handler win, so a derived exception type
// must stay ahead of its base. The last handler catches whatever is left, so no exception escapes.
// For example, HTTP 401 gives authentication, while HTTP 500 gives connection.
MappedFailure runFailureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AgentCancelled&) {
    return {RunStatus::cancelled, std::nullopt};
  } catch (const ContextOverflow&) {
    return {RunStatus::failed, RunFailure::contextBudget};
  } catch (const ModelHttpException& e) {
    const bool denied = e.httpStatus() == 401 || e.httpStatus() == 403;
    return {RunStatus::failed, denied ? RunFailure::authentication : RunFailure::connection};
  } catch (const ModelConnectionException&) {
    return {RunStatus::failed, RunFailure::connection};
  } catch (const async::AsyncException& e) {
    return {RunStatus::failed,
            e.code() == async::AsyncErrorCode::timeout ? RunFailure::connection : RunFailure::request};
  } catch (const ModelProtocolException&) {
    return {RunStatus::failed, RunFailure::protocol};
  } catch (const AgentException& e) {
    return {RunStatus::failed, e.kind() == AgentErrorKind::format ? RunFailure::protocol : RunFailure::request};
  } catch (...) {
    return {RunStatus::failed, RunFailure::request};
  }
}

// Builds a new vector and leaves `history` untouched, since callers pass the history of the live
// snapshot, which must not change before its save succeeds. Only `more` is moved from.
std::vector<AgentMessage> appended(const std::vector<AgentMessage>& history, std::vector<AgentMessage> more) {
  std::vector<AgentMessage> out;
  out.reserve(history.size() + more.size());
  out.insert(out.end(), history.begin(), history.end());
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

// Encoding the parts as a JSON array keeps their borders unambiguous: ("a","b-c") and ("a-b","c")
// would collide if joined with dashes. Equal inputs give the same ID, and tools receive it through
// their context.
std::string operationIdOf(const std::string& sessionId, const std::string& runId, const std::string& callId) {
  return compactJson(Json::array({sessionId, runId, callId}));
}

// Valid only for a call whose `execute` has not been invoked, because the result states `executed:
// false`.
ToolResult cancelledBeforeExecution() {
  return ToolResult("Cancelled before execution by user", true, Json{{"code", "cancelled"}, {"executed", false}});
}

}  // namespace

namespace detail {

// `base` is the cost of the system prompt and tools, which summarizing history cannot reduce, so
// nothing is due once it fills the budget. Otherwise the trigger is 80% of the remaining room:
// with base 2000 and budget 10000 the threshold is 2000 + 8000 * 0.8 = 8400.
bool compactionDue(std::int64_t used, std::int64_t base, std::int64_t budget) noexcept {
  if (base >= budget) return false;
  const double threshold = static_cast<double>(base) + static_cast<double>(budget - base) * 0.8;
  return static_cast<double>(used) >= threshold || used > budget;
}

// Returns the index of the first message to keep verbatim; those from `covered` up to it are to be
// summarized. The walk goes backwards and keeps the longest safe tail that fits a quarter of the
// input budget. With a budget of 8000, if the tail from 7 measures 1500 and the one from 6
// measures 2300, and both are safe, the result is 7. If no safe tail fits, the result is the full
// length and nothing stays verbatim.
std::int64_t summaryBoundary(const ContextBuilder& builder, const std::vector<AgentMessage>& history,
                             std::int64_t covered) {
  const std::int64_t keep = builder.maxInputTokens() / 4;
  const auto length = static_cast<std::int64_t>(history.size());
  std::int64_t boundary = length;
  for (std::int64_t i = length - 1; i > covered; --i) {
    // An unsafe index is passed over without ending the search, so an earlier safe one can still
    // be chosen.
    if (!isSafeSummaryBoundary(history, i)) continue;
    const std::vector<AgentMessage> tail(history.begin() + i, history.end());
    if (builder.measureInput("", builder.projectHistory(tail)) > keep) break;
    boundary = i;
  }
  return boundary;
}

}  // namespace detail

// The cancellation handler must come before the general one, or the text would be whatever
// `what()` returns instead of this fixed name.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AgentCancelled&) {
    return "AgentCancelled";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

// A repeated tool name replaces the earlier definition but keeps its position: [a1, b, a2] becomes
// [a2, b]. The result is a shared pointer because the coroutines call `shared_from_this`.
std::shared_ptr<AgentRun> AgentRun::create(CompletionCheck completionCheck, const HarnessContextBuilder& builder,
                                           const ModelAdapter& adapter, OnSettled onSettled, SessionSnapshot snapshot,
                                           SessionStore& store, std::vector<AgentTool> tools) {
  std::shared_ptr<AgentRun> run(
      new AgentRun(std::move(completionCheck), builder, adapter, std::move(onSettled), std::move(snapshot), store));
  std::set<std::string> names;
  for (AgentTool& t : tools) {
    if (names.insert(t.name()).second) {
      run->tools_.push_back(t);
    } else {
      for (AgentTool& kept : run->tools_) {
        if (kept.name() == t.name()) kept = t;
      }
    }
  }
  // Runtime tools end up in `tools_` and may hold this callback; a strong pointer here could make
  // the run own itself and never be freed.
  std::weak_ptr<AgentRun> weak = run;
  for (AgentTool& runtime : builder.runtimeTools(
           [weak] {
             const auto self = weak.lock();
             if (!self) throwState("Run has ended");
             return self->snapshot_;
           },
           run->tools_)) {
    // Unlike duplicates among the caller's tools, a clash with a runtime tool aborts creation, so
    // neither one silently replaces the other.
    if (names.contains(runtime.name())) throwArgument("Reserved runtime tool name: " + runtime.name());
    names.insert(runtime.name());
    run->tools_.push_back(std::move(runtime));
  }
  return run;
}

// The counter continues from the stored sequence, so numbering does not restart when a saved
// session is resumed.
AgentRun::AgentRun(CompletionCheck completionCheck, const HarnessContextBuilder& builder, const ModelAdapter& adapter,
                   OnSettled onSettled, SessionSnapshot snapshot, SessionStore& store)
    : adapter_(adapter),
      builder_(builder),
      store_(store),
      completionCheck_(std::move(completionCheck)),
      onSettled_(std::move(onSettled)),
      snapshot_(std::move(snapshot)),
      counter_(snapshot_.sequence()) {}

// The shared pointer is a by-value parameter, so the coroutine frame keeps the run alive until
// `drive` has finished, even if the caller drops its own reference.
async::Task<> AgentRun::runInScope(std::shared_ptr<AgentRun> run) {
  auto scoped = run->diagnostics_->scope<void>([run] { return run->drive(); });
  co_await scoped;
}

// Returns without waiting for the run to end; the outcome arrives through `done_`.
void AgentRun::start() {
  if (started_) throwState("Run already started");
  started_ = true;
  runInScope(shared_from_this()).detach();
}

async::Task<SessionSnapshot> AgentRun::cancel() {
  auto self = shared_from_this();
  // Once the run is settling, a cancel merely waits for the outcome. The completion check is the
  // exception: it can still be interrupted although `finishing_` is set.
  if ((finishing_ && !checking_) || isSettled()) co_return co_await done_.future();
  // Repeated cancels share one save. It records the stop request, so a resumed run stops too, and
  // drops user texts that were still queued.
  if (!cancelSave_.valid()) {
    cancelSave_ = save([](const SessionSnapshot&) {
      return SnapshotChanges(Json{{"stopRequested", true}, {"queued", Json::array()}});
    });
  }
  // The token is cancelled without waiting for the save, so a slow store does not delay the stop.
  token_.cancel();
  try {
    co_await cancelSave_;
  } catch (...) {
    // The failed save ends the run; `done` carries it.
  }
  co_return co_await done_.future();
}

// ---- the write chain ----

async::SharedFuture<> AgentRun::save(Mutation mutation) {
  // Takes the current tail as predecessor and installs its own future as the new tail before
  // returning, so writes run one at a time in the order of the calls. Two futures are needed:
  // `result` reports this write's failure to its caller, while `chained` only signals that the
  // next write may begin.
  async::Completer<> chained;
  async::Completer<> result;
  async::SharedFuture<> future = result.future();
  async::SharedFuture<> previous = std::exchange(writeTail_, chained.future());
  ++writesQueued_;
  write(std::move(previous), std::move(chained), std::move(result), std::move(mutation)).detach();
  return future;
}

// The mutation receives the snapshot current at its turn, not the one at the time of the call, so
// queued edits build on each other. Mutations should therefore read their argument rather than
// captured state.
async::Task<> AgentRun::write(async::SharedFuture<> previous, async::Completer<> chained, async::Completer<> result,
                              Mutation mutation) {
  auto self = shared_from_this();
  co_await previous;
  try {
    auto measured = diagnostics_->measure("save", [this, &mutation]() -> async::Task<> {
      // After one failed write the later ones fail with the same error without reaching the store,
      // so nothing is saved on top of a lost change.
      if (saveFailure_) std::rethrow_exception(saveFailure_);
      SnapshotChanges changes = mutation(snapshot_);
      // The new revision is one above the current one, and the store is also given the revision it
      // was derived from: revision 8 is saved together with 7.
      changes.set("revision", snapshot_.revision() + 1).set("sequence", counter_);
      SessionSnapshot next = snapshot_.update(changes);
      auto saving = store_.save(next, snapshot_.revision());
      co_await saving;
      snapshot_ = std::move(next);
    });
    co_await measured;
    result.complete();
  } catch (...) {
    if (!saveFailure_) saveFailure_ = std::current_exception();
    result.fail(std::current_exception());
  }
  // Completed after a failure as well; otherwise later writes and `waitForWrites` would hang.
  chained.complete();
}

// Another write may be queued while the tail is awaited, so it repeats until the count is
// unchanged across a wait. It does not report failed writes; `drainWrites` does.
async::Task<> AgentRun::waitForWrites() {
  for (;;) {
    const std::uint64_t queued = writesQueued_;
    const async::SharedFuture<> tail = writeTail_;
    co_await tail;
    if (queued == writesQueued_) co_return;
  }
}

async::Task<> AgentRun::drainWrites() {
  co_await waitForWrites();
  if (saveFailure_) std::rethrow_exception(saveFailure_);
}

async::Task<> AgentRun::changeState(RunStatus status, std::optional<std::string> error,
                                    std::optional<RunFailure> failure) {
  // Counted before the save so that the stored sequence already includes the state event; the
  // `true` passed to `emit` below prevents counting it twice. The event goes out only if the save
  // succeeded.
  ++counter_;
  auto saved = save([status, error, failure](const SessionSnapshot&) {
    // Error and failure are written even when null, which clears the values left by an earlier
    // state.
    return SnapshotChanges(Json{{"status", std::string(name(status))},
                                {"error", error ? Json(*error) : Json(nullptr)},
                                {"failure", failure ? Json(std::string(name(*failure))) : Json(nullptr)}});
  });
  co_await saved;
  emit(AgentEventKind::state, std::string(name(status)), true);
}

void AgentRun::setPhase(AgentRunPhase phase) {
  if (phase == phase_) return;
  phase_ = phase;
  emit(AgentEventKind::phase, std::string(name(phase)));
}

void AgentRun::emit(AgentEventKind kind, std::string text, bool counted) {
  // Events after closing are dropped and not counted.
  if (events_.isClosed()) return;
  if (!counted) ++counter_;
  events_.add(AgentEvent{kind, std::move(text)});
}

// ---- driving ----

async::Task<> AgentRun::drive() {
  // `raised` is what stopped the loop, `failure` is what rejects `done_`. A model error therefore
  // normally completes `done_` with a snapshot whose status is failed; only a failed save or
  // settle callback makes the future itself fail.
  auto self = shared_from_this();
  std::exception_ptr failure;
  std::exception_ptr raised;
  try {
    co_await loop();
  } catch (...) {
    raised = std::current_exception();
  }
  // Handled outside the catch block because C++ does not allow `co_await` inside a handler.
  if (raised) {
    const MappedFailure mapped = runFailureOf(raised);
    try {
      auto stateChange = changeState(mapped.status, failureText(raised), mapped.kind);
      co_await stateChange;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  finishing_ = true;
  // Stops any work that still holds the token once the run has failed.
  if (snapshot_.status() == RunStatus::failed || saveFailure_) token_.cancel();
  co_await waitForWrites();
  if (!failure && saveFailure_) failure = saveFailure_;
  // Runs after the last write and before `done_` resolves, so whoever awaits the run sees the
  // callback's work finished. Its error does not displace an earlier one.
  if (onSettled_) {
    try {
      co_await onSettled_();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  events_.close();
  if (failure) {
    done_.fail(failure);
  } else {
    done_.complete(snapshot_);
  }
}

async::Task<> AgentRun::loop() {
  // A stop request stored in the snapshot takes effect at once on resumption.
  if (snapshot_.stopRequested()) token_.cancel();
  auto stateChange = changeState(RunStatus::running);
  co_await stateChange;
  for (;;) {
    // Pending calls come before the cancellation test, so a cancelled run still records results
    // for calls that had not started.
    if (!snapshot_.pending().empty()) {
      if (!co_await executePending()) co_return;
    }
    if (token_.isCancelled()) {
      auto stateChange2 = changeState(RunStatus::cancelled);
      co_await stateChange2;
      co_return;
    }
    co_await waitForWrites();
    if (!snapshot_.queued().empty()) {
      // Texts move to history and leave the queue in one save, so an interruption can neither lose
      // nor repeat them.
      auto saved = save([](const SessionSnapshot& s) {
        std::vector<AgentMessage> more;
        for (const std::string& text : s.queued()) more.emplace_back(MessageRole::user, text);
        SnapshotChanges changes(Json{{"queued", Json::array()}});
        changes.history(appended(s.history(), std::move(more)));
        return changes;
      });
      co_await saved;
    }
    // Taken after the save above, which replaces the snapshot this reference points into. An empty
    // history counts as unanswered and goes to the model.
    const auto& history = snapshot_.history();
    const bool answered =
        !history.empty() && history.back().role() == MessageRole::assistant && history.back().calls().empty();
    if (!answered) {
      if (!co_await modelTurn()) co_return;
    } else {
      if (!co_await windUp()) co_return;
    }
  }
}

BuildOptions AgentRun::buildOptions(std::optional<ContextSummary> summary) const {
  BuildOptions options;
  // `compactContextInner` overrides this start for its own measurement.
  options.requiredHistoryStart = snapshot_.runStart();
  options.taskStart = snapshot_.runStart();
  options.skillIds = snapshot_.skillIds();
  options.summary = std::move(summary);
  return options;
}

std::vector<AgentMessage> AgentRun::runMessages() const {
  const auto& history = snapshot_.history();
  // A start beyond the end is clamped: with 10 messages and a start of 12 the result is empty.
  const auto start = static_cast<std::size_t>(std::clamp<std::int64_t>(snapshot_.runStart(), 0, history.size()));
  return std::vector<AgentMessage>(history.begin() + static_cast<std::ptrdiff_t>(start), history.end());
}

// The pointer refers into `tools_`, which is filled during creation, so it stays valid across
// awaits. Null means an unknown name, which callers must handle.
const AgentTool* AgentRun::tool(const std::string& toolName) const {
  for (const AgentTool& t : tools_) {
    if (t.name() == toolName) return &t;
  }
  return nullptr;
}

// Returns false only when the turn budget is used up and the run is paused. True sends the loop
// back to look at the snapshot again, even if no request was sent.
async::Task<bool> AgentRun::modelTurn() {
  if (snapshot_.turns() >= snapshot_.maxTurns()) {
    auto stateChange = changeState(RunStatus::paused, "Model turn budget exhausted");
    co_await stateChange;
    co_return false;
  }
  co_await compactContext();
  // Read after compaction, which may just have added a newer summary.
  const std::optional<ContextSummary> summary =
      snapshot_.summaries().empty() ? std::nullopt : std::optional(snapshot_.summaries().back());
  ModelRequest request = diagnostics_->measureNow("prepare", [&] {
    return builder_.build(token_, snapshot_.history(), snapshot_.system(), tools_, buildOptions(summary));
  });
  co_await drainWrites();
  token_.throwIfCancelled();
  // A text queued in the meantime is missing from the built request, so the loop must fold it in
  // and build again.
  if (!snapshot_.queued().empty()) co_return true;
  // The turn is counted before the request is sent, so an interrupted request still uses up
  // budget.
  auto saved = save([](const SessionSnapshot& s) { return SnapshotChanges(Json{{"turns", s.turns() + 1}}); });
  co_await saved;
  co_await drainWrites();
  // No request has gone out yet, so the count is given back: 4 became 5 and returns to 4.
  if (token_.isCancelled() || !snapshot_.queued().empty()) {
    auto saved2 = save([](const SessionSnapshot& s) { return SnapshotChanges(Json{{"turns", s.turns() - 1}}); });
    co_await saved2;
    co_return true;
  }

  std::optional<ModelResponse> response;
  {
    auto events = diagnostics_->modelEvents(adapter_, std::move(request), token_).iterate();
    // Reading continues past the final response so that any event after it is detected as an
    // error.
    while (std::optional<ModelEvent> event = co_await events.next()) {
      token_.throwIfCancelled();
      if (response) throwState("Model emitted an event after its final response");
      if (const auto* delta = std::get_if<TextDelta>(&*event)) {
        emit(AgentEventKind::textDelta, delta->text);
      } else {
        response = std::get<ModelResponse>(std::move(*event));
      }
    }
  }
  token_.throwIfCancelled();
  if (!response) throwState("Model stream ended without a final response");
  // Blank text is accepted when tool calls come with it.
  if (trimmed(response->text()).empty() && response->toolCalls().empty()) {
    throw ModelProtocolException("Empty model response");
  }

  // IDs must be unique across the whole run, not just this response, because operation IDs are
  // derived from them and two calls would otherwise share one.
  std::set<std::string> ids;
  for (const AgentMessage& message : runMessages()) {
    for (const ToolCall& call : message.calls()) ids.insert(call.id());
  }
  for (const ToolCall& call : response->toolCalls()) {
    if (!ids.insert(call.id()).second) throwState("Duplicate tool call ID: " + call.id());
  }
  std::vector<ToolCall> calls;
  for (const ToolCall& call : response->toolCalls()) {
    // Arguments of an unknown tool are kept as received; `executePending` later answers such a
    // call with an error result.
    const AgentTool* known = tool(call.name());
    Json arguments =
        known != nullptr ? normalizeToolArguments(*call.arguments(), *known->inputSchema()) : Json(*call.arguments());
    calls.emplace_back(call.id(), call.name(), std::move(arguments));
  }
  AgentMessage message(MessageFields{.role = MessageRole::assistant,
                                     .text = response->text(),
                                     .usage = response->usage(),
                                     .calls = calls,
                                     .providerData = *response->providerData()});
  const std::string sessionId = snapshot_.id();
  const std::string runId = snapshot_.runId().value_or("");
  // The assistant message and its planned records go into the same save, so a resumed session
  // finds a record for each call in that message.
  auto saved3 = save([message, calls, sessionId, runId](const SessionSnapshot& s) {
    std::vector<CallRecord> records;
    for (const ToolCall& call : calls) {
      records.push_back(CallRecord{call, operationIdOf(sessionId, runId, call.id()), CallStatus::planned, {}});
    }
    SnapshotChanges changes;
    changes.history(appended(s.history(), {message}));
    changes.pending(std::move(records));
    return changes;
  });
  co_await saved3;
  emit(AgentEventKind::message, message.text());
  co_return true;
}

// Decides whether an answer ends the run: first an unfinished plan, then newly queued texts, then
// the optional completion check. False means a final, paused or cancelled status was saved; true
// sends the loop round again.
async::Task<bool> AgentRun::windUp() {
  bool noticeDue = false;
  if (const std::optional<Json> plan = latestPlan(runMessages())) {
    bool blocked = false;
    bool allCompleted = true;
    for (const Json& step : (*plan)["steps"]) {
      if (step["status"] == "blocked") blocked = true;
      if (step["status"] != "completed") allCompleted = false;
    }
    // Steps [completed, pending] call for a notice; [completed, blocked] do not, since a blocked
    // step lets the run end. An empty list counts as completed.
    noticeDue = !blocked && !allCompleted;
  }
  if (noticeDue) {
    if (snapshot_.turns() < snapshot_.maxTurns()) {
      // The notice is stored as a user message, so the loop sees an unanswered history and takes
      // another turn.
      auto saved = save([](const SessionSnapshot& s) {
        SnapshotChanges changes;
        changes.history(
            appended(s.history(), {AgentMessage(MessageFields{
                                      .role = MessageRole::user, .text = continuationNotice, .runtimeNotice = true})}));
        return changes;
      });
      co_await saved;
      co_return true;
    }
    auto stateChange = changeState(RunStatus::paused, "Unfinished plan; model turn budget exhausted");
    co_await stateChange;
    co_return false;
  }
  // Set before the wait so that a cancel from here on waits for the outcome; lowered again if a
  // queued text reopens the run.
  finishing_ = true;
  co_await waitForWrites();
  if (!snapshot_.queued().empty()) {
    finishing_ = false;
    co_return true;
  }
  if (!completionCheck_) {
    auto stateChange2 = changeState(token_.isCancelled() ? RunStatus::cancelled : RunStatus::completed);
    co_await stateChange2;
    co_return false;
  }
  token_.throwIfCancelled();
  emit(AgentEventKind::toolStarted, "completion_check");
  // Makes the run cancellable again while the check is running. It must be lowered on the throwing
  // path too.
  checking_ = true;
  ToolResult result("", false);
  try {
    auto checking = completionCheck_(snapshot_, token_);
    result = co_await checking;
  } catch (...) {
    checking_ = false;
    throw;
  }
  checking_ = false;
  token_.throwIfCancelled();
  co_await waitForWrites();
  // A text that arrived during the check makes its result out of date, so the result is dropped
  // before being stored.
  if (!snapshot_.queued().empty()) {
    finishing_ = false;
    co_return true;
  }
  const Json evidence = {{"runId", snapshot_.runId() ? Json(*snapshot_.runId()) : Json(nullptr)},
                         {"result", result.toJson()}};
  auto evidenceSaved =
      save([evidence](const SessionSnapshot&) { return SnapshotChanges(Json{{"completionEvidence", evidence}}); });
  co_await evidenceSaved;
  if (!result.isError()) {
    auto stateChange3 = changeState(token_.isCancelled() ? RunStatus::cancelled : RunStatus::completed);
    co_await stateChange3;
    co_return false;
  }
  // A failed check reopens the run. With turns left the model gets the differences; without, the
  // run pauses and keeps the evidence.
  finishing_ = false;
  if (snapshot_.turns() >= snapshot_.maxTurns()) {
    auto stateChange4 = changeState(RunStatus::paused, "Artifact verification has unresolved differences");
    co_await stateChange4;
    co_return false;
  }
  const std::string notice = "[Runtime artifact verification, not a new user request] " + compactJson(result.toJson()) +
                             " Inspect current state and resolve these differences before declaring completion. Do "
                             "not change the acceptance criteria merely to match incorrect output.";
  // Evidence for the rejected answer is cleared in the same save that adds the notice.
  auto saved2 = save([notice](const SessionSnapshot& s) {
    SnapshotChanges changes(Json{{"completionEvidence", nullptr}});
    changes.history(appended(
        s.history(), {AgentMessage(MessageFields{.role = MessageRole::user, .text = notice, .runtimeNotice = true})}));
    return changes;
  });
  co_await saved2;
  co_return true;
}

// ---- compaction ----

async::Task<> AgentRun::compactContext() {
  // The phase returns to responding on both paths, so an error cannot leave it at compacting.
  try {
    auto measured = diagnostics_->measure("compactionCheck", [this] { return compactContextInner(); });
    co_await measured;
  } catch (...) {
    setPhase(AgentRunPhase::responding);
    throw;
  }
  setPhase(AgentRunPhase::responding);
}

// Measures the context, picks a boundary, summarizes and stores the summary only if it helps. Each
// early return leaves the snapshot as it was, and the turn goes on with the existing context.
// History is not shortened; a summary just records how many leading messages it covers.
async::Task<> AgentRun::compactContextInner() {
  const std::shared_ptr<const ModelContextSummarizer> summarizer = builder_.summarizer();
  if (!summarizer || !snapshot_.pending().empty()) co_return;
  // A copy, because the references and iterators below must survive awaits during which a save may
  // replace `snapshot_`.
  const SessionSnapshot at = snapshot_;
  const std::vector<AgentMessage>& history = at.history();
  const std::optional<ContextSummary> last =
      at.summaries().empty() ? std::nullopt : std::optional(at.summaries().back());
  const std::int64_t covered = last ? last->coveredMessages : 0;
  const std::int64_t budget = builder_.maxInputTokens();

  std::int64_t used = 0;
  try {
    BuildOptions options = buildOptions(last);
    options.requiredHistoryStart = covered;
    const ModelRequest request = builder_.build(token_, history, at.system(), tools_, options);
    used = builder_.measureInput(request.system, request.messages, request.tools);
  } catch (const ContextOverflow&) {
    // One over the budget makes compaction due whenever the base cost leaves any room.
    used = budget + 1;
  }
  const std::string prepared = builder_.prepareSystem(at.system(), history, at.runStart());
  const std::vector<AgentTool> selected = builder_.selectTools(history, tools_);
  const std::int64_t base = builder_.measureInput(prepared, {}, selected);
  if (!detail::compactionDue(used, base, budget)) co_return;

  const std::int64_t boundary = detail::summaryBoundary(builder_, history, covered);
  if (boundary <= covered) co_return;

  setPhase(AgentRunPhase::compacting);
  std::vector<AgentMessage> input;
  // Only the latest summary is used later, so the new one must absorb the old. If the last covers
  // 20 messages and the boundary is 35, the input is that summary plus messages 20 to 34, and the
  // new one covers 35.
  if (last) input.emplace_back(MessageRole::user, "Previous continuation summary: " + last->text);
  {
    const std::vector<AgentMessage> part(history.begin() + covered, history.begin() + boundary);
    for (AgentMessage& m : builder_.projectHistory(part)) input.push_back(std::move(m));
  }
  std::string text;
  try {
    auto summarizing =
        diagnostics_->measure("summary", [&summarizer, &input, this] { return summarizer->summarize(input, token_); });
    text = co_await summarizing;
  } catch (const AgentCancelled&) {
    throw;
  } catch (...) {
    co_return;
  }
  token_.throwIfCancelled();
  if (trimmed(text).empty()) co_return;
  const std::vector<AgentMessage> rest(history.begin() + boundary, history.end());
  const std::int64_t after = builder_.measureInput(prepared + "\n" + text, builder_.projectHistory(rest), selected);
  // The summary must both shrink the context and fit: with 9000 used, a result of 9200 is rejected
  // even under a budget of 10000.
  if (!(after < used && after <= budget)) co_return;
  ContextSummary summary{text, boundary, summarizer->source()};
  // A trial build with the options of the real request, so a summary that would still overflow is
  // not stored.
  try {
    (void)builder_.build(token_, history, at.system(), tools_, buildOptions(summary));
  } catch (const ContextOverflow&) {
    co_return;
  }
  auto saved = save([summary](const SessionSnapshot& s) {
    std::vector<ContextSummary> summaries = s.summaries();
    summaries.push_back(summary);
    SnapshotChanges changes;
    changes.summaries(std::move(summaries));
    return changes;
  });
  co_await saved;
}

// ---- pending calls ----

ToolContext AgentRun::toolContext(const CallRecord& record) const { return ToolContext{record.operationId, token_}; }

// Marks the record finished and appends the tool message in one save. Since `executePending` skips
// finished records, a resumed run does not add the same result twice.
async::Task<> AgentRun::finishCall(std::size_t index, ToolResult result) {
  const CallRecord record = snapshot_.pending().at(index);
  auto saved = save([index, record, result](const SessionSnapshot& s) {
    std::vector<CallRecord> pending = s.pending();
    pending.at(index) = CallRecord{record.call, record.operationId, CallStatus::finished, result};
    AgentMessage message(MessageFields{.role = MessageRole::tool,
                                       .text = compactJson(result.toJson()),
                                       .callId = record.call.id(),
                                       .resultId = record.operationId,
                                       .isError = result.isError()});
    SnapshotChanges changes;
    changes.pending(std::move(pending));
    changes.history(appended(s.history(), {std::move(message)}));
    return changes;
  });
  co_await saved;
  emit(AgentEventKind::toolFinished, result.text());
}

async::Task<> AgentRun::replaceRecord(std::size_t index, CallRecord record) {
  auto saved = save([index, record](const SessionSnapshot& s) {
    std::vector<CallRecord> pending = s.pending();
    pending.at(index) = record;
    SnapshotChanges changes;
    changes.pending(std::move(pending));
    return changes;
  });
  co_await saved;
}

// Runs the calls one by one, moving each record from planned to started to finished. Returns false
// when an outcome is uncertain and the run was set to waiting.
async::Task<bool> AgentRun::executePending() {
  for (std::size_t i = 0; i < snapshot_.pending().size(); ++i) {
    CallRecord record = snapshot_.pending()[i];
    if (record.status == CallStatus::finished) continue;
    const AgentTool* known = tool(record.call.name());
    // A record already started comes from an interrupted execution that may have had effects.
    // Running it again could repeat them, so the tool must be able to tell what happened.
    if (record.status == CallStatus::started) {
      if (known == nullptr || !known->canRecover()) {
        auto stateChange = changeState(RunStatus::waiting, "Cannot establish outcome: " + record.operationId);
        co_await stateChange;
        co_return false;
      }
      ToolRecovery recovery;
      std::exception_ptr recoveryFailure;
      try {
        auto recovering = known->recover(record.call, toolContext(record));
        recovery = co_await recovering;
      } catch (...) {
        recoveryFailure = std::current_exception();
      }
      if (recoveryFailure) {
        auto stateChange2 = changeState(RunStatus::waiting, "Recovery failed: " + failureText(recoveryFailure));
        co_await stateChange2;
        co_return false;
      }
      if (recovery.status == RecoveryStatus::completed && recovery.result) {
        auto finished = finishCall(i, *recovery.result);
        co_await finished;
        continue;
      }
      // A recovery that claims completion but carries no result is reported as "unknown" and also
      // leaves the run waiting.
      if (recovery.status != RecoveryStatus::notStarted) {
        const std::string status =
            recovery.status == RecoveryStatus::completed ? std::string("unknown") : std::string(name(recovery.status));
        auto stateChange3 = changeState(RunStatus::waiting, "Tool outcome: " + status);
        co_await stateChange3;
        co_return false;
      }
      // Confirmed as not started, the call returns to planned and passes through the same
      // cancellation and validation steps as a new one.
      record = CallRecord{record.call, record.operationId, CallStatus::planned, {}};
      auto replaced = replaceRecord(i, record);
      co_await replaced;
    }
    if (token_.isCancelled()) {
      auto finished2 = finishCall(i, cancelledBeforeExecution());
      co_await finished2;
      continue;
    }
    // A refusal becomes an error result the model can react to; it does not stop the run. An
    // exception from validation is treated the same way.
    std::optional<std::string> refusal;
    if (known == nullptr) {
      refusal = "Unknown tool: " + record.call.name();
    } else {
      try {
        refusal = known->validate(*record.call.arguments());
      } catch (...) {
        refusal = "Invalid arguments: " + failureText(std::current_exception());
      }
    }
    if (refusal) {
      auto finished3 = finishCall(i, ToolResult(*refusal, true));
      co_await finished3;
      continue;
    }
    // Saved before execution, so an interruption during the call leaves a started record for
    // recovery to examine.
    auto replaced2 = replaceRecord(i, CallRecord{record.call, record.operationId, CallStatus::started, {}});
    co_await replaced2;
    // Checked again because a cancel may have arrived during the save; the tool has still not run.
    if (token_.isCancelled()) {
      auto finished4 = finishCall(i, cancelledBeforeExecution());
      co_await finished4;
      continue;
    }
    emit(AgentEventKind::toolStarted, record.call.name());
    std::optional<ToolResult> result;
    std::exception_ptr executeFailure;
    try {
      auto measured = diagnostics_->measure(
          "tool", [known, record, this] { return known->execute(record.call, toolContext(record)); });
      result = co_await measured;
    } catch (...) {
      executeFailure = std::current_exception();
    }
    // An exception does not prove the tool had no effect, so the record stays started and the run
    // waits. Errors a tool returns as a result finish normally.
    if (executeFailure) {
      auto stateChange4 =
          changeState(RunStatus::waiting, "Tool outcome requires reconciliation: " + failureText(executeFailure));
      co_await stateChange4;
      co_return false;
    }
    auto finished5 = finishCall(i, *result);
    co_await finished5;
  }
  // The results are already in history, so the records can be dropped together. Compaction is
  // skipped while any remain.
  bool allFinished = true;
  for (const CallRecord& record : snapshot_.pending())
    allFinished = allFinished && record.status == CallStatus::finished;
  if (allFinished) {
    auto saved = save([](const SessionSnapshot&) {
      SnapshotChanges changes;
      changes.pending({});
      return changes;
    });
    co_await saved;
  }
  co_return true;
}

}  // namespace velmor::agent
