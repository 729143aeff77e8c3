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
// The controller is a change notifier; `positionNotifier` is notified with it and also alone when
// only the observed position moved. Everything runs on the session's executor thread as tasks;
// ordering comes from the memoised futures (`syncFuture`, the seek drain, the toggle, the pause)
// and from generation counters, never from locks; `closed` is tested after every await.
//
// Lifetime: the session, the runtime and the views must outlive the controller, and the owner
// keeps the controller until `close` has completed (its steps wait for every task it started).

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_preview/preview_policy.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmor::execution {
class EditorExecution;
}

namespace velmor::preview {

using editor::CommandTime;
using editor::EditorPreviewState;
using editor::PreviewAction;
using timeline::SequenceId;
using timeline_ui::TimelineViewController;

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

 private:
  // Attachment and close (preview_controller.cpp).
  async::Task<void> initializeSteps();
  async::Task<void> closeSteps();
  void notify();
  void invalidateTransform();
  void clearCanvasEditing();
  [[nodiscard]] bool transforming() const noexcept { return false; }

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

  editor::EditorSession& editorSession_;
  async::Executor& executor_;
  ActiveSequence activeSequence_;
  ViewFor viewFor_;
  PreviewPolicy policy_{};
  native_bridge::VelmorRuntime runtime_;

  // Canvas editing state the synchronisation resets (the editing itself lives elsewhere).
  std::int64_t obscureGeneration_ = 0;
  std::int64_t maskContextGeneration_ = 0;
  std::int64_t maskEditGeneration_ = 0;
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
  std::map<std::string, std::vector<native_bridge::RenderSize>> videoDisplaySizes_;
  std::map<std::string, std::vector<std::optional<std::int64_t>>> videoTrackIds_;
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
