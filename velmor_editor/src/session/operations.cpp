// The operation journal and the command host of a sequence.

#include <velmor_editor/session/operations.hpp>

#include <utility>

#include <velmor_editor/commands/command_types.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

using project::Json;

// A value that matches none of the cases becomes unknown, so the result does not claim that an
// edit was kept or dropped.
EditOutcome editOutcome(EditorSessionEdit edit) noexcept {
  switch (edit) {
    case EditorSessionEdit::notApplicable:
      return EditOutcome::notApplicable;
    case EditorSessionEdit::notCommitted:
      return EditOutcome::notCommitted;
    case EditorSessionEdit::committed:
      return EditOutcome::committed;
  }
  return EditOutcome::unknown;
}

// A value that matches none of the cases is reported as failed, so the fallback does not promise a
// preview that is still to come.
PreviewOutcome previewOutcome(EditorSessionPreview preview) noexcept {
  switch (preview) {
    case EditorSessionPreview::notRequested:
      return PreviewOutcome::notRequested;
    case EditorSessionPreview::pending:
      return PreviewOutcome::pending;
    case EditorSessionPreview::failed:
      return PreviewOutcome::failed;
  }
  return PreviewOutcome::failed;
}

// The task a recorded processing start created: its stored result names it, else the operation
// id did.
std::string recordedTaskId(const project::TimelineOperationReceipt& row, const std::string& operationId) {
  // A row that was reserved but not completed has no result yet, which leaves the operation id as
  // the name to look for.
  if (!row.result()) return operationId;
  const Json& stored = row.result()->value();
  const auto data = stored.find("data");
  if (data == stored.end() || !data->is_object()) return operationId;
  const auto id = data->find("taskId");
  // A missing id, or one that is not a string, also falls back to the operation id. The type test
  // comes before the get, which would throw on another JSON type.
  return id != data->end() && id->is_string() ? id->get<std::string>() : operationId;
}

// Adapts executeCommand to the action that commitOperation expects, one that yields JSON instead
// of a CommandResult. The parameters are taken by value, so the coroutine owns them across the
// wait, when the caller's copies may be gone.
async::Task<Json> resultJson(EditorOperations operations, std::shared_ptr<const EditorCommand> command,
                             EditorOperationContext context) {
  const CommandResult result = co_await operations.executeCommand(std::move(command), std::move(context));
  co_return result.toJson();
}

}  // namespace

// Chooses the path that executeJournalled takes. A timelineEdit runs inside commitOperation, an
// externalOperation is reserved, run and then completed, and a notJournalled command runs with no
// journal row. For example, addCaptions is a timelineEdit and export_ an externalOperation, while
// renameMedia leaves no row and so cannot be answered from the journal later.
JournalClass journalClassOf(const EditorCommand& command) noexcept {
  using enum EditorOperation;
  switch (command.operation()) {
    case startBackgroundRemoval:
    case startVocalSeparation:
    case startSubtitleTranslation:
    case startTranscription:
    case export_:
      return JournalClass::externalOperation;
    // Edits of the timeline's own state; catalogue edits and media colour live outside its save.
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS)
    case insert:
    case importCaptions:
    case createCaptionTrack:
    case addCaptions:
    case addCaptionTranslations:
    case mergeCaptions:
    case splitCaption:
    case setCaption:
    case applyTranscription:
    case applySubtitleTranslation:
    case applyVocalSeparation:
      return JournalClass::timelineEdit;
    // The macros expand to case labels among the written ones. A repeated label does not compile,
    // so an operation can stand in one group only, and moving it to another means removing it
    // here.
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
    case importMedia:
    case renameMedia:
    case removeMedia:
    case setColor:
    case listCaptions:
    case queryCaption:
    case exportCaptions:
    case queryBackgroundRemoval:
    case cancelBackgroundRemoval:
    case queryTranscription:
    case cancelTranscription:
    case querySubtitleTranslation:
    case cancelSubtitleTranslation:
    case queryVocalSeparation:
    case cancelVocalSeparation:
    case verifyOutcomes:
    case queryTimeline:
    case analyzeAudio:
    case planBeatCuts:
    case queryMedia:
    case saveTimeline:
    case queryPreview:
    case playPreview:
    case pausePreview:
    case seekPreview:
    case retryPreview:
      break;
  }
  return JournalClass::notJournalled;
}

// Binds a request to its sequence: sequence s1 and request r become the array ["s1","r"], whose
// quoting keeps the two parts apart. The same request on another sequence therefore gives a
// different text. executeJournalled stores this text and recoverCommand compares with it, so both
// must build it here; a change of form would make rows already stored look like conflicts.
std::string journalFingerprint(const SequenceId& sequence, const std::string& requestFingerprint) {
  return project::writeJson(Json::array({sequence.value(), requestFingerprint}));
}

// EditorOperations.

async::Task<CommandResult> EditorOperations::execute(std::shared_ptr<const EditorCommand> command,
                                                     EditorOperationContext context) {
  // Runs the journalled command inside runEditAsync, which receives the operation's name, the
  // sequence, the diagnostic context and the operation id along with the body.
  const Json diagnostics = diagnosticContextFor(*command);
  const std::string operation(name(command->operation()));
  const std::string operationId = context.operationId;
  // The body captures copies of this object, the command and the context, so it does not depend on
  // the object or arguments of the call that made it.
  std::function<async::Task<CommandResult>()> body = [self = *this, command, context]() {
    return self.executeJournalled(command, context);
  };
  async::Task<CommandResult> running =
      runEditAsync<CommandResult>(*session_, operation, sequence_, std::move(body), diagnostics, operationId);
  co_return co_await std::move(running);
}

async::Task<CommandResult> EditorOperations::executeJournalled(std::shared_ptr<const EditorCommand> command,
                                                               EditorOperationContext context) const {
  // A copy: the caller's value may be a temporary of the body that started this task.
  EditorOperations self = *this;
  EditorSession& session = *self.session_;
  const JournalClass kind = journalClassOf(*command);
  // Without a fingerprint a later request could not be compared with the recorded one, so even a
  // timeline edit then runs without a journal row.
  if (kind == JournalClass::notJournalled || !context.fingerprint) {
    async::Task<CommandResult> running = self.executeCommand(command, context);
    co_return co_await std::move(running);
  }
  // The journal is asked before anything runs, so a repeated operation id gets its earlier result
  // instead of being carried out twice. An id recorded for a different request ends here with the
  // exception from recoverCommand.
  async::Task<RecoveredCommand> recovery = self.recoverCommand(context.operationId, *context.fingerprint, command);
  RecoveredCommand recovered = co_await std::move(recovery);
  // No result can mean that there is no row, that the session is busy or unsure of an outcome, or
  // that a row was reserved but not finished. In these cases the command goes on to the journalled
  // run below.
  if (recovered.result) co_return std::move(*recovered.result);

  const std::string fingerprint = journalFingerprint(self.sequence_, *context.fingerprint);
  if (kind == JournalClass::timelineEdit) {
    // The action is handed over and not run here, which leaves it to commitOperation to run the
    // edit together with its journal entry. The caller's result is then rebuilt from the JSON that
    // comes back, so toJson and fromJson must carry the same fields.
    std::function<async::Task<Json>()> action = [self, command, context] { return resultJson(self, command, context); };
    async::Task<Json> committing = session.commitOperation(context.operationId, fingerprint, std::move(action));
    const Json json = co_await std::move(committing);
    co_return CommandResult::fromJson(json);
  }
  project::TimelineSaveSession& saveSession = session.saveSession();
  // The reservation comes before the work. If the command throws or is cut short, the row stays
  // behind without a result, and recoverCommand can tell that the operation was accepted but not
  // completed.
  async::Task<void> reserving = saveSession.reserveOperation(context.operationId, fingerprint);
  co_await std::move(reserving);
  async::Task<CommandResult> running = self.executeCommand(command, context);
  CommandResult result = co_await std::move(running);
  // The receipt repeats the id and fingerprint of the reservation and adds the result. This is the
  // stored result that recoverCommand and recordedTaskId read later.
  project::TimelineOperationReceipt receipt(
      {.fingerprint = fingerprint, .operationId = context.operationId, .result = result.toJson()});
  async::Task<void> completing = saveSession.completeExternalOperation(std::move(receipt));
  co_await std::move(completing);
  co_return result;
}

// Runs the command through EditorSessionCommands and turns its outcome into a CommandResult. It
// writes no journal row itself; executeJournalled does that around it where the class of the
// command asks for it.
async::Task<CommandResult> EditorOperations::executeCommand(std::shared_ptr<const EditorCommand> command,
                                                            EditorOperationContext context) {
  // Nothing of this object is read after the first wait.
  EditorSession& session = *session_;
  EditorSessionCommands commands(session);
  async::Task<EditorSessionCommandResult> running =
      commands.executeCommand(sequence_, command, context.isCancelled, context.operationId);
  const EditorSessionCommandResult outcome = co_await std::move(running);
  const bool committed = outcome.edit == EditorSessionEdit::committed;
  // A committed edit is flushed before saveState is set to saved and before the version is read.
  // If the flush throws, no success is returned.
  if (committed) co_await session.flush();
  // Data that is absent or not an object is replaced by an empty object, because saveState is
  // added by key and that would throw on an array or a string.
  Json data = outcome.data && outcome.data->is_object() ? *outcome.data : Json::object();
  if (committed) data["saveState"] = "saved";
  // The status is succeeded whatever the edit did. A caller learns from the edit field, not from
  // the status, that nothing was committed.
  co_return CommandResult(CommandStatus::succeeded, outcome.message,
                          {.edit = editOutcome(outcome.edit),
                           .preview = previewOutcome(outcome.preview),
                           .version = session.version(),
                           .data = std::move(data)});
}

// Answers what became of an earlier operation, without running it again. An empty answer means
// that the journal cannot tell, a result is the final answer, and notStarted marks a row that has
// neither a result nor a known task. The checks go from the row to its fingerprint, then to the
// export service or the processing tasks, and last to the stored result.
async::Task<RecoveredCommand> EditorOperations::recoverCommand(std::string operationId, std::string fingerprint,
                                                               std::shared_ptr<const EditorCommand> command) {
  // Nothing of this object is read after the first wait.
  EditorSession& session = *session_;
  const SequenceId sequence = sequence_;
  // An operation in progress, or one whose outcome this session can no longer tell: the journal
  // row decides after the project is reopened.
  if (session.operationActive() || session.operationUnconfirmed()) co_return RecoveredCommand{};
  // The flush comes before the read, so that pending saves are written out before the journal is
  // consulted.
  co_await session.flush();
  async::Task<std::optional<project::TimelineOperationReceipt>> reading =
      session.saveSession().readOperation(operationId);
  const std::optional<project::TimelineOperationReceipt> row = co_await std::move(reading);
  // An unknown id gives the empty answer and not notStarted, which is kept for an operation that
  // has a row.
  if (!row) co_return RecoveredCommand{};
  // An id reused for another request, or for the same request on another sequence, is refused;
  // otherwise the caller would receive the result of work it did not ask for.
  if (row->fingerprint() != journalFingerprint(sequence, fingerprint)) {
    throw CommandRejected("operationIdConflict", "Operation ID belongs to a different request");
  }
  // An export is settled by asking the export service about the destination, even when the row
  // holds a result. The command may be null, and then the destination is unknown and the row is
  // handled like that of any other operation.
  if (command && command->operation() == EditorOperation::export_) {
    const ExportProject& exportCommand = commandAs<EditorOperation::export_>(*command);
    RuntimeEditorExport* exports = session.exportService();
    if (exports == nullptr) throw CommandRejected("unavailable", "Export service is not available");
    async::Task<std::optional<std::string>> recovering =
        exports->recoverExport(project::fileUri(exportCommand.destination()), operationId);
    const std::optional<std::string> published = co_await std::move(recovering);
    // With nothing published the answer is a rejection, not an empty answer. Because it counts as
    // a result, executeJournalled returns it and does not start the export again under the same
    // id.
    if (!published) {
      co_return RecoveredCommand{
          .result = CommandResult(CommandStatus::rejected,
                                  "Export was interrupted; explicitly retry the export. No destination was published.",
                                  {.code = "exportInterrupted"})};
    }
    co_return RecoveredCommand{.result = CommandResult(CommandStatus::succeeded, "Sequence exported",
                                                       {.data = Json{{"sequenceId", sequence.value()},
                                                                     {"destination", exportCommand.destination()}}})};
  }
  // The tasks must be restored before they are looked up, or a task from before a reopening could
  // be missed. In this session restoreProcessingTasks is ready at once and processingTask finds
  // nothing, so the stored result below decides.
  const async::SharedFuture<> restoring = session.restoreProcessingTasks();
  co_await restoring;
  // A task that is found goes before the stored result, which was written when the start completed
  // and may be older than the task's present state.
  if (std::optional<Json> task = session.processingTask(recordedTaskId(*row, operationId))) {
    co_return RecoveredCommand{
        .result = CommandResult(CommandStatus::succeeded, "Recovered processing task", {.data = std::move(*task)})};
  }
  if (row->result()) co_return RecoveredCommand{.result = CommandResult::fromJson(row->result()->value())};
  co_return RecoveredCommand{.notStarted = true};
}

// The command host.

std::vector<EditorOperation> EditorSessionCommandHost::supportedOperations() const {
  return EditorSessionCommands(*session_).supportedCommandOperations();
}

// Entry for commands from outside: it repacks the command context for the journal and goes through
// EditorOperations::execute, so diagnostics, recovery and journalling apply. The journal object is
// a local of this coroutine and lives until the awaited run has ended.
async::Task<CommandResult> EditorSessionCommandHost::execute(std::shared_ptr<const EditorCommand> command,
                                                             CommandContext context) {
  EditorOperations journal = operations();
  EditorOperationContext operationContext{.operationId = std::move(context.operationId),
                                          .fingerprint = std::move(context.fingerprint),
                                          .isCancelled = std::move(context.isCancelled)};
  async::Task<CommandResult> running = journal.execute(std::move(command), std::move(operationContext));
  co_return co_await std::move(running);
}

// The fingerprint is itself the request, written as a JSON array of a tool name and an argument
// object, such as ["tool",{}]. Decoding it gives back the command, which recoverCommand needs to
// find the destination of an export.
async::Task<RecoveredCommand> EditorSessionCommandHost::recoverCommand(std::string operationId,
                                                                       std::string fingerprint) {
  Json request;
  try {
    request = project::readJson(fingerprint);
  } catch (const project::DocumentException&) {
    throw CommandRejected("invalidArguments", "Invalid request fingerprint");
  }
  // The size is tested before the elements are read, so a short array is rejected and not indexed
  // past its end. ["tool"] and ["tool",[]] both fail here.
  if (!request.is_array() || request.size() != 2 || !request[0].is_string() || !request[1].is_object()) {
    throw CommandRejected("invalidArguments", "Invalid request fingerprint");
  }
  if (!decoder_) throw CommandRejected("unknownTool", "Unknown tool");
  std::shared_ptr<const EditorCommand> command = decoder_(request[0].get<std::string>(), request[1]);
  EditorOperations journal = operations();
  // The fingerprint is passed on as received and not written again from the parsed request. The
  // journal compares text, so a difference in spacing or key order would look like another
  // request.
  async::Task<RecoveredCommand> recovering =
      journal.recoverCommand(std::move(operationId), std::move(fingerprint), std::move(command));
  co_return co_await std::move(recovering);
}

}  // namespace velmor::editor
