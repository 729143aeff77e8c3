#pragma once
// PreviewController: the program preview of one open timeline.
//
// It binds the timeline's editing session and the view of the sequence on show to one engine
// session: `initialize` checks the engine's capabilities, creates the runtime session and attaches
// the session's plan synchroniser to it; from then on every change of the timeline version, the
// bound view or the project canvas starts a synchronisation run (retried on "cancelled" and on a
// source failure, which then leaves that medium out of the plans), the engine's playhead follows
// the view's (seeks drained one at a time, latest wins; skims while the view scrubs), and the
// engine's snapshots move the view's playhead while it plays. Failures are recorded in `failure`
// and reported once as "preview"/"failure" events.
//
// The same object carries the editing on the canvas (preview_controller_visuals.cpp and the
// files beside it): the visible layers at the playhead with their geometry, the transform
// sessions with their frozen native frame, snapping and alignment, the canvas editing modes,
// masks and the obscure region. Live values reach the engine through one native interactive
// transform; each gesture commits one editor operation.
//
// The controller is a change notifier; `positionNotifier` is notified with it and also alone when
// only the observed position moved. Everything runs on the session's executor thread as tasks;
// ordering comes from the memoised futures (`syncFuture`, the seek drain, the toggle, the pause)
// and from generation counters, never from locks; `closed` is tested after every await.
//
// Lifetime: the session, the runtime and the views must outlive the controller, and the owner
// keeps the controller until `close` has completed (its steps wait for every task it started).

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/session/interactive_transform.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_preview/preview_canvas_editing.hpp>
#include <velmor_preview/preview_geometry.hpp>
#include <velmor_preview/preview_policy.hpp>
#include <velmor_preview/preview_text_geometry.hpp>
#include <velmor_preview/preview_transform_session.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::execution {
class EditorExecution;
class CompiledExecution;
}  // namespace velmor::execution
namespace velmor::editor {
class AlignClip;
}

namespace velmor::preview {

namespace testing {
struct PreviewControllerAccess;
}

using editor::ClipMask;
using editor::ClipMaskMode;
using editor::ClipMaskShape;
using editor::ClipMaskStack;
using editor::CommandTime;
using editor::EditorPreviewState;
using editor::PreviewAction;
using timeline::ElementId;
using timeline::SequenceId;
using timeline_ui::TimelineViewController;

// A mask or obscure commit dropped because the timeline or the playhead moved during the edit.
struct DroppedCanvasEdit {
  PreviewCanvasEditMode mode;
  ElementId element;
};

class PreviewController : public editor::PreviewController, public providers::ChangeNotifier {
 public:
  using ActiveSequence = std::function<std::optional<SequenceId>()>;
  // The view of a sequence; null when the sequence has none.
  using ViewFor = std::function<TimelineViewController*(const SequenceId&)>;

  // Starts nothing. The executor is the session's.
  PreviewController(ActiveSequence activeSequence, native_bridge::VelmorRuntime runtime,
                    editor::EditorSession& editorSession, ViewFor viewFor);
  PreviewController(const PreviewController&) = delete;
  PreviewController& operator=(const PreviewController&) = delete;
  ~PreviewController() override;

  // Memoised; after `close` a failed future (StateFailure "Preview is closed"). Fails when the
  // preview cannot be registered, the engine lacks "playback.preview" (RuntimeException
  // "unsupported" "Native preview is unavailable") or the session cannot be made; a failure of the
  // first synchronisation is recorded in `failure` instead.
  async::SharedFuture<> initialize();
  // Memoised; completes when every cleanup step has run, failing with the first failure. The
  // waits of the close share one 10 s deadline ("Preview close timed out"); the engine session
  // is closed in any case.
  async::SharedFuture<> close();
  // Only when open, not busy and bound to a view: forgets probes and unavailable media and runs a
  // synchronisation even when nothing changed.
  async::Task<void> retry();
  // After the latest synchronisation and every seek drain running or started meanwhile.
  async::Task<void> waitForPendingPreview();

  // Playback (preview_controller_playback.cpp). At most one toggle runs at a time.
  async::SharedFuture<> togglePlayback();
  // Pauses a playing (or starting) preview before a gesture on the canvas; a failure is recorded.
  async::SharedFuture<> pauseForCanvas() { return pausePlayback(); }
  async::Task<void> controlPreview(SequenceId sequence, PreviewAction action, std::optional<CommandTime> at) override;
  [[nodiscard]] std::optional<EditorPreviewState> queryPreview(const SequenceId& sequence) const override;

  // State.
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] bool busy() const noexcept { return busy_; }
  [[nodiscard]] bool playing() const noexcept { return playing_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  [[nodiscard]] const std::exception_ptr& failure() const noexcept { return failure_; }
  [[nodiscard]] bool canPlay() const noexcept;
  [[nodiscard]] std::int64_t durationTicks() const noexcept { return durationTicks_; }
  [[nodiscard]] std::int64_t observedPositionTick() const noexcept { return observedPositionTick_; }
  // The bound view's playhead, 0 without a view.
  [[nodiscard]] std::int64_t positionTick() const noexcept;
  // The active sequence's frame duration, or that of 30 fps without one.
  [[nodiscard]] timeline::RationalTime frameDuration() const;
  [[nodiscard]] execution::ProjectCanvas canvas() const { return editorSession_.canvas(); }
  [[nodiscard]] bool hasUnavailableMedia() const { return !editorSession_.unavailableAssets().empty(); }
  // Names (or ids) of the elements whose media is unavailable at the playhead, first seen first.
  [[nodiscard]] std::vector<std::string> unavailableAtPlayhead() const;
  // The probed colour spaces of a medium, or none before its probe.
  [[nodiscard]] std::optional<std::vector<std::optional<native_bridge::RenderColorSpace>>> videoColorSpaces(
      const std::string& mediaId) const;
  [[nodiscard]] const std::map<std::string, std::string>& unavailableMedia() const noexcept {
    return unavailableMedia_;
  }
  [[nodiscard]] bool toneMappingAvailable() const noexcept { return toneMappingAvailable_; }
  [[nodiscard]] bool imageProbeAvailable() const noexcept { return imageProbeAvailable_; }
  [[nodiscard]] const std::shared_ptr<native_bridge::NativeRuntimeSession>& runtimeSession() const noexcept {
    return runtimeSession_;
  }
  [[nodiscard]] const std::shared_ptr<execution::EditorExecution>& execution() const noexcept { return execution_; }
  [[nodiscard]] TimelineViewController* view() const noexcept { return view_; }
  [[nodiscard]] const PreviewPolicy& policy() const noexcept { return policy_; }
  [[nodiscard]] providers::ChangeNotifier& positionNotifier() noexcept { return positionNotifier_; }

  // Visuals (preview_controller_visuals.cpp): the visible layers at the playhead, sorted by lane,
  // with the live transform values applied.
  [[nodiscard]] std::vector<PreviewVisual> visuals();
  // The occurrences of the elements, each held inside its clip when the playhead is outside it.
  [[nodiscard]] std::vector<PreviewVisual> visualsForSelection(const std::vector<ElementId>& elements);
  // The element's first occurrence, held inside its clip.
  [[nodiscard]] std::optional<PreviewVisual> visualForProperties(const ElementId& element);
  // The view's selection as elements, in selection order.
  [[nodiscard]] std::vector<ElementId> selectedVisualIds();
  // Makes the element (or nothing) the view's selection; another element ends canvas editing.
  void selectVisual(const std::optional<ElementId>& element);

  // Transforms (preview_controller_transform.cpp).
  [[nodiscard]] PreviewTransformSession& transforms();
  // A native context, a transform edit, a mask edit or an obscure edit is in progress.
  [[nodiscard]] bool transforming() const noexcept;
  // Ends every live edit and the frozen frame; a synchronisation held back meanwhile starts.
  void cancelTransform();
  [[nodiscard]] bool aspectRatioLocked() const noexcept { return aspectRatioLocked_; }
  // Ignored while an edit is active.
  void setAspectRatioLocked(bool locked);
  // Sets the project canvas; running transforms end first.
  void setCanvas(const execution::ProjectCanvas& canvas);
  [[nodiscard]] const std::exception_ptr& nativeTransformError() const noexcept { return nativeTransformError_; }
  [[nodiscard]] bool keyframePreviewActive() const noexcept { return keyframePreviewActive_; }

  // Alignment (preview_controller_align.cpp). CommandRejected "previewNotReady", "staleVersion",
  // "unavailableGeometry".
  async::Task<ClipTransform> alignedTransform(const SequenceId& sequence, const editor::AlignClip& command) override;

  // Canvas editing modes (preview_canvas_editing.cpp); each is ignored when closed or when it
  // would change nothing. A release ends only the mode its own owner entered.
  [[nodiscard]] const std::optional<PreviewCanvasEditing>& canvasEditing() const noexcept { return canvasEditing_; }
  [[nodiscard]] std::optional<ElementId> distortionEditingElement() const;
  [[nodiscard]] std::optional<ElementId> maskEditingElement() const;
  [[nodiscard]] std::optional<ElementId> obscureEditingElement() const;
  void setDistortionEditing(const std::optional<ElementId>& element, const void* owner = nullptr,
                            bool perspective = false);
  void releaseDistortionEditing(const void* owner);
  void setMaskEditing(const std::optional<ElementId>& element, const void* owner);
  void releaseMaskEditing(const void* owner);
  // The last mask or obscure commit dropped because the timeline or playhead moved; cleared when
  // the next such edit begins or the mode changes.
  [[nodiscard]] const std::optional<DroppedCanvasEdit>& droppedCanvasEdit() const noexcept {
    return droppedCanvasEdit_;
  }

  // Masks (preview_controller_masks.cpp).
  [[nodiscard]] std::optional<ClipMaskStack> maskStackFor(const ElementId& element);
  [[nodiscard]] std::optional<std::string> selectedMaskId();
  [[nodiscard]] std::optional<editor::ClipMaskAnimation> maskAnimation(const ElementId& element);
  [[nodiscard]] std::optional<ClipMask> maskFor(const ElementId& element);
  [[nodiscard]] std::int64_t maskEditGeneration() const noexcept { return maskEditGeneration_; }
  [[nodiscard]] std::int64_t obscureGeneration() const noexcept { return obscureGeneration_; }
  [[nodiscard]] const std::optional<ClipMask>& maskDraft() const noexcept { return maskDraft_; }
  // True when the mask shows live on the frozen frame; the preparation's failure passes on.
  async::Task<bool> beginMaskEdit();
  // Ignored without a mask edit or for an invalid mask.
  void updateMask(const ClipMask& mask);
  // Commits unless the timeline or the playhead moved since the begin; always ends the edit.
  void endMaskEdit();
  void cancelMaskEdit();
  // Begin, update and end at once; ArgumentFailure "Invalid mask".
  void applyMask(const ClipMask& mask);
  void addMask(ClipMaskShape shape);
  void removeMask(const std::string& maskId);
  void configureMask(const std::string& maskId, std::optional<bool> enabled, std::optional<ClipMaskMode> mode);
  void reorderMasks(const std::vector<std::string>& maskIds);
  void selectMask(const std::string& maskId);
  void toggleMaskKeys(const std::vector<std::string>& keys);

  // The obscure region (preview_obscure_edit.cpp).
  [[nodiscard]] std::optional<editor::ClipObscureAnimation> obscureAnimation(const ElementId& element);
  [[nodiscard]] std::optional<ClipMask> obscureFor(const ElementId& element);
  [[nodiscard]] const std::optional<ClipMask>& obscureDraft() const noexcept { return obscureDraft_; }
  async::Task<bool> beginObscureEdit();
  // Ignored without an obscure edit, for an invalid region or one wider or higher than 3.
  void updateObscure(const ClipMask& region);
  void endObscureEdit();
  void cancelObscureEdit();

 private:
  friend struct testing::PreviewControllerAccess;

  // Attachment and close (preview_controller.cpp).
  async::Task<void> initializeSteps();
  async::Task<void> closeSteps();
  void notify();
  void invalidateTransform();
  void clearCanvasEditing();
  void fontsChanged();
  void listenToFonts();
  void stopListeningToFonts();

  // Synchronisation (preview_controller_sync.cpp).
  void timelineChanged();
  void setSyncFuture(async::SharedFuture<> future) {
    syncFuture_ = std::move(future);
    ++syncSerial_;
  }
  void resetWithoutSequence();
  void bindView(TimelineViewController* next, std::optional<async::SharedFuture<>>& skimEnd);
  async::Task<void> synchronize(int cancelledAttempts, int sourceFailureAttempts);
  async::Task<void> synchronizeAfter(async::SharedFuture<> skimEnd);
  async::Task<bool> handleSyncFailure(std::exception_ptr error, int cancelledAttempts, int sourceFailureAttempts);
  [[nodiscard]] bool isSourceFailure(const std::exception_ptr& error) const;
  void markUnavailable(const std::string& mediaId, const std::string& code);
  async::Task<std::optional<native_bridge::MediaInfo>> probeMedia(native_bridge::MediaReference media);
  void fail(std::exception_ptr error);
  void failWithContext(std::exception_ptr error, native_bridge::WireMap context);
  [[nodiscard]] std::optional<std::int64_t> appliedRevision() const;

  // Playback (preview_controller_playback.cpp).
  void viewChanged();
  void queueSeek(std::int64_t tick);
  async::Task<void> drainSeekAfterPost();
  async::Task<void> drainSeek();
  async::Task<void> sendSeek(std::int64_t target, bool wasScrubbing, const SequenceId& sequence);
  [[nodiscard]] std::int64_t sequenceFrameTicks(const SequenceId& sequence) const;
  std::optional<async::SharedFuture<>> finishSkimming();
  void onSnapshot(const native_bridge::RuntimeSnapshot& snapshot);
  void applySnapshotPosition(const native_bridge::RuntimeSnapshot& snapshot);
  async::Task<void> toggleSteps();
  [[nodiscard]] bool toggleStillCurrent(std::int64_t generation) const;
  async::SharedFuture<> pausePlayback(bool force = false);
  async::Task<void> pauseSteps(async::SharedFuture<> request);
  async::Task<void> controlAction(PreviewAction action, std::optional<CommandTime> at);
  [[nodiscard]] bool controllable(const SequenceId& sequence) const;

  // Visuals (preview_controller_visuals.cpp).
  struct VisualKey {
    std::int64_t tick = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const VisualKey&, const VisualKey&) noexcept = default;
  };
  // The evaluation's shared answer: cached lists are handed out as they are.
  using VisualList = std::shared_ptr<const std::vector<PreviewVisual>>;
  // A layer of the applied plan with what its evaluation needs of the plan's version.
  struct IndexedLayer {
    native_bridge::VisualLayerRef layer;
    // The same layer as the owner the evaluator keeps its curves for.
    std::shared_ptr<const void> owner{};
    std::optional<ElementId> element{};
    // The element's record in the plan's version, held alive by the applied plan; null when the
    // element has no owner there.
    const timeline::ElementRecord* record = nullptr;
    // The authored parameters the element has, each with the last automation of its target.
    struct Authored {
      std::size_t index = 0;
      const native_bridge::RenderAutomation* automation = nullptr;
      // The target's only automation: its value is the evaluated layer's own for that target.
      bool sole = false;
    };
    std::vector<Authored> authored{};
  };
  // A layer's evaluation: none, or the list that holds its visual and its place there (no list:
  // the layer gave no visual).
  struct CachedVisual {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    bool evaluated = false;
    VisualList list{};
    std::size_t index = kNone;
  };
  // The occurrences at `atTick` (the playhead when none), sorted by lane; with an element and no
  // tick they are held inside its clip unless `clampToClip` is false.
  [[nodiscard]] VisualList visualsAt(std::optional<std::int64_t> atTick = std::nullopt, bool clampToClip = true,
                                     const ElementId* element = nullptr);
  [[nodiscard]] std::int64_t visualTick(std::optional<std::int64_t> atTick);
  void indexLayers(const execution::CompiledExecution& applied);
  void clearVisualCaches();
  // Appends the layer's visual to `out`; false when it gives none.
  bool evaluateVisual(const IndexedLayer& entry, std::int64_t tick, bool clamp, const native_bridge::RenderSize& canvas,
                      std::vector<PreviewVisual>& out);
  [[nodiscard]] std::optional<native_bridge::RenderSize> sourceSize(const native_bridge::VisualLayer& layer);
  // `own`: the evaluated layer's own values, which hold the value of a sole automation of a
  // geometric target; null for a text layer, whose position they offset.
  [[nodiscard]] ClipTransform authoredTransform(const IndexedLayer& entry, double seconds,
                                                const execution::detail::VisualValues* own);
  void warnUnusableSource(const native_bridge::VisualLayer& layer, std::exception_ptr error);
  [[nodiscard]] CanvasSize canvasSize() const;

  // Transforms (preview_controller_transform.cpp).
  async::Task<bool> beginTransform();
  async::Task<std::shared_ptr<native_bridge::RuntimeInteractiveTransform>> openNativeTransform(
      std::int64_t generation, std::int64_t revision, std::optional<async::SharedFuture<>> closing);
  void updateTransform(const ElementId& element, const ClipTransform& value, std::function<void()> applied);
  void watchUpdate(async::SharedFuture<> sent, std::int64_t generation, ElementId element, ClipTransform value,
                   std::function<void()> applied, bool liveDistortion);
  void commitTransform(const ElementId& element, const ClipTransform& value);
  void cancelNativeTransform();
  void resetTransform();
  void publishInteractiveParameters(const std::function<void()>& action);
  void updateKeyframePreview();
  async::Task<void> prepareKeyframePreview(std::int64_t generation);
  [[nodiscard]] std::int64_t commitTick(const SequenceId& sequence) const;

  // Canvas editing modes (preview_canvas_editing.cpp).
  void setCanvasEditing(PreviewCanvasEditMode mode, const std::optional<ElementId>& element, const void* owner,
                        bool perspective);
  void releaseCanvasEditing(PreviewCanvasEditMode mode, const void* owner);
  void endStaleCanvasEditing();
  [[nodiscard]] std::optional<ElementId> editingElement(PreviewCanvasEditMode mode) const;

  // Masks and the obscure region (preview_controller_masks.cpp, preview_obscure_edit.cpp).
  struct ShownElement {
    timeline::ElementRecord record;
    std::int64_t localTick = 0;
  };
  [[nodiscard]] std::optional<ShownElement> shownElement(const ElementId& element);
  [[nodiscard]] bool visibleAtPlayhead(const ElementId& element);
  [[nodiscard]] std::map<std::string, double> maskValuesFor(const ElementId& element);
  [[nodiscard]] std::map<std::string, double> obscureValuesFor(const ElementId& element);
  void renderMask();
  async::Task<bool> prepareMaskContext();
  void publishMaskEdit(const std::function<void()>& command);
  void editMaskCommand(editor::MaskAction action, std::optional<std::string> maskId,
                       std::vector<std::string> maskIds = {});
  void renderObscure();
  [[nodiscard]] std::optional<std::string> shownMaskId(const ElementId& element, const ShownElement& shown);
  void reportDroppedEdit(PreviewCanvasEditMode mode, const ElementId& element);
  // A running mask or obscure edit that the timeline or the playhead moving is about to end.
  void reportInterruptedEdits();

  editor::EditorSession& editorSession_;
  std::shared_ptr<const bool> sessionAlive_;  // the session's lifetime()
  async::Executor& executor_;
  ActiveSequence activeSequence_;
  ViewFor viewFor_;
  PreviewPolicy policy_{};
  native_bridge::VelmorRuntime runtime_;

  // Canvas editing.
  std::optional<PreviewCanvasEditing> canvasEditing_;
  std::optional<ClipMask> obscureDraft_;
  timeline::TimelineVersionRef obscureBaseVersion_;
  std::optional<std::int64_t> obscureTick_;
  std::int64_t obscureGeneration_ = 0;
  std::optional<ClipMask> maskDraft_;
  timeline::TimelineVersionRef maskBaseVersion_;
  std::optional<std::int64_t> maskTick_;
  std::int64_t maskContextGeneration_ = 0;
  std::int64_t maskEditGeneration_ = 0;
  std::optional<std::string> preferredMaskId_;
  std::optional<DroppedCanvasEdit> droppedCanvasEdit_;
  bool aspectRatioLocked_ = true;
  bool keyframePreviewActive_ = false;
  std::int64_t keyframePreviewGeneration_ = 0;
  bool resyncDeferred_ = false;
  bool publishingInteractive_ = false;

  std::shared_ptr<native_bridge::NativeRuntimeSession> runtimeSession_;
  std::shared_ptr<execution::EditorExecution> execution_;
  async::StreamSubscription<native_bridge::RuntimeSnapshot> snapshotSubscription_;
  TimelineViewController* view_ = nullptr;
  providers::ChangeNotifier::ListenerId viewListener_ = 0;
  timeline::TimelineVersionRef syncedVersion_;
  std::optional<execution::ProjectCanvas> syncedCanvas_;
  const void* syncedSettings_ = nullptr;
  // Probed as sizes; they become RenderSizes (finite and positive) only when evaluated.
  std::map<std::string, std::vector<CanvasSize>> videoDisplaySizes_;
  std::map<std::string, std::vector<std::optional<std::int64_t>>> videoTrackIds_;
  execution::ExecutionEvaluator evaluator_;
  // The applied plan `indexedLayers_` indexes: its version and revision.
  std::optional<std::pair<const void*, std::int64_t>> indexedExecution_;
  std::vector<IndexedLayer> indexedLayers_;
  // Element id to the positions of its layers in `indexedLayers_`, in plan order.
  std::unordered_map<std::string, std::vector<std::size_t>> layersByElement_;
  std::optional<VisualKey> visualCacheKey_;
  // By layer position, one list per clamp flag (unclamped, clamped); an evaluated entry without a
  // visual records "no visual".
  std::array<std::vector<CachedVisual>, 2> visualCache_;
  // The assembled answers under `visualCacheKey_`: every layer, and per element and clamp flag.
  VisualList allVisuals_;
  std::array<std::unordered_map<std::string, VisualList>, 2> elementVisuals_;
  PreviewTextGeometry textGeometry_;
  std::set<std::string> warnedLayers_;
  std::shared_ptr<void> fontsListener_;
  bool fontsListening_ = false;
  std::unique_ptr<PreviewTransformSession> transforms_;
  std::map<std::string, PreviewVisual> frozenVisuals_;
  std::shared_ptr<native_bridge::RuntimeInteractiveTransform> nativeTransform_;
  std::optional<async::SharedFuture<std::shared_ptr<native_bridge::RuntimeInteractiveTransform>>>
      nativeTransformOpening_;
  std::optional<async::SharedFuture<>> nativeTransformClosing_;
  std::exception_ptr nativeTransformError_;
  std::int64_t nativeTransformGeneration_ = 0;
  // The engine refused a live distortion: distortion changes are not sent live from then on.
  bool liveDistortionRefused_ = false;
  timeline::TimelineVersionRef nativeTransformVersion_;
  std::optional<SequenceId> nativeTransformSequence_;
  bool imageProbeAvailable_ = false;
  std::map<std::string, std::string> unavailableMedia_;
  bool closed_ = false;
  async::SharedFuture<> closeFuture_;
  async::SharedFuture<> syncFuture_ = async::SharedFuture<>::ready();
  // Raised with every new `syncFuture_`: waits that must see the latest one compare it.
  std::uint64_t syncSerial_ = 0;
  std::optional<async::SharedFuture<>> seekDrain_;
  std::optional<std::int64_t> pendingSeekTick_;
  bool scrubbing_ = false;
  bool skimming_ = false;
  std::int64_t observedPositionTick_ = 0;
  std::int64_t durationTicks_ = 0;
  std::int64_t syncGeneration_ = 0;
  bool applyingSnapshot_ = false;
  bool seekAfterSync_ = true;
  bool toneMappingAvailable_ = false;
  std::map<std::string, async::SharedFuture<native_bridge::MediaInfo>> probes_;
  std::map<std::string, std::vector<std::optional<native_bridge::RenderColorSpace>>> colorSpacesByMedia_;
  bool ready_ = false;
  bool busy_ = true;
  bool playing_ = false;
  std::exception_ptr failure_;
  std::function<void()> unregisterPreview_;
  async::SharedFuture<> initializeFuture_;
  std::optional<async::SharedFuture<>> toggleFuture_;
  std::optional<async::SharedFuture<>> pauseFuture_;
  std::int64_t playbackGeneration_ = 0;
  bool playRequested_ = false;
  std::optional<async::SharedFuture<>> failurePause_;
  providers::ChangeNotifier positionNotifier_;
  editor::EditorListener timelineListener_;
  bool notifiersDisposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::preview
