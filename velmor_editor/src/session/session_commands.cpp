// Command execution of the session: admission, the dispatch on the operation, the edit step, and
// the supported operations and preview data that commands read.

#include <velmor_editor/session/session_commands.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/commands/command_types.hpp>
#include <velmor_editor/session/clip_speed.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/exports.hpp>
#include <velmor_editor/session/media_commands.hpp>
#include <velmor_editor/session/media_workflows.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

using Edit = EditorSessionEdit;
using Preview = EditorSessionPreview;
using timeline::SequenceId;

// The defaults suit reads: no edit applies and no preview update was requested. Code that may have
// changed something must pass an Edit value itself, or the caller is told that the question does
// not arise.
EditorSessionCommandResult answer(std::string message, const Json& data, Edit edit = Edit::notApplicable,
                                  Preview preview = Preview::notRequested) {
  return EditorSessionCommandResult{std::move(message), edit, preview, freezeJson(data)};
}

Json saveStateData(const EditorSession& session) { return Json{{"saveState", session.dirty() ? "pending" : "saved"}}; }

// Commits are told by the running task's edit scope: another caller's edit published while this
// command waited belongs to that caller's scope.
bool committedInScope(const EditorSession& session) {
  const std::shared_ptr<detail::EditDiagnosticScope> scope = detail::currentEditScope();
  // All three conditions are needed. There may be no scope at all, the scope may belong to another
  // session, or it may exist without having seen a commit.
  return scope && scope->session == &session && scope->commitReported;
}

// Call this after the edit has finished and within the same task. The flag is set by the commit,
// so an earlier call would report notCommitted.
Edit editOutcome(const EditorSession& session) {
  return committedInScope(session) ? Edit::committed : Edit::notCommitted;
}

// Turns an absent service into an "unsupported" rejection, so callers can use the reference
// without a null check. The session keeps the object; nothing is handed over.
EditorMediaWorkflows& workflowsOf(const EditorSession& session) {
  EditorMediaWorkflows* workflows = session.mediaWorkflows();
  if (workflows == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  return *workflows;
}

Json tasksData(const std::vector<Json>& tasks) { return Json{{"tasks", tasks}}; }

// An exception_ptr does not show its type, so the failure is rethrown and sorted by the handlers.
// The pointer must not be null, which editStep ensures by testing it first. The four listed types
// count as an edit that does not fit the timeline; anything else yields false and is left to the
// caller.
bool isInvalidEdit(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const timeline::TimelineModelException&) {
    return true;
  } catch (const timeline::layout::LayoutException&) {
    return true;
  } catch (const timeline::ArgumentFailure&) {
    return true;
  } catch (const std::invalid_argument&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Speed and alignment run in the session; every other edit goes to the command service.
async::Task<std::optional<EditorMediaImportResult>> performEdit(EditorSession& session, SequenceId sequence,
                                                                std::shared_ptr<const EditCommand> command,
                                                                std::function<bool()> isCancelled) {
  // An empty result means that there is no import to describe, not that the edit failed; failures
  // leave as exceptions. The operations are spelled out without a default, which lets a compiler
  // that checks enum switches point out a new one.
  switch (command->operation()) {
    case EditorOperation::setSpeed: {
      const SetClipSpeed& speed = commandAs<EditorOperation::setSpeed>(*command);
      EditorClipSpeed(session).setClipSpeed(sequence, timeline::ElementId(speed.clipId()), speed.speed());
      co_return std::nullopt;
    }
    case EditorOperation::alignClip: {
      // The shared_ptr form of commandAs shares ownership of the command with alignClip while it
      // is suspended. Setting the speed above completes without suspending, so a plain reference
      // is enough there.
      const std::shared_ptr<const AlignClip> align = commandAs<EditorOperation::alignClip>(command);
      co_await session.alignClip(sequence, align, isCancelled);
      co_return std::nullopt;
    }
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_SESSION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROCESSING_TASK_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_CAPTION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_MEDIA_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
    case EditorOperation::delete_:
    case EditorOperation::move:
    case EditorOperation::trim:
    case EditorOperation::deleteMany:
    case EditorOperation::split:
    case EditorOperation::splitMany:
    case EditorOperation::place:
    case EditorOperation::setTransform:
    case EditorOperation::setAudio:
    case EditorOperation::editMask:
    case EditorOperation::editKeyframe:
    case EditorOperation::editKeyframes:
    case EditorOperation::setCanvas:
    case EditorOperation::undo:
    case EditorOperation::redo:
      break;
  }
  co_return co_await session.commands().executeEdit(sequence, command, isCancelled);
}

// Runs the edit and then reduces what happened to one answer or one exception. The edit scope, not
// the absence of an exception, decides whether a plain edit counts as committed; an import is
// judged by its own count.
async::Task<EditorSessionCommandResult> editStep(EditorSession& session, SequenceId sequence,
                                                 std::shared_ptr<const EditCommand> command,
                                                 std::function<bool()> isCancelled) {
  std::optional<EditorMediaImportResult> imported;
  std::exception_ptr failure;
  try {
    imported = co_await performEdit(session, sequence, command, isCancelled);
  } catch (...) {
    // The failure is kept rather than handled on the spot, so that the code below can weigh it
    // against the commit state before choosing between an answer and an exception.
    failure = std::current_exception();
  }
  if (failure) {
    reportEditFailure(session, failure);
    // This test must come before the one for invalid edits. An exception can arrive after the
    // timeline has already changed, and reporting a rejection then would invite the caller to
    // repeat an edit that is in place. The answer therefore says committed and marks only the
    // preview as failed.
    if (committedInScope(session)) {
      co_return answer("Edit committed; reconcile preview state", Json::object(), Edit::committed, Preview::failed);
    }
    if (isInvalidEdit(failure)) throw CommandRejected("invalidEdit", "Edit is invalid for the current timeline");
    // Failures outside the four invalid-edit types go on as they were, so their own type and
    // message reach the caller.
    std::rethrow_exception(failure);
  }
  if (imported) {
    Json media = Json::array();
    for (const EditorMediaAsset& asset : imported->media) {
      media.push_back(Json{{"mediaId", asset.mediaId}, {"name", asset.name}});
    }
    // The count of added items settles the outcome here. An import with added 0 and duplicates 3
    // completes normally but is reported as notCommitted, while added 1 is enough for committed.
    co_return answer("Media import completed",
                     Json{{"added", imported->added}, {"duplicates", imported->duplicates}, {"media", media}},
                     imported->added > 0 ? Edit::committed : Edit::notCommitted);
  }
  // Finishing without a commit is a normal result, for example when the requested state already
  // held. Only a committed edit leaves the preview pending.
  if (!committedInScope(session)) co_return answer("No change needed", saveStateData(session), Edit::notCommitted);
  co_return answer("Edit committed", saveStateData(session), Edit::committed, Preview::pending);
}

// Translations are stored through the ordinary addCaptions path. Each cue carries its text and the
// id of the caption it translates, and the other cue fields keep their defaults. The expected
// version is passed on, so the inner command states the same precondition as the outer one.
Json addTranslations(EditorMediaWorkflows& captions, const SequenceId& sequence,
                     const AddCaptionTranslations& command) {
  std::vector<CaptionCueInput> cues;
  for (const CaptionTranslationInput& cue : command.cues()) {
    cues.push_back(CaptionCueInput{.text = cue.text, .sourceCaptionId = cue.sourceCaptionId});
  }
  return captions.addCaptions(sequence, AddCaptions(command.roleId(), std::move(cues), command.expectedVersion()));
}

async::Task<EditorSessionCommandResult> captionCommand(EditorSession& session, SequenceId sequence,
                                                       std::shared_ptr<const EditorCommand> command,
                                                       std::function<bool()> isCancelled) {
  using enum EditorOperation;
  // Fetched before the switch, so without media workflows every caption operation is rejected,
  // reads included.
  EditorMediaWorkflows& captions = workflowsOf(session);
  // The reads answer at once; the edits are committed when the command's own scope committed.
  Json data;
  const char* message = "Caption";
  switch (command->operation()) {
    case exportCaptions: {
      // The local shared_ptr keeps the typed command alive across the await. The other awaited
      // cases in this switch follow the same pattern.
      const std::shared_ptr<const ExportCaptions> c = commandAs<exportCaptions>(command);
      data = co_await captions.exportCaptions(sequence, c);
      co_return answer("Caption", data);
    }
    case queryCaption:
      co_return answer("Caption", captions.queryCaption(sequence, commandAs<queryCaption>(*command).captionId()));
    case listCaptions:
      co_return answer("Caption", captions.listCaptions(sequence, commandAs<listCaptions>(*command)));
    case importCaptions: {
      const std::shared_ptr<const ImportCaptions> c = commandAs<importCaptions>(command);
      data = co_await captions.importCaptions(sequence, c);
      break;
    }
    case addCaptions:
      data = captions.addCaptions(sequence, commandAs<addCaptions>(*command));
      break;
    case createCaptionTrack:
      data = captions.createCaptionTrack(sequence, commandAs<createCaptionTrack>(*command));
      break;
    case addCaptionTranslations:
      data = addTranslations(captions, sequence, commandAs<addCaptionTranslations>(*command));
      break;
    case mergeCaptions:
      captions.mergeCaptions(sequence, commandAs<mergeCaptions>(*command));
      // The ids in the answer are the ones the command named, that is, the captions that went into
      // the merge. The id of a resulting caption is not reported here.
      data = Json{{"captionIds", commandAs<mergeCaptions>(*command).captionIds()}};
      break;
    case splitCaption:
      captions.splitCaption(sequence, commandAs<splitCaption>(*command));
      // Likewise the id of the caption that was split, taken from the command and not from the
      // result of the split.
      data = Json{{"captionId", commandAs<splitCaption>(*command).captionId()}};
      break;
    case setCaption:
      captions.setCaption(sequence, commandAs<setCaption>(*command));
      // Read back after the edit, so the answer shows the caption as it now stands and not merely
      // the requested fields. Swapping the two calls would return the old caption.
      data = captions.queryCaption(sequence, commandAs<setCaption>(*command).captionId());
      break;
    case applyTranscription: {
      const std::shared_ptr<const ApplyTranscription> c = commandAs<applyTranscription>(command);
      data = co_await captions.applyTranscription(sequence, c, isCancelled);
      break;
    }
    case applySubtitleTranslation: {
      const std::shared_ptr<const ApplySubtitleTranslation> c = commandAs<applySubtitleTranslation>(command);
      data = co_await captions.applySubtitleTranslation(sequence, c, isCancelled);
      break;
    }
    case applyVocalSeparation: {
      const std::shared_ptr<const ApplyVocalSeparation> c = commandAs<applyVocalSeparation>(command);
      data = co_await captions.applyVocalSeparation(sequence, c, isCancelled);
      message = "Vocal stems";
      break;
    }
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_SESSION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROCESSING_TASK_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_MEDIA_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
      throw CommandRejected("unsupported", "Operation is not available");
  }
  // Shared by all cases that break. The outcome is worked out here, after any awaited work has
  // ended, because the scope must have had its chance to record the commit.
  co_return answer(message, data, editOutcome(session));
}

// Same contract as workflowsOf: a session without this service rejects the operation, and the
// reference belongs to the session.
EditorVocalSeparations& vocalSeparationsOf(const EditorSession& session) {
  EditorVocalSeparations* separations = session.vocalSeparations();
  if (separations == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  return *separations;
}

EditorTranscriptions& transcriptionsOf(const EditorSession& session) {
  EditorTranscriptions* transcriptions = session.transcriptions();
  if (transcriptions == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  return *transcriptions;
}

// One label per kind of task, so that start, query and cancel of the same kind answer with the
// same message and callers tell them apart by the data.
constexpr const char* kRemoval = "Background removal";
constexpr const char* kSeparation = "Vocal separation task";
constexpr const char* kTranslation = "Subtitle translation task";
constexpr const char* kTranscription = "Transcription task";

// The rows of background removal and vocal separation.
async::Task<EditorSessionCommandResult> mediaTaskCommand(EditorSession& session, SequenceId sequence,
                                                         std::shared_ptr<const EditorCommand> command,
                                                         std::optional<std::string> operationId) {
  using enum EditorOperation;
  // Handles six operations on behalf of taskCommand, its only caller. The supplied operationId is
  // passed to the start calls only; queries and cancels identify a task by its own id.
  switch (command->operation()) {
    case startBackgroundRemoval: {
      const StartBackgroundRemoval& c = commandAs<startBackgroundRemoval>(*command);
      auto starting = session.backgroundRemovals().start(c.clipId(), c.mediaId(), c.name(), sequence,
                                                         BackgroundRemovalStart{.operationId = operationId});
      const std::shared_ptr<BackgroundRemovalTask> task = co_await std::move(starting);
      // Reports the task as it stands once start has delivered it. Later progress has to be
      // fetched with the matching query.
      co_return answer(kRemoval, task->toJson());
    }
    case queryBackgroundRemoval: {
      EditorBackgroundRemovals& removals = session.backgroundRemovals();
      const std::optional<std::string>& id = commandAs<queryBackgroundRemoval>(*command).taskId();
      co_return answer(kRemoval, id ? removals.task(*id)->toJson() : tasksData(removals.taskForms()));
    }
    case cancelBackgroundRemoval: {
      const std::string& id = commandAs<cancelBackgroundRemoval>(*command).taskId();
      co_await session.backgroundRemovals().cancel(id);
      // The task is looked up again after the awaited cancel, so the answer reflects its state
      // afterwards and not the state before the request.
      co_return answer(kRemoval, session.backgroundRemovals().task(id)->toJson());
    }
    case startVocalSeparation: {
      EditorVocalSeparations& separations = vocalSeparationsOf(session);
      const std::shared_ptr<const StartVocalSeparation> c = commandAs<startVocalSeparation>(command);
      auto starting = separations.start(c, operationId);
      const std::shared_ptr<EditorVocalSeparationTask> task = co_await std::move(starting);
      co_return answer(kSeparation, task->toJson());
    }
    case queryVocalSeparation: {
      EditorVocalSeparations& separations = vocalSeparationsOf(session);
      const std::optional<std::string>& id = commandAs<queryVocalSeparation>(*command).taskId();
      co_return answer(kSeparation, id ? separations.task(*id)->toJson() : tasksData(separations.taskForms()));
    }
    case cancelVocalSeparation: {
      EditorVocalSeparations& separations = vocalSeparationsOf(session);
      const std::string& id = commandAs<cancelVocalSeparation>(*command).taskId();
      // Unlike background removal, this cancel is not awaited. The state read on the next line is
      // the one that holds directly after the request.
      separations.cancel(id);
      co_return answer(kSeparation, separations.task(id)->toJson());
    }
    // Reached only if taskCommand starts forwarding an operation that has no case here. It then
    // ends in the same rejection as other unsupported operations.
    default:
      break;
  }
  throw CommandRejected("unsupported", "Operation is not available");
}

// The processing task rows: a query without a task id lists every task of its kind.
async::Task<EditorSessionCommandResult> taskCommand(EditorSession& session, SequenceId sequence,
                                                    std::shared_ptr<const EditorCommand> command,
                                                    std::optional<std::string> operationId) {
  using enum EditorOperation;
  switch (command->operation()) {
    case startBackgroundRemoval:
    case queryBackgroundRemoval:
    case cancelBackgroundRemoval:
    case startVocalSeparation:
    case queryVocalSeparation:
    case cancelVocalSeparation: {
      // Both values can be moved because this branch does not use them again. The command is
      // copied, which gives the called coroutine its own share of it.
      auto answering = mediaTaskCommand(session, std::move(sequence), command, std::move(operationId));
      co_return co_await std::move(answering);
    }
    case startSubtitleTranslation: {
      EditorTranscriptions& transcriptions = transcriptionsOf(session);
      const std::shared_ptr<const StartSubtitleTranslation> c = commandAs<startSubtitleTranslation>(command);
      // The await yields the started task, whose JSON becomes the answer. The sequence is not part
      // of this call, whereas starting a transcription below passes it along.
      co_return answer(kTranslation, (co_await transcriptions.startTranslation(c, operationId))->toJson());
    }
    case querySubtitleTranslation: {
      EditorTranscriptions& transcriptions = transcriptionsOf(session);
      const std::optional<std::string>& id = commandAs<querySubtitleTranslation>(*command).taskId();
      co_return answer(kTranslation, id ? transcriptions.translationTask(*id)->toJson()
                                        : tasksData(transcriptions.translationTasks()));
    }
    case cancelSubtitleTranslation: {
      EditorTranscriptions& transcriptions = transcriptionsOf(session);
      const std::string& id = commandAs<cancelSubtitleTranslation>(*command).taskId();
      transcriptions.cancelTranslation(id);
      co_return answer(kTranslation, transcriptions.translationTask(id)->toJson());
    }
    case startTranscription: {
      EditorTranscriptions& transcriptions = transcriptionsOf(session);
      const std::shared_ptr<const StartTranscription> c = commandAs<startTranscription>(command);
      co_return answer(kTranscription, (co_await transcriptions.start(c, operationId, sequence))->toJson());
    }
    case queryTranscription: {
      EditorTranscriptions& transcriptions = transcriptionsOf(session);
      const std::optional<std::string>& id = commandAs<queryTranscription>(*command).taskId();
      co_return answer(kTranscription,
                       id ? transcriptions.task(*id)->toJson() : tasksData(transcriptions.transcriptionTasks()));
    }
    case cancelTranscription: {
      EditorTranscriptions& transcriptions = transcriptionsOf(session);
      const std::string& id = commandAs<cancelTranscription>(*command).taskId();
      transcriptions.cancel(id);
      co_return answer(kTranscription, transcriptions.task(id)->toJson());
    }
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_SESSION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_CAPTION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_MEDIA_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
      break;
  }
  throw CommandRejected("unsupported", "Operation is not available");
}

// Builds all expectations before verification begins, so one malformed entry stops the whole
// command and no partial result is returned. Format and type errors become invalidArguments
// rejections; other exceptions pass through unchanged. The try block also spans the awaited
// verification, so the same exception types coming from there are reported in the same way.
async::Task<EditorSessionCommandResult> verifyOutcomesCommand(EditorSession& session, SequenceId sequence,
                                                              std::shared_ptr<const VerifyEditorOutcomes> command) {
  EditorMediaWorkflows& workflows = workflowsOf(session);
  try {
    std::vector<EditorExpectation> expectations;
    for (const FrozenJsonValue& expectation : command->expectations()) {
      expectations.push_back(EditorExpectation::fromJson(*expectation));
    }
    const Json data = co_await workflows.verifyOutcomes(sequence, std::move(expectations));
    co_return answer("Declared structural outcomes", data);
  } catch (const EditorFormatException&) {
    throw CommandRejected("invalidArguments", "Invalid outcome expectation");
  } catch (const Json::type_error&) {
    throw CommandRejected("invalidArguments", "Invalid outcome expectation fields");
  } catch (const EditorTypeException&) {
    throw CommandRejected("invalidArguments", "Invalid outcome expectation fields");
  }
}

async::Task<EditorSessionCommandResult> exportCommand(EditorSession& session, SequenceId sequence,
                                                      std::shared_ptr<const ExportProject> command,
                                                      std::function<bool()> isCancelled,
                                                      std::optional<std::string> operationId) {
  // Must be read before the export starts. Other edits can be published while the export is
  // awaited, and reading the version afterwards could name a state later than the one exported. If
  // the session goes from version A to B meanwhile, the answer still says A.
  const std::string before = session.version();
  const async::SharedFuture<std::string> exported =
      session.exports().start(sequence, command, isCancelled, operationId);
  const std::string destination = co_await exported;
  co_return answer("Sequence exported", Json{{"sequenceId", sequence.value()},
                                             {"destination", exportDestinationPath(destination)},
                                             {"exportedVersion", before}});
}

async::Task<EditorSessionCommandResult> controlPreviewCommand(EditorSession& session, SequenceId sequence,
                                                              std::shared_ptr<const ControlPreview> command) {
  PreviewController* preview = session.preview();
  // Controlling needs an attached preview and has its own error code for the lack of one. A plain
  // query does not fail in that case, because previewData falls back to a default state.
  if (preview == nullptr) throw CommandRejected("previewUnavailable", "No preview is attached");
  co_await preview->controlPreview(sequence, command->action(), command->at());
  // Read after the awaited control call, so the state returned is the one that follows the action.
  co_return answer("Preview state", EditorSessionCommands(session).previewData(sequence));
}

async::Task<EditorSessionCommandResult> queryMediaCommand(EditorSession& session, SequenceId sequence) {
  EditorMediaService* service = session.mediaService();
  if (service == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  const std::vector<EditorMediaAsset> assets = co_await service->query();
  // The sequence was checked on admission, but it may have been closed while the media query was
  // suspended, so it is checked again before an answer is built.
  session.commands().ensureOpen(sequence);
  Json media = Json::array();
  for (const EditorMediaAsset& asset : assets) {
    media.push_back(Json{{"mediaId", asset.mediaId}, {"name", asset.name}, {"metadata", asset.metadata}});
  }
  co_return answer("Project media", Json{{"media", media}});
}

// Catalog changes are judged by the flag the media command returns and not by the edit scope, so
// false means notCommitted even though the command succeeded.
EditorSessionCommandResult catalogAnswer(bool changed) {
  if (changed) return answer("Media catalog updated", Json::object(), Edit::committed);
  return answer("No change needed", Json::object(), Edit::notCommitted);
}

// Relies on admitted having already checked support, cancellation and version, and repeats none of
// that. Operations that need longer handling go to a helper coroutine; short ones are answered in
// place. A new operation needs a case here as well as an entry in supportedCommandOperations.
async::Task<EditorSessionCommandResult> dispatch(EditorSession& session, SequenceId sequence,
                                                 std::shared_ptr<const EditorCommand> command,
                                                 std::function<bool()> isCancelled,
                                                 std::optional<std::string> operationId) {
  using enum EditorOperation;
  switch (command->operation()) {
    case verifyOutcomes: {
      const std::shared_ptr<const VerifyEditorOutcomes> c = commandAs<verifyOutcomes>(command);
      co_return co_await verifyOutcomesCommand(session, sequence, c);
    }
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROCESSING_TASK_COMMANDS)
      co_return co_await taskCommand(session, sequence, command, operationId);
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_CAPTION_COMMANDS)
      co_return co_await captionCommand(session, sequence, command, isCancelled);
    case export_: {
      const std::shared_ptr<const ExportProject> c = commandAs<export_>(command);
      co_return co_await exportCommand(session, sequence, c, isCancelled, operationId);
    }
    case saveTimeline:
      co_await session.saveTimeline();
      // The save state is read after the save completes, so it can still say pending if the
      // session has become dirty again in the meantime.
      co_return answer("Project saved", saveStateData(session));
    case playPreview:
    case pausePreview:
    case seekPreview:
    case retryPreview: {
      // One class carries the four.
      const std::shared_ptr<const ControlPreview> c = commandAs<playPreview>(command);
      co_return co_await controlPreviewCommand(session, sequence, c);
    }
    case queryPreview:
      co_return answer("Preview state", EditorSessionCommands(session).previewData(sequence));
    case removeMedia: {
      // The local object lives in this coroutine's frame and therefore outlasts the awaited call.
      EditorMediaCommands media(session);
      co_return catalogAnswer(co_await media.removeMedia(commandAs<removeMedia>(*command).mediaId()));
    }
    case renameMedia: {
      EditorMediaCommands media(session);
      const RenameMedia& rename = commandAs<renameMedia>(*command);
      co_return catalogAnswer(co_await media.renameMedia(rename.mediaId(), rename.name()));
    }
    case planBeatCuts: {
      const std::shared_ptr<const PlanBeatCuts> c = commandAs<planBeatCuts>(command);
      const Json plan = co_await workflowsOf(session).planBeatCuts(sequence, c, isCancelled);
      // Only a plan is returned and nothing is edited, hence the default outcome. Each action that
      // commits can move the session to a new version, so a caller that sends an expected version
      // has to read it afresh before every step.
      co_return answer("Beat cut plan; execute actions sequentially using each latest version, then save and verify",
                       plan);
    }
    case analyzeAudio: {
      const std::shared_ptr<const AnalyzeAudio> c = commandAs<analyzeAudio>(command);
      const Json features = co_await workflowsOf(session).analyzeAudio(sequence, c, isCancelled);
      co_return answer("Audio features; energy and accents are candidates, not semantic labels", features);
    }
    case queryMedia:
      co_return co_await queryMediaCommand(session, sequence);
    case queryTimeline:
      co_return answer("Timeline",
                       EditorSessionCommands(session).timelineReadout(sequence, commandAs<queryTimeline>(*command)));
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS)
    case insert:
    case importMedia:
    case setColor: {
      // This cast is unchecked. Every operation that leads here must be carried by a class derived
      // from EditCommand; adding a label for any other kind of command would give undefined
      // behaviour instead of an error.
      const auto edit = std::static_pointer_cast<const EditCommand>(command);
      co_return co_await editStep(session, sequence, edit, isCancelled);
    }
    // These operations are not carried out by the session, so they leave the switch and end in the
    // rejection below.
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
      break;
  }
  throw CommandRejected("unsupported", "Operation is not available");
}

// The order of the checks matters. Restoring tasks can suspend and can change what is supported,
// so cancellation, support and version are all tested after it, against the state the command will
// actually meet.
async::Task<EditorSessionCommandResult> admitted(EditorSession& session, SequenceId sequence,
                                                 std::shared_ptr<const EditorCommand> command,
                                                 std::function<bool()> isCancelled,
                                                 std::optional<std::string> operationId) {
  session.commands().ensureOpen(sequence);
  const async::SharedFuture<> restored = session.restoreProcessingTasks();
  // Must finish before the supported operations are computed: querying, cancelling or applying a
  // transcription may be offered only because earlier tasks exist, and restored tasks count among
  // them.
  co_await restored;
  // Looked at after the wait, since the caller may have given up during it. An empty function
  // means that the caller offers no way to cancel, and calling it would throw, hence the first
  // test.
  if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Cancelled before execution");
  const std::vector<EditorOperation> supported = EditorSessionCommands(session).supportedCommandOperations();
  if (std::ranges::find(supported, command->operation()) == supported.end()) {
    throw CommandRejected("unsupported", "Operation is not available");
  }
  // Versions are compared for equality only, so any difference is stale, whichever side is newer.
  // A command without an expected version skips the check. Nothing in this function suspends
  // between the comparison and the call to dispatch, so no await here can make the result
  // outdated.
  if (command->expectedVersion() && *command->expectedVersion() != session.version()) {
    throw CommandRejected("staleVersion", "Read the current state before editing");
  }
  co_return co_await dispatch(session, std::move(sequence), std::move(command), std::move(isCancelled),
                              std::move(operationId));
}

}  // namespace

async::Task<EditorSessionCommandResult> EditorSessionCommands::executeCommand(
    SequenceId sequence, std::shared_ptr<const EditorCommand> command, std::function<bool()> isCancelled,
    std::optional<std::string> operationId) {
  // Binding the session to a local reference lets the callback capture the session itself and not
  // this object, which can be a short-lived temporary, as in
  // EditorSessionCommands(session).previewData(...). The session has to outlive the returned task.
  EditorSession& session = session_;
  const std::string operation(name(command->operation()));
  const Json context = diagnosticContextFor(*command);
  // Everything but the session is captured by copy, because this function is no coroutine and its
  // parameters may be gone before the callback runs. The copies are also made before sequence and
  // operationId are moved from in the return statement.
  std::function<async::Task<EditorSessionCommandResult>()> action = [&session, sequence, command, isCancelled,
                                                                     operationId] {
    return admitted(session, sequence, command, isCancelled, operationId);
  };
  // Runs the action under the session's edit handling together with the operation name and
  // diagnostic context, which describe the command even when admission rejects it.
  return runEditAsync<EditorSessionCommandResult>(session, operation, std::move(sequence), std::move(action), context,
                                                  std::move(operationId));
}

// Computed anew on each call, since backends and task lists can change while the session runs. The
// admission check uses it purely as a set, so the order of the entries has no effect there.
std::vector<EditorOperation> EditorSessionCommands::supportedCommandOperations() const {
  using enum EditorOperation;
  std::vector<EditorOperation> operations;
  // Only starting a removal depends on a backend. Query and cancel are listed regardless, so tasks
  // that already exist stay reachable without one.
  if (session_.backgroundRemovals().hasBackend()) operations.push_back(startBackgroundRemoval);
  operations.insert(operations.end(),
                    {queryBackgroundRemoval, verifyOutcomes, cancelBackgroundRemoval, analyzeAudio, planBeatCuts,
                     listCaptions, createCaptionTrack, addCaptionTranslations, addCaptions, queryCaption, setCaption,
                     splitCaption, mergeCaptions, importCaptions, exportCaptions});
  if (const EditorTranscriptions* transcriptions = session_.transcriptions()) {
    const bool recognition = transcriptions->recognitionAvailable();
    if (recognition) operations.push_back(startTranscription);
    // Existing tasks keep their follow-up operations even when recognition is gone. With
    // recognition unavailable and one earlier task, query, cancel and apply are listed but start
    // is not; with no task either, none of the four is. Translation below follows the same rule
    // with its own tasks.
    if (recognition || !transcriptions->transcriptionTasks().empty()) {
      operations.insert(operations.end(), {queryTranscription, cancelTranscription, applyTranscription});
    }
    const bool translation = transcriptions->translationAvailable();
    if (translation) operations.push_back(startSubtitleTranslation);
    if (translation || !transcriptions->translationTasks().empty()) {
      operations.insert(operations.end(),
                        {querySubtitleTranslation, cancelSubtitleTranslation, applySubtitleTranslation});
    }
  }
  // Here the follow-up operations depend only on the service being present, with no look at its
  // task list. Availability governs the start alone.
  if (const EditorVocalSeparations* separations = session_.vocalSeparations()) {
    if (separations->available()) operations.push_back(startVocalSeparation);
    operations.insert(operations.end(), {queryVocalSeparation, cancelVocalSeparation, applyVocalSeparation});
  }
  // Listed whatever the state of the session. An operation missing from the whole list is rejected
  // on admission even if dispatch has a case for it. Being listed does not guarantee success: the
  // preview controls appear here with no preview attached and are then rejected as
  // previewUnavailable.
  operations.insert(
      operations.end(),
      {export_,      editKeyframes, alignClip,   saveTimeline, queryPreview, playPreview,   pausePreview, seekPreview,
       retryPreview, renameMedia,   removeMedia, deleteMany,   splitMany,    queryTimeline, delete_,      move,
       trim,         undo,          redo,        setTransform, setAudio,     setSpeed,      editMask,     editKeyframe,
       split,        place,         setCanvas,   setColor,     queryMedia,   insert,        importMedia});
  return operations;
}

// Always yields a complete set of flags: without a controller, or when the controller has no state
// for the sequence, they come from a default EditorPreviewState. Callers can thus read the flags
// without checking that the keys exist.
Json EditorSessionCommands::previewData(const SequenceId& sequence) const {
  std::optional<EditorPreviewState> queried;
  if (const PreviewController* preview = session_.preview()) queried = preview->queryPreview(sequence);
  const EditorPreviewState state = queried.value_or(EditorPreviewState{});
  Json data{{"sequenceId", sequence.value()},
            {"available", state.available},
            {"ready", state.ready},
            {"busy", state.busy},
            {"playing", state.playing},
            {"failed", state.failed},
            {"hasUnavailableMedia", state.hasUnavailableMedia}};
  // These keys are written only when a value is present, so readers must treat a missing key as
  // unknown and not as zero. A dropped frame count of 0 appears as 0, while an unmeasured one
  // leaves the key out.
  if (state.position) data["position"] = state.position->toJson();
  if (state.duration) data["duration"] = state.duration->toJson();
  if (state.presentedVideoFrameCount) data["presentedVideoFrameCount"] = *state.presentedVideoFrameCount;
  if (state.droppedVideoFrameCount) data["droppedVideoFrameCount"] = *state.droppedVideoFrameCount;
  if (state.maximumVideoFrameGapMs) data["maximumVideoFrameGapMs"] = *state.maximumVideoFrameGapMs;
  if (state.maximumVideoFrameGapAfterFrame) {
    data["maximumVideoFrameGapAfterFrame"] = *state.maximumVideoFrameGapAfterFrame;
  }
  return data;
}

}  // namespace velmor::editor
