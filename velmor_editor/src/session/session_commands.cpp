// Command execution of the session: admission, the dispatch by command class, the edit step, and
// the supported operations and preview data that commands read.

#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/commands/clip_speed.hpp>
#include <velmor_editor/commands/media_commands.hpp>
#include <velmor_editor/commands/media_edit_commands.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/exports.hpp>
#include <velmor_editor/session/media_workflows.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace velmor::editor {

namespace {

using Edit = EditorSessionEdit;
using Preview = EditorSessionPreview;
using timeline::SequenceId;

EditorSessionCommandResult answer(std::string message, const Json& data, Edit edit = Edit::notApplicable,
                                  Preview preview = Preview::notRequested) {
  return EditorSessionCommandResult{std::move(message), edit, preview, freezeJson(data)};
}

Json saveStateData(const EditorSession& session) { return Json{{"saveState", session.dirty() ? "pending" : "saved"}}; }

// Commits are told by the running task's edit scope: another caller's edit published while this
// command waited belongs to that caller's scope.
bool committedInScope(const EditorSession& session) {
  const std::shared_ptr<detail::EditDiagnosticScope> scope = detail::currentEditScope();
  return scope && scope->session == &session && scope->commitReported;
}

Edit editOutcome(const EditorSession& session) {
  return committedInScope(session) ? Edit::committed : Edit::notCommitted;
}

EditorMediaWorkflows& workflowsOf(const EditorSession& session) {
  EditorMediaWorkflows* workflows = session.mediaWorkflows();
  if (workflows == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  return *workflows;
}

Json tasksData(const std::vector<Json>& tasks) { return Json{{"tasks", tasks}}; }

Json backgroundRemovalTask(EditorBackgroundRemovals& removals, const std::string& taskId) {
  for (const Json& task : removals.tasks()) {
    const auto id = task.find("taskId");
    if (id != task.end() && id->is_string() && id->get<std::string>() == taskId) return task;
  }
  throw CommandRejected("missingTask", "Background removal task does not exist");
}

template <class Command>
std::shared_ptr<const Command> as(const std::shared_ptr<const EditorCommand>& command) {
  return std::dynamic_pointer_cast<const Command>(command);
}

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

async::Task<EditorSessionCommandResult> editStep(EditorSession& session, SequenceId sequence,
                                                 std::shared_ptr<const EditCommand> command,
                                                 std::function<bool()> isCancelled) {
  std::optional<EditorMediaImportResult> imported;
  std::exception_ptr failure;
  try {
    if (const auto speed = std::dynamic_pointer_cast<const SetClipSpeed>(command)) {
      EditorClipSpeed(session).setClipSpeed(sequence, timeline::ElementId(speed->clipId()), speed->speed());
    } else if (const auto align = std::dynamic_pointer_cast<const AlignClip>(command)) {
      co_await session.alignClip(sequence, align, isCancelled);
    } else {
      imported = co_await session.commands().executeEdit(sequence, command, isCancelled);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportEditFailure(session, failure);
    if (committedInScope(session)) {
      co_return answer("Edit committed; reconcile preview state", Json::object(), Edit::committed, Preview::failed);
    }
    if (isInvalidEdit(failure)) throw CommandRejected("invalidEdit", "Edit is invalid for the current timeline");
    std::rethrow_exception(failure);
  }
  if (imported) {
    Json media = Json::array();
    for (const EditorMediaAsset& asset : imported->media) {
      media.push_back(Json{{"mediaId", asset.mediaId}, {"name", asset.name}});
    }
    co_return answer("Media import completed",
                     Json{{"added", imported->added}, {"duplicates", imported->duplicates}, {"media", media}},
                     imported->added > 0 ? Edit::committed : Edit::notCommitted);
  }
  if (!committedInScope(session)) co_return answer("No change needed", saveStateData(session), Edit::notCommitted);
  co_return answer("Edit committed", saveStateData(session), Edit::committed, Preview::pending);
}

async::Task<EditorSessionCommandResult> captionCommand(EditorSession& session, SequenceId sequence,
                                                       std::shared_ptr<const EditorCommand> command,
                                                       std::function<bool()> isCancelled) {
  EditorMediaWorkflows& captions = workflowsOf(session);
  if (const auto c = as<ExportCaptions>(command)) {
    const Json data = co_await captions.exportCaptions(sequence, c);
    co_return answer("Caption", data);
  }
  if (const auto c = as<QueryCaption>(command))
    co_return answer("Caption", captions.queryCaption(sequence, c->captionId()));
  if (const auto c = as<ListCaptions>(command)) co_return answer("Caption", captions.listCaptions(sequence, *c));
  // The rows below edit: committed when the command's own scope committed.
  Json data;
  const char* message = "Caption";
  if (const auto c = as<ImportCaptions>(command)) {
    data = co_await captions.importCaptions(sequence, c);
  } else if (const auto c = as<AddCaptions>(command)) {
    data = captions.addCaptions(sequence, *c);
  } else if (const auto c = as<CreateCaptionTrack>(command)) {
    data = captions.createCaptionTrack(sequence, *c);
  } else if (const auto c = as<AddCaptionTranslations>(command)) {
    std::vector<CaptionCueInput> cues;
    for (const CaptionTranslationInput& cue : c->cues()) {
      cues.push_back(CaptionCueInput{.text = cue.text, .sourceCaptionId = cue.sourceCaptionId});
    }
    data = captions.addCaptions(sequence, AddCaptions(c->roleId(), std::move(cues), c->expectedVersion()));
  } else if (const auto c = as<MergeCaptions>(command)) {
    captions.mergeCaptions(sequence, *c);
    data = Json{{"captionIds", c->captionIds()}};
  } else if (const auto c = as<SplitCaption>(command)) {
    captions.splitCaption(sequence, *c);
    data = Json{{"captionId", c->captionId()}};
  } else if (const auto c = as<SetCaption>(command)) {
    captions.setCaption(sequence, *c);
    data = captions.queryCaption(sequence, c->captionId());
  } else if (const auto c = as<ApplyTranscription>(command)) {
    data = co_await captions.applyTranscription(sequence, c, isCancelled);
  } else if (const auto c = as<ApplySubtitleTranslation>(command)) {
    data = co_await captions.applySubtitleTranslation(sequence, c, isCancelled);
  } else {
    data = co_await captions.applyVocalSeparation(sequence, as<ApplyVocalSeparation>(command), isCancelled);
    message = "Vocal stems";
  }
  co_return answer(message, data, editOutcome(session));
}

bool isCaptionCommand(const EditorCommand& command) {
  return dynamic_cast<const ExportCaptions*>(&command) || dynamic_cast<const QueryCaption*>(&command) ||
         dynamic_cast<const ListCaptions*>(&command) || dynamic_cast<const ImportCaptions*>(&command) ||
         dynamic_cast<const AddCaptions*>(&command) || dynamic_cast<const CreateCaptionTrack*>(&command) ||
         dynamic_cast<const AddCaptionTranslations*>(&command) || dynamic_cast<const MergeCaptions*>(&command) ||
         dynamic_cast<const SplitCaption*>(&command) || dynamic_cast<const SetCaption*>(&command) ||
         dynamic_cast<const ApplyTranscription*>(&command) || dynamic_cast<const ApplySubtitleTranslation*>(&command) ||
         dynamic_cast<const ApplyVocalSeparation*>(&command);
}

// The processing task rows; none when the command is not one of them.
async::Task<std::optional<EditorSessionCommandResult>> taskCommand(EditorSession& session, SequenceId sequence,
                                                                   std::shared_ptr<const EditorCommand> command,
                                                                   std::optional<std::string> operationId) {
  if (const auto c = as<StartBackgroundRemoval>(command)) {
    const Json task =
        co_await session.backgroundRemovals().start(c->clipId(), c->mediaId(), c->name(), sequence, operationId);
    co_return answer("Background removal", task);
  }
  if (const auto c = as<QueryBackgroundRemoval>(command)) {
    EditorBackgroundRemovals& removals = session.backgroundRemovals();
    co_return answer("Background removal",
                     c->taskId() ? backgroundRemovalTask(removals, *c->taskId()) : tasksData(removals.tasks()));
  }
  if (const auto c = as<CancelBackgroundRemoval>(command)) {
    co_await session.backgroundRemovals().cancel(c->taskId());
    co_return answer("Background removal", backgroundRemovalTask(session.backgroundRemovals(), c->taskId()));
  }
  const bool vocal =
      as<StartVocalSeparation>(command) || as<QueryVocalSeparation>(command) || as<CancelVocalSeparation>(command);
  if (vocal) {
    EditorVocalSeparations* separations = session.vocalSeparations();
    if (separations == nullptr) throw CommandRejected("unsupported", "Operation is not available");
    constexpr const char* kMessage = "Vocal separation task";
    if (const auto c = as<StartVocalSeparation>(command))
      co_return answer(kMessage, co_await separations->start(c, operationId));
    if (const auto c = as<QueryVocalSeparation>(command)) {
      co_return answer(kMessage, c->taskId() ? separations->task(*c->taskId()) : tasksData(separations->tasks()));
    }
    const auto cancel = as<CancelVocalSeparation>(command);
    separations->cancel(cancel->taskId());
    co_return answer(kMessage, separations->task(cancel->taskId()));
  }
  const bool translation = as<StartSubtitleTranslation>(command) || as<QuerySubtitleTranslation>(command) ||
                           as<CancelSubtitleTranslation>(command);
  const bool transcription =
      as<StartTranscription>(command) || as<QueryTranscription>(command) || as<CancelTranscription>(command);
  if (!translation && !transcription) co_return std::nullopt;
  EditorTranscriptions* transcriptions = session.transcriptions();
  if (transcriptions == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  if (translation) {
    constexpr const char* kMessage = "Subtitle translation task";
    if (const auto c = as<StartSubtitleTranslation>(command)) {
      co_return answer(kMessage, co_await transcriptions->startTranslation(c, operationId));
    }
    if (const auto c = as<QuerySubtitleTranslation>(command)) {
      co_return answer(kMessage, c->taskId() ? transcriptions->translationTask(*c->taskId())
                                             : tasksData(transcriptions->translationTasks()));
    }
    const auto cancel = as<CancelSubtitleTranslation>(command);
    transcriptions->cancelTranslation(cancel->taskId());
    co_return answer(kMessage, transcriptions->translationTask(cancel->taskId()));
  }
  constexpr const char* kMessage = "Transcription task";
  if (const auto c = as<StartTranscription>(command)) {
    co_return answer(kMessage, co_await transcriptions->start(c, operationId, sequence));
  }
  if (const auto c = as<QueryTranscription>(command)) {
    co_return answer(
        kMessage, c->taskId() ? transcriptions->task(*c->taskId()) : tasksData(transcriptions->transcriptionTasks()));
  }
  const auto cancel = as<CancelTranscription>(command);
  transcriptions->cancel(cancel->taskId());
  co_return answer(kMessage, transcriptions->task(cancel->taskId()));
}

async::Task<EditorSessionCommandResult> verifyOutcomes(EditorSession& session, SequenceId sequence,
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

async::Task<EditorSessionCommandResult> dispatch(EditorSession& session, SequenceId sequence,
                                                 std::shared_ptr<const EditorCommand> command,
                                                 std::function<bool()> isCancelled,
                                                 std::optional<std::string> operationId) {
  const EditorSessionCommands commands(session);
  if (const auto c = as<VerifyEditorOutcomes>(command)) co_return co_await verifyOutcomes(session, sequence, c);
  if (std::optional<EditorSessionCommandResult> task = co_await taskCommand(session, sequence, command, operationId)) {
    co_return std::move(*task);
  }
  if (isCaptionCommand(*command)) co_return co_await captionCommand(session, sequence, command, isCancelled);
  if (const auto c = as<ExportProject>(command)) {
    const std::string before = session.version();
    const async::SharedFuture<std::string> exported = session.exports().start(sequence, c, isCancelled, operationId);
    const std::string destination = co_await exported;
    co_return answer("Sequence exported", Json{{"sequenceId", sequence.value()},
                                               {"destination", exportDestinationPath(destination)},
                                               {"exportedVersion", before}});
  }
  if (as<SaveProject>(command)) {
    co_await session.saveTimeline();
    co_return answer("Project saved", saveStateData(session));
  }
  if (const auto c = as<ControlPreview>(command)) {
    PreviewController* preview = session.preview();
    if (preview == nullptr) throw CommandRejected("previewUnavailable", "No preview is attached");
    co_await preview->controlPreview(sequence, c->action(), c->at());
    co_return answer("Preview state", commands.previewData(sequence));
  }
  if (as<QueryPreview>(command)) co_return answer("Preview state", commands.previewData(sequence));
  const auto remove = as<RemoveMedia>(command);
  const auto rename = as<RenameMedia>(command);
  if (remove || rename) {
    EditorMediaCommands media(session);
    bool changed = false;
    if (remove) {
      changed = co_await media.removeMedia(remove->mediaId());
    } else {
      changed = co_await media.renameMedia(rename->mediaId(), rename->name());
    }
    if (changed) co_return answer("Media catalog updated", Json::object(), Edit::committed);
    co_return answer("No change needed", Json::object(), Edit::notCommitted);
  }
  if (const auto c = as<PlanBeatCuts>(command)) {
    const Json plan = co_await workflowsOf(session).planBeatCuts(sequence, c, isCancelled);
    co_return answer("Beat cut plan; execute actions sequentially using each latest version, then save and verify",
                     plan);
  }
  if (const auto c = as<AnalyzeAudio>(command)) {
    const Json features = co_await workflowsOf(session).analyzeAudio(sequence, c, isCancelled);
    co_return answer("Audio features; energy and accents are candidates, not semantic labels", features);
  }
  if (as<QueryMedia>(command)) {
    EditorMediaService* service = session.mediaService();
    if (service == nullptr) throw CommandRejected("unsupported", "Operation is not available");
    const std::vector<EditorMediaAsset> assets = co_await service->query();
    session.commands().ensureOpen(sequence);
    Json media = Json::array();
    for (const EditorMediaAsset& asset : assets) {
      media.push_back(Json{{"mediaId", asset.mediaId}, {"name", asset.name}, {"metadata", asset.metadata}});
    }
    co_return answer("Project media", Json{{"media", media}});
  }
  if (const auto c = as<QueryTimeline>(command)) co_return answer("Timeline", commands.timelineReadout(sequence, *c));
  if (const auto edit = as<EditCommand>(command)) co_return co_await editStep(session, sequence, edit, isCancelled);
  throw CommandRejected("unsupported", "Operation is not available");
}

async::Task<EditorSessionCommandResult> admitted(EditorSession& session, SequenceId sequence,
                                                 std::shared_ptr<const EditorCommand> command,
                                                 std::function<bool()> isCancelled,
                                                 std::optional<std::string> operationId) {
  session.commands().ensureOpen(sequence);
  const async::SharedFuture<> restored = session.restoreProcessingTasks();
  co_await restored;
  if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Cancelled before execution");
  const std::vector<EditorOperation> supported = EditorSessionCommands(session).supportedCommandOperations();
  if (std::ranges::find(supported, command->operation()) == supported.end()) {
    throw CommandRejected("unsupported", "Operation is not available");
  }
  if (command->expectedVersion() && *command->expectedVersion() != session.version()) {
    throw CommandRejected("staleVersion", "Read the current state before editing");
  }
  co_return co_await dispatch(session, std::move(sequence), std::move(command), std::move(isCancelled),
                              std::move(operationId));
}

}  // namespace

EditorCommandService& EditorSession::commands() {
  if (!commands_) {
    const auto observer = [this](const std::string& name, const SequenceId& sequence, const Json& context,
                                 const std::function<void()>& action) {
      Json observed{{"entryPoint", "property"}};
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

async::Task<EditorSessionCommandResult> EditorSessionCommands::executeCommand(
    SequenceId sequence, std::shared_ptr<const EditorCommand> command, std::function<bool()> isCancelled,
    std::optional<std::string> operationId) {
  EditorSession& session = session_;
  const std::string operation(name(command->operation()));
  const Json context = diagnosticContextFor(*command);
  std::function<async::Task<EditorSessionCommandResult>()> action = [&session, sequence, command, isCancelled,
                                                                     operationId] {
    return admitted(session, sequence, command, isCancelled, operationId);
  };
  return runEditAsync<EditorSessionCommandResult>(session, operation, std::move(sequence), std::move(action), context,
                                                  std::move(operationId));
}

std::vector<EditorOperation> EditorSessionCommands::supportedCommandOperations() const {
  using enum EditorOperation;
  std::vector<EditorOperation> operations;
  if (session_.backgroundRemovals().hasBackend()) operations.push_back(startBackgroundRemoval);
  operations.insert(operations.end(),
                    {queryBackgroundRemoval, verifyOutcomes, cancelBackgroundRemoval, analyzeAudio, planBeatCuts,
                     listCaptions, createCaptionTrack, addCaptionTranslations, addCaptions, queryCaption, setCaption,
                     splitCaption, mergeCaptions, importCaptions, exportCaptions});
  if (const EditorTranscriptions* transcriptions = session_.transcriptions()) {
    const bool recognition = transcriptions->recognitionAvailable();
    if (recognition) operations.push_back(startTranscription);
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
  if (const EditorVocalSeparations* separations = session_.vocalSeparations()) {
    if (separations->available()) operations.push_back(startVocalSeparation);
    operations.insert(operations.end(), {queryVocalSeparation, cancelVocalSeparation, applyVocalSeparation});
  }
  operations.insert(
      operations.end(),
      {export_,      editKeyframes, alignClip,   saveTimeline, queryPreview, playPreview,   pausePreview, seekPreview,
       retryPreview, renameMedia,   removeMedia, deleteMany,   splitMany,    queryTimeline, delete_,      move,
       trim,         undo,          redo,        setTransform, setAudio,     setSpeed,      editMask,     editKeyframe,
       split,        place,         setCanvas,   setColor,     queryMedia,   insert,        importMedia});
  return operations;
}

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
