#pragma once
// EditorSession: the editing session of one open timeline.
//
// The session edits the kernels its save session holds, in place, and every change goes through
// `commit`: the action publishes what it prepared (a kernel version with its layout, new settings,
// payload documents); the commit then records the sequence's undo entry, raises the revision,
// reports one "committed" event per edit scope, restarts the 400 ms save timer and notifies the
// listeners. Saving runs in passes through the save session until nothing is unsaved; a change
// made while a pass waits on the database keeps the session dirty for the next pass.
//
// Settings are one frozen JSON object replaced as a whole; changes are detected by identity, so a
// write that changes nothing must keep the identical object.
//
// Everything runs on the executor's thread; nothing is locked. The save session, the executor and
// the session's attached neighbours must outlive the session. The session itself may be destroyed
// while a save or its close is still running: those steps then end without touching it (the save
// already sent to the database still lands), and the close future fails.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/restartable_timer.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/commands/clip_effect.hpp>
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/diagnostics.hpp>
#include <velmor_editor/session/editor_listener.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_editor/session/media_preparation.hpp>
#include <velmor_editor/session/preview_control.hpp>
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_execution/execution_input.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_project/model/operation_receipt.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>
#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_media_index.hpp>

namespace velmor::execution {
class EditorExecution;
}
namespace velmor::native_bridge {
class RuntimeSession;
}

namespace velmor::editor {

using timeline::SequenceId;
using timeline::layout::LayoutApplyResult;
using timeline::layout::LayoutConnectionEditPreview;
using timeline::layout::TimelineLayoutEngine;

class AlignClip;

// The interactive preview of a sequence: its registration, state and control, and the geometry
// the session asks it for.
class PreviewController : public EditorPreviewControl {
 public:
  virtual ~PreviewController() = default;
  // The clip's transform with x and y moved so that its visible bounds at the command's time touch
  // the chosen canvas edge or centre. CommandRejected "previewNotReady" (this default: a preview
  // without settled geometry), "staleVersion", "unavailableGeometry".
  virtual async::Task<ClipTransform> alignedTransform(const SequenceId& sequence, const AlignClip& command);
};

// A runtime binding of the session; its disposal is started once and shared.
class EditorExecutionBinding {
 public:
  virtual ~EditorExecutionBinding() = default;
  [[nodiscard]] virtual async::SharedFuture<> disposal() = 0;
};

// What `timeline` gives commands: the sequence's kernel and layout together.
struct EditorTimelineAccess {
  timeline::TimelineKernel& kernel;
  TimelineLayoutEngine& layout;
  std::int64_t connectedOffset;
  std::int64_t primaryHeight;
};

// 48 between the primary storyline and the first connected lane, primary height 88, connected
// clip height 76, 76 (unused), caption cue row height 20, stack spacing 6 and 4.
struct EditorLayoutConfiguration {
  std::int64_t connectedOffset = 48;
  std::int64_t primaryHeight = 88;
  std::int64_t clipHeight = 76;
  std::int64_t unused = 76;
  std::int64_t captionRowHeight = 20;
  std::int64_t primaryGap = 6;
  std::int64_t interBodyGap = 4;
};

static_assert(std::is_same_v<EditorListener, execution::ExecutionSessionListener>);

class EditorIncomingClip;
class EditorCommandService;
class EditorExports;

class EditorSession : public execution::ExecutionEditorSession {
 public:
  // Fails with ArgumentFailure "Document does not match the persistence checkpoint" and with the
  // failures of applying the project frame duration.
  EditorSession(async::Executor& executor, std::map<std::string, std::string> assetUris,
                DiagnosticReporter diagnosticReporter, project::TimelineDocument document,
                project::TimelineSaveSession& saveSession, EditorSessionServices services = {});
  EditorSession(const EditorSession&) = delete;
  EditorSession& operator=(const EditorSession&) = delete;
  ~EditorSession() override;

  // The session id, a colon and the revision (plus one while a commit has changed something).
  [[nodiscard]] std::string version() const override;
  [[nodiscard]] std::int64_t revision() const noexcept { return revision_; }
  [[nodiscard]] async::Executor& executor() const noexcept { return executor_; }

  // The only way to change the session's state. An action changes the session when it moves the
  // sequence's kernel version, replaces the settings or puts a payload document. CommandRejected "closed" /
  // "missingSequence"; StateFailure "Reentrant editing during publication is not allowed". A failing action still
  // counts what it published before it failed.
  template <class Action>
  std::invoke_result_t<Action&> commit(Action&& action, std::optional<SequenceId> sequence = std::nullopt);

  async::Task<void> flush();
  // flush behind the open check.
  async::Task<void> saveTimeline();
  // Every call gives the same future until the close fails; a failed close can be retried.
  async::SharedFuture<> close();
  // Synchronous and effective once; saves nothing. Rethrows the first dispose callback failure.
  virtual void dispose();
  void onDispose(std::function<void()> callback);
  [[nodiscard]] bool disposed() const noexcept override { return disposed_; }
  [[nodiscard]] bool closing() const noexcept override { return closing_.valid(); }

  void addListener(EditorListener listener) override;
  // Removes the first registration of that listener.
  void removeListener(const EditorListener& listener) override;
  void notifyListeners();

  // A function that unregisters the controller again. StateFailure "Editor is closed", "An
  // interactive preview is already registered".
  [[nodiscard]] std::function<void()> registerPreview(PreviewController& controller);
  // True while the session exists: what it hands out (listeners, the preview registration) may
  // outlive it when owners go down in no fixed order.
  [[nodiscard]] std::shared_ptr<const bool> lifetime() const noexcept { return alive_; }
  [[nodiscard]] PreviewController* preview() const noexcept { return preview_; }
  // A binding whose disposal `close` awaits.
  void attachExecution(std::shared_ptr<EditorExecutionBinding> execution);

  // Media (editor_session_media.cpp and editor_session_insert_asset.cpp).
  // Binds a preview's runtime session to the session: each version's media is prepared through
  // `probe` with the unavailable assets that callback answers at that moment. The execution is
  // held until its disposal ends. CommandRejected "closed".
  std::shared_ptr<execution::EditorExecution> attachExecution(
      native_bridge::RenderToneMapping toneMapping, std::function<bool()> isHeld, EditorMediaProbe probe,
      std::function<std::optional<SequenceId>()> currentSequence, bool imageProbingAllowed,
      native_bridge::RuntimeSession& runtime, std::function<std::set<std::string>()> unavailableAssetIds);
  // gap, audioOnly for an "audio" payload, else nonAudio (also without a payload).
  [[nodiscard]] timeline::layout::LayoutMediaLeafClass classify(const timeline::ElementRecord& record) const;
  [[nodiscard]] bool hasVisual(const timeline::ElementRecord& record) const;
  // The element's payload binds an audio track.
  [[nodiscard]] bool hasAudio(const timeline::ElementRecord& record) const;
  // The probe status of the payload's first asset when that asset is unavailable.
  [[nodiscard]] std::optional<std::string> mediaStatus(const timeline::ElementRecord& record) const;
  // The text of a caption or title, the name of a caption role; else none.
  [[nodiscard]] std::optional<std::string> contentTitle(const timeline::ElementRecord& record) const;
  // The same, of a payload document: a caption's or title's text, a caption role's name.
  [[nodiscard]] static std::optional<std::string> payloadTitle(const project::PayloadDocument& payload);
  // Asset id to status text, replaced as a whole; listeners hear of a change only.
  void setUnavailableAssets(std::map<std::string, std::string> assets);
  [[nodiscard]] const std::map<std::string, std::string>& unavailableAssets() const noexcept {
    return unavailableAssets_;
  }
  // The prepared medium inserted into the primary storyline at the tick as a new clip.
  timeline::ElementId publishInsertion(const SequenceId& sequence, const std::optional<timeline::ElementId>& clipId,
                                       const timeline::RationalTime& duration, const PreparedEditorMedia& media,
                                       std::int64_t positionTick, const timeline::RationalTime& sourceStart);
  // One commit of the sequence: a new payload of `kindName` ("video", "audio" or "image") on the
  // asset and a clip of it; on failure nothing of either is left behind.
  timeline::ElementId insertAsset(const std::string& assetId, const std::string& assetName,
                                  const std::optional<timeline::ElementId>& clipId,
                                  const timeline::RationalTime& duration, bool hasAudio, const std::string& kindName,
                                  const timeline::RationalTime& mediaDuration, std::int64_t positionTick,
                                  const SequenceId& sequence, const timeline::RationalTime& sourceStart,
                                  const std::string& sourceUri);

  // ArgumentFailure "Document does not match the persistence checkpoint".
  static void validateCheckpoint(const project::TimelineDocument& document,
                                 const project::TimelineSaveSession& saveSession);
  [[nodiscard]] std::int64_t sequenceDurationTicks(const SequenceId& sequence) const;
  [[nodiscard]] bool hasSequence(const SequenceId& sequence) const;

  // Save state.
  [[nodiscard]] bool saving() const noexcept { return saving_.valid(); }
  [[nodiscard]] bool dirty() const noexcept { return dirty_; }
  [[nodiscard]] const std::exception_ptr& saveError() const noexcept { return saveError_; }
  // "failed", "pending" or "saved".
  [[nodiscard]] std::string saveState() const;

  // A journalled operation committing: flushes wait for it; when it ends, its receipt goes with
  // the next save (and the operation flushes), and a failure that left changes unconfirmed
  // makes every later flush refuse.
  void beginJournalledOperation();
  void endJournalledOperation(std::optional<project::TimelineOperationReceipt> receipt, bool unconfirmed);

  // Undo and redo of one sequence (a replay runs as a commit of its own). The application's
  // timeline session lays the restored version out again after the step.
  virtual void undo(const SequenceId& sequence);
  virtual void redo(const SequenceId& sequence);
  [[nodiscard]] bool canUndo(const SequenceId& sequence) const;
  [[nodiscard]] bool canRedo(const SequenceId& sequence) const;
  // The number of the sequence's records that can be undone.
  [[nodiscard]] std::int64_t undoPosition(const SequenceId& sequence) const;

  // Layouts: one engine per sequence, built on first use.
  TimelineLayoutEngine& layout(const SequenceId& sequence);
  LayoutApplyResult refreshLayoutGeometry(const SequenceId& sequence);
  // Commits the prepared edit as one commit of the sequence.
  void publishLayout(const SequenceId& sequence, LayoutConnectionEditPreview& preview);
  // No open check; callers check first.
  [[nodiscard]] EditorTimelineAccess timeline(const SequenceId& sequence);
  [[nodiscard]] const EditorLayoutConfiguration& layoutConfiguration() const noexcept { return layoutConfiguration_; }
  // A medium of payloadType "video", "audio" or "image" dragged over the sequence (defined in
  // incoming_clip.cpp). CommandRejected "closed" / "missingSequence"; ArgumentFailure for another
  // type; the placement's own failures leave nothing registered.
  [[nodiscard]] EditorIncomingClip beginIncomingClip(const timeline::RationalTime& duration, bool hasAudio,
                                                     const std::string& payloadType,
                                                     const native_bridge::MediaReference& media,
                                                     const std::string& displayName, const SequenceId& sequence);

  // Settings and payloads.
  [[nodiscard]] const project::FrozenJson& settings() const noexcept { return settings_; }
  [[nodiscard]] const project::TimelineDocument& document() const noexcept { return document_; }
  [[nodiscard]] std::optional<std::string> payloadType(const std::string& payloadId) const;
  [[nodiscard]] std::shared_ptr<const project::PayloadDocument> payloadFor(const std::string& payloadId) const;
  // Inside a commit: the document becomes the payload's current one and is saved with the next pass.
  void putPayload(project::PayloadDocument payload);
  // The binding held for the payload (a clip being dragged in), else the one its document resolves to.
  [[nodiscard]] std::optional<execution::EditorMediaBinding> mediaBinding(const std::string& payloadId) const;
  [[nodiscard]] bool hasAsset(const std::string& assetId) const { return assetUris_.contains(assetId); }

  // The project's media port and the runtime's export service, when the session has them.
  [[nodiscard]] EditorMediaService* mediaService() const noexcept { return services_.media; }
  [[nodiscard]] RuntimeEditorExport* exportService() const noexcept { return services_.exports; }
  // The given workflows, else the session's own (session/session_workflows.hpp).
  [[nodiscard]] EditorMediaWorkflows* mediaWorkflows() const noexcept {
    return services_.workflows != nullptr ? services_.workflows : ownWorkflows_.get();
  }
  [[nodiscard]] native_bridge::VelmorRuntime* runtime() const noexcept { return services_.runtime; }
  // The command service and the running exports, each made on first use (editor_session.cpp).
  EditorCommandService& commands();
  EditorExports& exports();

  // Processing tasks (editor_session_processing.cpp): the first call starts restoring the
  // persisted tasks and every later call shares it, unless it failed: then the next call starts
  // over. A record that does not read is reported and skipped. A task's JSON by id, or none.
  async::SharedFuture<> restoreProcessingTasks();
  [[nodiscard]] std::optional<project::Json> processingTask(const std::string& taskId) const;
  // The task services; transcription and vocal separation are absent until configured or restored.
  [[nodiscard]] EditorTranscriptions* transcriptions() const noexcept { return transcriptions_.get(); }
  [[nodiscard]] EditorVocalSeparations* vocalSeparations() const noexcept { return vocalSeparations_.get(); }
  // Made on first use.
  EditorBackgroundRemovals& backgroundRemovals();
  EditorSubtitleWorkflows& subtitleWorkflows();
  // New processing models: CommandRejected "closed"; ArgumentFailure "Each processing backend
  // requires its own model"; the transcription service's own refusals ("busy").
  void configureProcessing(ProcessingBackendPair recognition, ProcessingBackendPair translation);
  // A task's generated medium as one commit: the prepared edit, the payload document and the
  // medium's URI. ArgumentFailure "Payload already exists" (or for an id that is no identifier);
  // a failure leaves no payload type registered for a payload that does not exist.
  void publishGeneratedMedia(const std::function<LayoutConnectionEditPreview()>& prepare,
                             const PreparedEditorMedia& media, project::PayloadDocument payload,
                             const SequenceId& sequence);
  // The same for several media, each with its own new payload document, in one commit.
  void publishGeneratedMedia(const std::function<LayoutConnectionEditPreview()>& prepare,
                             std::vector<std::pair<PreparedEditorMedia, project::PayloadDocument>> published,
                             const SequenceId& sequence);

  // Operation journal (editor_session_operations.cpp): runs a journalled timeline edit whose result
  // is stored with the save that stores the edit. StateFailure "Operation requires recovery"
  // while another is active or after one left changes without a receipt; the reservation's
  // ProjectFileException; the action's and the save's failures.
  async::Task<project::Json> commitOperation(std::string operationId, std::string fingerprint,
                                             std::function<async::Task<project::Json>()> action);
  [[nodiscard]] bool operationActive() const noexcept { return operationActive_; }
  [[nodiscard]] bool operationUnconfirmed() const noexcept { return operationUnconfirmed_; }
  [[nodiscard]] project::TimelineSaveSession& saveSession() noexcept { return saveSession_; }

  // Aligns the clip on the canvas through the preview's geometry (editor_session_align.cpp).
  async::Task<void> alignClip(SequenceId sequence, std::shared_ptr<const class AlignClip> command,
                              std::function<bool()> isCancelled = {});

  // Project canvas, colour and properties.
  [[nodiscard]] ProjectCanvas canvas() const override { return ProjectCanvas::fromSettings(settings_.value()); }
  void publishCanvas(const ProjectCanvas& canvas);
  // Null for automatic; ArgumentFailure for a stored name that is no colour space, EditorTypeException
  // for a "mediaColorInterpretations" that is not a map or a track entry that is not text.
  [[nodiscard]] std::optional<native_bridge::RenderColorSpace> mediaColorInterpretation(const std::string& assetId,
                                                                                        std::int64_t trackIndex) const;
  void publishMediaColorInterpretation(const std::string& assetId, std::int64_t trackIndex,
                                       std::optional<native_bridge::RenderColorSpace> colorSpace);
  void publishMediaColor(const std::string& assetId, std::int64_t trackIndex,
                         std::optional<MediaColorSpace> colorSpace);
  [[nodiscard]] native_bridge::RenderColorSpace projectOutputColorSpace() const;
  // From the project settings dialog; ArgumentFailure "Resolution must use whole pixels between 1
  // and 16384", the frame format's failures, "Unsupported project color mode".
  void setProjectProperties(const ProjectCanvas& canvas, native_bridge::RenderColorSpace outputColorSpace,
                            const timeline::RationalTime& frameDuration,
                            std::optional<SequenceId> sequence = std::nullopt);

  // Property publication: the curves stored on the clip (and the removed ids dropped first) as one
  // commit and one undo entry; targets are merged into "parameterTargets". StateFailure "Clip no
  // longer exists".
  [[nodiscard]] LayoutConnectionEditPreview previewParameters(const SequenceId& sequence,
                                                              const timeline::ElementId& clip,
                                                              const std::vector<ParameterCurveDto>& curves,
                                                              const std::vector<std::string>& removals);
  void commitParameters(const SequenceId& sequence, LayoutConnectionEditPreview& preview,
                        const std::map<std::string, std::string>& targets);
  void publishParameters(const SequenceId& sequence, const timeline::ElementId& clip,
                         const std::vector<ParameterCurveDto>& curves, const std::vector<std::string>& remove = {},
                         const std::map<std::string, std::string>& targets = {});
  // A content clip whose payload shows a picture.
  [[nodiscard]] bool hasPicture(const timeline::ElementRecord& record) const;
  // The audio track its payload's media binding names, if any.
  [[nodiscard]] std::optional<std::int64_t> audioTrackIndex(const timeline::ElementRecord& record) const;

  // Audio detachment: the video clip's sound becomes an audio clip connected below the primary
  // storyline at the video's start, and the video clip is muted and marked detached.
  [[nodiscard]] bool canDetachAudio(const SequenceId& sequence, const timeline::ElementId& clip) const;
  // CommandRejected "invalidClip" "Video has no enabled audio"; kernel and commit failures pass.
  timeline::ElementId detachAudio(const SequenceId& sequence, const timeline::ElementId& clip);

  // Diagnostics.
  [[nodiscard]] const project::Json& lastEditContext() const noexcept override { return lastEditContext_; }
  void reportFailure(const std::string& operation, const std::exception_ptr& error, const std::string& stackTrace,
                     const project::Json& context) override;
  [[nodiscard]] const DiagnosticReporter& diagnosticReporter() const noexcept { return diagnosticReporter_; }

  // ExecutionEditorSession.
  [[nodiscard]] const timeline::TimelineKernel& timeline(const SequenceId& id) const override;
  [[nodiscard]] const project::Json& timelineSettings() const override { return settings_.value(); }
  [[nodiscard]] std::vector<project::PayloadDocument> payloads() const override;
  [[nodiscard]] std::map<std::string, std::string> assetUris() const override { return assetUris_; }
  [[nodiscard]] native_bridge::RenderText renderCaption(const project::PayloadDocument& payload,
                                                        const ProjectCanvas& canvas) const override;
  [[nodiscard]] native_bridge::RenderText renderTitle(const project::PayloadDocument& payload,
                                                      const ProjectCanvas& canvas) const override;

 protected:
  // Hooks of the application's timeline session; a session without views does nothing and
  // answers the configuration's heights.
  virtual void didPublishLayout(const SequenceId&, const LayoutApplyResult&) {}
  virtual void didChangeProjectProperties() {}
  virtual void didInsertClip(const SequenceId&, const timeline::ElementId&) {}
  [[nodiscard]] virtual std::int64_t primaryHeightFor(const SequenceId&) const {
    return layoutConfiguration_.primaryHeight;
  }
  [[nodiscard]] virtual std::int64_t clipHeightFor(const SequenceId&, const timeline::ElementRecord&) const {
    return layoutConfiguration_.clipHeight;
  }

 private:
  friend class EditorPropertyCommands;
  friend class EditorIncomingClip;
  friend class EditorMediaCommands;
  friend class EditorClipSpeed;
  friend class EditorCaptionEditing;
  struct CommitFrame;
  struct UndoRecord {
    project::FrozenJson after;
    project::FrozenJson before;
    bool layout = false;
  };

  void checkOpen(const std::optional<SequenceId>& sequence = std::nullopt) const;
  [[nodiscard]] bool changedSoFar() const;
  [[nodiscard]] CommitFrame beginCommit(const std::optional<SequenceId>& sequence);
  void finishCommit(CommitFrame& frame) noexcept;
  void markDirty();
  void record(const SequenceId& sequence, const project::FrozenJson& after, const project::FrozenJson& before,
              bool layoutChanged);
  [[nodiscard]] std::optional<SequenceId> keySequence(const std::optional<SequenceId>& given) const;
  void replay(const SequenceId& sequence, bool undo);
  // Installs `next` as the settings unless it equals the present ones (then nothing changes).
  bool replaceSettings(const project::Json& next);
  void applyProjectFrameDuration();
  LayoutApplyResult buildLayout(TimelineLayoutEngine& engine, const SequenceId& sequence);

  async::Task<void> savePasses();
  async::Task<void> closeSteps(async::Completer<> done);
  // Processing task services (editor_session_processing.cpp) and the journal's commit count
  // (editor_session_operations.cpp).
  void configureTranscription(const ProcessingBackendPair& recognition, const ProcessingBackendPair& translation);
  void configureVocalSeparation(const ProcessingBackendPair& backend);
  void configureInitialProcessing(const EditorProcessingBackends& backends);
  async::Task<void> restoreTasks();
  async::Task<void> closeProcessingServices();
  void startClosingProcessingServices() noexcept;
  void countOperationCommit() noexcept;
  static async::Task<void> ignoringFailure(async::Task<void> task);

  async::Executor& executor_;
  std::map<std::string, std::string> assetUris_;
  DiagnosticReporter diagnosticReporter_;
  project::Json lastEditContext_ = project::Json::object();
  EditorLayoutConfiguration layoutConfiguration_{};
  std::string sessionId_;
  std::int64_t revision_ = 0;
  bool publishing_ = false;
  const CommitFrame* commitFrame_ = nullptr;
  std::map<SequenceId, std::vector<UndoRecord>> undoRecords_;
  std::map<SequenceId, std::int64_t> undoPositions_;
  bool replaying_ = false;
  std::vector<std::function<void()>> disposeCallbacks_;
  project::TimelineDocument document_;
  project::TimelineSaveSession& saveSession_;
  EditorSessionServices services_;
  std::unique_ptr<EditorTranscriptions> transcriptions_;
  std::unique_ptr<EditorVocalSeparations> vocalSeparations_;
  std::unique_ptr<EditorBackgroundRemovals> backgroundRemovals_;
  std::unique_ptr<EditorSubtitleWorkflows> subtitleWorkflows_;
  async::SharedFuture<> restoring_;
  std::unique_ptr<EditorCommandService> commands_;
  std::unique_ptr<EditorExports> exports_;
  std::unique_ptr<EditorMediaWorkflows> ownWorkflows_;
  project::FrozenJson settings_;
  bool settingsDirty_ = false;
  std::map<std::string, std::shared_ptr<const project::PayloadDocument>> originalPayloads_;
  std::map<std::string, std::shared_ptr<const project::PayloadDocument>> editedPayloads_;
  // The type of every document above (an edited one over the loaded one): the layout and the
  // caption reads ask it for every element, so it is hashed.
  std::unordered_map<std::string, std::string> documentTypes_;
  std::map<std::string, std::shared_ptr<const project::PayloadDocument>> unsavedPayloads_;
  // Payloads known before their document exists (a clip being dragged in, a detached sound being
  // prepared): type and binding.
  std::map<std::string, std::string> heldPayloadTypes_;
  std::map<std::string, execution::EditorMediaBinding> heldMediaBindings_;
  // Raised by every payload document put; a commit that put one has changed the session.
  std::int64_t payloadPuts_ = 0;
  // The caption kinds of elements as the caption reads found them, per sequence (caption_kinds.hpp).
  struct CaptionKinds;
  std::unique_ptr<CaptionKinds> captionKinds_;
  PreviewController* preview_ = nullptr;
  std::map<SequenceId, std::unique_ptr<TimelineLayoutEngine>> layouts_;
  async::RestartableTimer saveTimer_;
  async::SharedFuture<> saving_;
  async::SharedFuture<> closing_;
  bool disposed_ = false;
  std::int64_t dirtyGeneration_ = 0;
  bool dirty_ = false;
  std::exception_ptr saveError_;
  bool operationActive_ = false;
  bool operationUnconfirmed_ = false;
  std::optional<async::Completer<>> operationIdle_;
  std::shared_ptr<const project::TimelineOperationReceipt> pendingReceipt_;
  std::vector<EditorListener> listeners_;
  std::vector<std::shared_ptr<EditorExecutionBinding>> executions_;
  std::map<std::string, std::string> unavailableAssets_;
  // False once the destructor ran; the save and close steps hold a copy and check it on resuming.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct EditorSession::CommitFrame {
  timeline::TimelineKernel* kernel = nullptr;
  timeline::TimelineVersionRef versionBefore;
  project::FrozenJson settingsBefore;
  std::int64_t payloadPutsBefore = 0;
  std::optional<SequenceId> sequence;
};

template <class Action>
std::invoke_result_t<Action&> EditorSession::commit(Action&& action, std::optional<SequenceId> sequence) {
  using Result = std::invoke_result_t<Action&>;
  CommitFrame frame = beginCommit(sequence);
  commitFrame_ = &frame;
  if constexpr (std::is_void_v<Result>) {
    try {
      action();
    } catch (...) {
      finishCommit(frame);
      throw;
    }
    finishCommit(frame);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(action());
    } catch (...) {
      finishCommit(frame);
      throw;
    }
    finishCommit(frame);
    return std::move(*result);
  }
}

}  // namespace velmor::editor
