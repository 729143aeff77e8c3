/*
 * Runs tool calls one at a time in order of arrival and remembers the outcome of calls that are
 * not read-only, so that a repeated operation ID gets the earlier answer instead of a second
 * execution. `invoke` decodes and fingerprints the call, consults the journal, then chains a
 * detached runQueued behind `tail`; runQueued asks the host and answers the waiters. The lookup
 * methods read the same journal, and recoverInvocation can also ask a durable host. All of them
 * share one State, held by shared_ptr so that queued runs can outlive the dispatcher. `dispose`
 * closes the queue, drains it and releases the host.
 */
#include <velmor_tools/dispatcher.hpp>

#include <algorithm>
#include <list>
#include <unordered_map>
#include <utility>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_tools/command_decoder.hpp>
#include <velmor_tools/fingerprint.hpp>

namespace velmor::tools {

namespace {

using editor::CommandRejected;
using editor::CommandStatus;
using editor::EditorCommand;
using editor::EditOutcome;
using Op = EditorOperation;

constexpr const char* kArgumentFailure = "Arguments must contain finite JSON values";

// One journaled or queued call; every waiter on it receives the same result.
struct Operation {
  explicit Operation(std::string print) : fingerprint(std::move(print)), completion(completer.future()) {}
  std::string fingerprint;
  async::Completer<CommandResult> completer;
  async::SharedFuture<CommandResult> completion;
  // Empty while the call is queued or running. Lookup, repeated calls and eviction all take a
  // value here as the sign that the call has finished.
  std::optional<CommandResult> result;
  // Set once `invoke` has handed the call over: a later finish resumes from the executor.
  bool invokeReturned = false;
};

using Journal = std::list<std::pair<std::string, std::shared_ptr<Operation>>>;

// Refusals of a tool that would have changed authored content did not commit; the others,
// unknown tools included, had nothing to commit.
EditOutcome rejectionEdit(const EditorToolDefinition* definition) noexcept {
  if (definition == nullptr || definition->readOnly() || isApplicationOperation(definition->operation())) {
    return EditOutcome::notApplicable;
  }
  switch (definition->operation()) {
    case Op::startTranscription:
    case Op::startVocalSeparation:
    case Op::cancelTranscription:
    case Op::startSubtitleTranslation:
    case Op::cancelSubtitleTranslation:
    case Op::cancelVocalSeparation:
    case Op::export_:
    case Op::setSelection:
    case Op::saveTimeline:
    case Op::playPreview:
    case Op::pausePreview:
    case Op::seekPreview:
    case Op::retryPreview:
      return EditOutcome::notApplicable;
    // An operation that is not listed counts as an edit, so a new one that leaves authored content
    // alone has to be added above or its refusals will report notCommitted.
    default:
      return EditOutcome::notCommitted;
  }
}

CommandResult rejected(const EditorToolDefinition* definition, const std::string& code, const std::string& message) {
  return CommandResult(CommandStatus::rejected, message, {.edit = rejectionEdit(definition), .code = code});
}

}  // namespace

struct EditorToolDispatcher::State {
  std::shared_ptr<editor::EditorCommandHost> host;
  // Filled by `dispose`, so that the tool list can still be given after the host is released.
  std::optional<std::vector<const EditorToolDefinition*>> snapshot;
  Journal order;
  // Index into `order`, which keeps insertion order for eviction. List iterators stay valid while
  // other entries come and go, so they can be stored here.
  std::unordered_map<std::string, Journal::iterator> journal;
  async::SharedFuture<> tail = async::SharedFuture<>::ready();
  bool closed = false;

  // The result follows table order, not the host's order. The capability listing is included even
  // if the host does not name it, and is the sole entry when there is no host.
  [[nodiscard]] std::vector<const EditorToolDefinition*> definitions() const {
    if (snapshot) return *snapshot;
    if (!host) return {editorToolDefinitionsByOperation().find(Op::capabilities)};
    const std::vector<EditorOperation> supported = host->supportedOperations();
    std::vector<const EditorToolDefinition*> list;
    for (const EditorToolDefinition& definition : editorToolDefinitions()) {
      if (definition.operation() == Op::capabilities ||
          std::find(supported.begin(), supported.end(), definition.operation()) != supported.end()) {
        list.push_back(&definition);
      }
    }
    return list;
  }

  [[nodiscard]] std::shared_ptr<Operation> find(const std::string& operationId) const {
    const auto it = journal.find(operationId);
    return it == journal.end() ? nullptr : it->second->second;
  }

  // Expects an ID that is not in the journal yet: the map's `emplace` would keep the old entry
  // while the list gained a second one.
  void record(const std::string& operationId, std::shared_ptr<Operation> operation) {
    order.emplace_back(operationId, std::move(operation));
    journal.emplace(operationId, std::prev(order.end()));
  }

  // Makes room for one more entry by dropping the oldest finished one; false when all run.
  bool evictOldestCompleted() {
    for (auto it = order.begin(); it != order.end(); ++it) {
      if (!it->second->result) continue;
      // The map entry goes first because its key is read from the list node that the next line
      // destroys. Waiters hold their own pointer to the Operation, but the ID is forgotten, and a
      // later call with it is treated as new.
      journal.erase(it->first);
      order.erase(it);
      return true;
    }
    return false;
  }

  // The next queued execution starts from here: inline when this one finished before `invoke`
  // returned (the caller's stack is short), else through the executor, so a long queue behind a
  // slow call never resumes itself recursively.
  static void handOff(async::Completer<> done, bool resumedLater) {
    async::Executor* executor = async::Executor::current();
    if (!resumedLater || executor == nullptr) {
      done.complete();
      return;
    }
    executor->post([done = std::move(done)]() mutable { done.complete(); });
  }
};

namespace {

using State = EditorToolDispatcher::State;

// One queued call: waits for the call before it, runs, answers every waiter, then lets the next
// call start. Every outcome is a result, so a failing call never breaks the queue.
async::Task<void> runQueued(std::shared_ptr<State> state, std::shared_ptr<Operation> operation,
                            std::shared_ptr<const EditorCommand> command, const EditorToolDefinition* definition,
                            CommandContext caller, async::SharedFuture<> previous, async::Completer<> done) {
  // `previous` completes when the call ahead reaches its handOff. Each path below must therefore
  // reach the handOff at the end, or the calls behind this one would wait forever.
  co_await previous;
  std::optional<CommandResult> result;
  std::optional<std::pair<std::string, std::string>> refusal;
  bool unknown = false;
  // Tested after the wait, so a call cancelled while still in the queue does not reach the host.
  if (state->closed || (caller.isCancelled && caller.isCancelled())) {
    refusal.emplace("cancelled", "Cancelled before execution");
  } else {
    try {
      if (command->operation() == Op::capabilities) {
        Json tools = Json::array();
        for (const EditorToolDefinition* available : state->definitions()) tools.push_back(available->toJson());
        result.emplace(CommandStatus::succeeded, "Available tools",
                       editor::CommandResultOptions{.data = Json{{"tools", std::move(tools)}}});
      } else {
        const std::shared_ptr<editor::EditorCommandHost> host = state->host;
        const std::vector<EditorOperation> supported = host->supportedOperations();
        if (std::find(supported.begin(), supported.end(), command->operation()) == supported.end()) {
          throw CommandRejected("unsupported", "Operation is not supported by this host");
        }
        // A durable host may already hold the result of this operation ID and fingerprint, for
        // instance when the journal entry was evicted. If so, that result is used and `execute` is
        // skipped, which keeps the change from being applied twice.
        if (!definition->readOnly()) {
          if (auto* durable = dynamic_cast<editor::DurableEditorCommandHost*>(host.get())) {
            async::Task<editor::RecoveredCommand> recovering =
                durable->recoverCommand(caller.operationId, operation->fingerprint);
            editor::RecoveredCommand recovered = co_await std::move(recovering);
            if (recovered.result) result = std::move(recovered.result);
          }
        }
        if (!result) {
          std::function<bool()> cancelled = [state, check = caller.isCancelled] {
            return state->closed || (check && check());
          };
          async::Task<CommandResult> running =
              host->execute(command, CommandContext{.operationId = caller.operationId,
                                                    .fingerprint = operation->fingerprint,
                                                    .isCancelled = std::move(cancelled)});
          result = co_await std::move(running);
        }
      }
    } catch (const CommandRejected& refused) {
      refusal.emplace(refused.code(), refused.message());
    } catch (...) {
      // Unlike a CommandRejected, another exception does not tell whether the host had already
      // changed something, so it is reported as unknown and not as a refusal.
      unknown = true;
    }
  }
  if (refusal) {
    result = rejected(definition, refusal->first, refusal->second);
  } else if (unknown || !result) {
    const bool edit = dynamic_cast<const editor::EditCommand*>(command.get()) != nullptr;
    result.emplace(CommandStatus::unknown, "Host outcome is unknown; reconcile before issuing another operation",
                   editor::CommandResultOptions{.edit = edit ? EditOutcome::unknown : EditOutcome::notApplicable,
                                                .code = "outcomeUnknown"});
  }
  // Stored before the waiters are answered, so a waiter that resumes and looks up the ID finds it
  // completed. The copy comes first because the next line moves the value away. The handOff is
  // last, so the next call starts after this one has its answer.
  operation->result = result;
  operation->completer.complete(std::move(*result));
  State::handOff(std::move(done), operation->invokeReturned);
}

}  // namespace

std::string_view name(OperationState state) noexcept {
  switch (state) {
    case OperationState::notRecorded:
      return "notRecorded";
    case OperationState::running:
      return "running";
    case OperationState::completed:
      return "completed";
    case OperationState::notStarted:
      break;
  }
  return "notStarted";
}

EditorToolDispatcher::EditorToolDispatcher(std::shared_ptr<editor::EditorCommandHost> host)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
}

EditorToolDispatcher::~EditorToolDispatcher() = default;

editor::EditorCommandHost& EditorToolDispatcher::host() const {
  if (!state_->host) throw timeline::StateFailure("Dispatcher is closed");
  return *state_->host;
}

std::vector<const EditorToolDefinition*> EditorToolDispatcher::definitions() const { return state_->definitions(); }

async::Task<CommandResult> EditorToolDispatcher::invoke(std::string toolName, Json arguments, CommandContext context) {
  const std::shared_ptr<State> state = state_;
  const EditorToolDefinition* definition = editorToolDefinitionsByName().find(toolName);
  if (state->closed) co_return rejected(definition, "closed", "Dispatcher is closed");
  if (context.operationId.empty()) co_return rejected(definition, "invalidOperationId", "Operation ID is empty");

  std::shared_ptr<const EditorCommand> command;
  std::string fingerprint;
  std::optional<CommandResult> refusal;
  // Decoding and fingerprinting use the same frozen value. Refusals here come before the journal
  // is touched, so a malformed call takes no entry and its ID stays free for a corrected one.
  try {
    const editor::FrozenJsonValue frozen = editor::freezeJson(arguments);
    command = decodeEditorCommand(toolName, *frozen);
    fingerprint = toolFingerprint(toolName, *frozen);
  } catch (const CommandRejected& refused) {
    refusal = rejected(definition, refused.code(), refused.message());
  } catch (const timeline::ArgumentFailure&) {
    refusal = rejected(definition, "invalidArguments", kArgumentFailure);
  } catch (const project::DocumentException&) {
    // Text that JSON cannot carry (not UTF-8).
    refusal = rejected(definition, "invalidArguments", kArgumentFailure);
  }
  if (refusal) co_return std::move(*refusal);

  const bool journaled = !definition->readOnly();
  if (journaled) {
    // A repeat with the same fingerprint gets the stored result, or waits for the running call;
    // its own `isCancelled` is not consulted. If op-1 was a trim to 2 seconds, sending it again
    // returns that result, while op-1 with a different fingerprint is a conflict.
    if (const std::shared_ptr<Operation> earlier = state->find(context.operationId)) {
      if (earlier->fingerprint != fingerprint) {
        co_return rejected(definition, "operationIdConflict", "Operation ID already belongs to a different request");
      }
      if (earlier->result) co_return *earlier->result;
      const async::SharedFuture<CommandResult> pending = earlier->completion;
      co_return co_await pending;
    }
    // A full journal gives up its oldest finished entry. Only when all entries are unfinished is
    // the new call refused.
    if (state->journal.size() >= kJournalCapacity && !state->evictOldestCompleted()) {
      co_return rejected(definition, "journalFull", "Operation journal capacity reached");
    }
  }

  auto operation = std::make_shared<Operation>(std::move(fingerprint));
  if (journaled) state->record(context.operationId, operation);
  const async::SharedFuture<CommandResult> completion = operation->completion;
  async::Completer<> done;
  // Takes the place at the end of the queue and receives the end of the call before it: A waits on
  // the ready tail, B on A's `done`, C on B's. There is no suspension between the journal check
  // and this line, so no other call can slip in between on the same thread.
  async::SharedFuture<> previous = std::exchange(state->tail, done.future());
  runQueued(state, operation, std::move(command), definition, std::move(context), std::move(previous), std::move(done))
      .detach();
  operation->invokeReturned = true;
  co_return co_await completion;
}

OperationReceipt EditorToolDispatcher::lookup(const std::string& operationId) const {
  const std::shared_ptr<Operation> operation = state_->find(operationId);
  if (!operation) return {};
  if (!operation->result) return {.state = OperationState::running};
  return {.state = OperationState::completed, .result = operation->result};
}

// An ID used for a different request throws instead of returning that request's receipt. An ID not
// in the journal skips the comparison.
OperationReceipt EditorToolDispatcher::lookupInvocation(const Json& arguments, const std::string& toolName,
                                                        const std::string& operationId) const {
  const std::shared_ptr<Operation> operation = state_->find(operationId);
  if (operation && operation->fingerprint != toolFingerprint(toolName, *editor::freezeJson(arguments))) {
    throw CommandRejected("operationIdConflict", "Operation ID belongs to a different request");
  }
  return lookup(operationId);
}

async::Task<OperationReceipt> EditorToolDispatcher::recoverInvocation(Json arguments, std::string toolName,
                                                                      std::string operationId) {
  const std::shared_ptr<State> state = state_;
  OperationReceipt receipt = lookupInvocation(arguments, toolName, operationId);
  // Running calls and those with a definite result are answered from the journal. Only an
  // unrecorded ID or an unknown outcome is worth asking the host about.
  if (receipt.state == OperationState::running ||
      (receipt.state == OperationState::completed && receipt.result->status() != CommandStatus::unknown)) {
    co_return receipt;
  }
  const auto durable = std::dynamic_pointer_cast<editor::DurableEditorCommandHost>(state->host);
  if (durable) {
    const std::string fingerprint = toolFingerprint(toolName, *editor::freezeJson(arguments));
    async::Task<editor::RecoveredCommand> recovering = durable->recoverCommand(operationId, fingerprint);
    editor::RecoveredCommand recovered = co_await std::move(recovering);
    if (recovered.result) {
      // Replaces the unknown outcome, so later lookups and repeats see the recovered one. The
      // entry is searched for again because it may have been evicted during the await.
      if (const std::shared_ptr<Operation> operation = state->find(operationId)) operation->result = recovered.result;
      co_return OperationReceipt{.state = OperationState::completed, .result = std::move(recovered.result)};
    }
    // Reported only if the journal has no entry either; a call recorded with an unknown outcome
    // keeps that receipt.
    if (recovered.notStarted && receipt.state == OperationState::notRecorded) {
      co_return OperationReceipt{.state = OperationState::notStarted};
    }
  }
  co_return receipt;
}

// The tool list is saved while the host is still there, then `closed` stops new calls and turns
// those not yet started into cancellations. The host is released only after the tail completes,
// since a running call may still use it. A repeated call skips the closing but waits for the same
// tail.
async::Task<void> EditorToolDispatcher::dispose() {
  const std::shared_ptr<State> state = state_;
  if (!state->closed) {
    try {
      state->snapshot = state->definitions();
    } catch (...) {
      // A host that cannot list its operations offers only the capability listing.
      state->snapshot =
          std::vector<const EditorToolDefinition*>{editorToolDefinitionsByOperation().find(Op::capabilities)};
    }
    state->closed = true;
  }
  const async::SharedFuture<> tail = state->tail;
  co_await tail;
  state->host.reset();
}

}  // namespace velmor::tools
