#pragma once
// SourcePreviewController: one medium previewed on its own, outside the timeline.
//
// A video or audio medium plays on an engine session of its own with a plan of one visual and/or
// one audio layer; a still image is shown from encoded bytes (the engine's thumbnail, or the file
// decoded here and re-encoded as PNG) without any engine session. The load body runs from
// `initialize` until `close` and owns the engine session: `close` signals it and waits for it to
// release the session after the pending requests. Playback, control and interactive seeks are
// serialised through one tracked operation; scrub requests are ordered by their begin and end.
//
// UI thread only (the executor's). The owner keeps the controller until `close` has completed.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_preview/preview_policy.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::preview {

// The plan of one medium: its duration, one "source-video" layer when it has video (its input
// colour space the first probed one, rec709 for an unknown entry), one "source-audio" layer when
// the first audio track spans part of it (cut to 0 … duration), headroom tone mapping for an HDR
// first colour space.
[[nodiscard]] native_bridge::ExecutionPlan sourcePreviewPlan(const native_bridge::MediaReference& media,
                                                             const native_bridge::MediaInfo& info,
                                                             const timeline::RationalTime& frameDuration);

// A still image's width / height and the bytes to show.
struct StillImage {
  double aspectRatio = 0;
  std::vector<std::uint8_t> bytes;
};

// The engine's 2048 × 2048 thumbnail at time 0; when that fails for a "file" URI, the file decoded
// here: its header first, refused past the decoder's allocation limit, decoded scaled to at most
// 2048 on its longer side and encoded as PNG (StateFailure "Could not encode image").
async::Task<StillImage> loadStillImage(const native_bridge::VelmorRuntime& runtime,
                                       native_bridge::MediaReference media);

class SourcePreviewController : public providers::ChangeNotifier {
 public:
  // Runs the action with the previewed asset's media reference, answering the action's outcome.
  using UseMedia =
      std::function<async::Task<void>(std::function<async::Task<void>(native_bridge::MediaReference)> action)>;

  SourcePreviewController(async::Executor& executor, timeline::RationalTime frameDuration, UseMedia useMedia,
                          std::int64_t positionTick, std::function<void(std::int64_t)> onPosition,
                          native_bridge::VelmorRuntime runtime);
  SourcePreviewController(const SourcePreviewController&) = delete;
  SourcePreviewController& operator=(const SourcePreviewController&) = delete;
  ~SourcePreviewController() override;

  // Memoised; completes when the medium is loaded or loading failed (then `failure` is set).
  // After `close`: a failed future (StateFailure "Source preview is closed").
  async::SharedFuture<> initialize(async::SharedFuture<> before = async::SharedFuture<>::ready());
  // CommandRejected "sourceNotReady" "Source preview is not ready" unless `canPlay`.
  async::SharedFuture<> seekInteractive(std::int64_t tick);
  void beginScrubbing();
  void updateScrubbing(std::int64_t tick);
  void endScrubbing();
  async::SharedFuture<> togglePlayback();
  // play, pause, or seek with a time. CommandRejected "sourceNotReady", "invalidArguments"
  // "Invalid source control", "invalidTime" "Seek exceeds source duration"; StateFailure
  // "Source closed during control".
  async::SharedFuture<> control(editor::SourcePreviewAction action, std::optional<editor::CommandTime> at);
  void reportFailure(std::exception_ptr failure);
  // Memoised; fails with the first failure of its steps (the engine session's release included).
  async::SharedFuture<> close();
  // Closes when needed, then lets go of the listeners: nothing is notified any more.
  async::SharedFuture<> dispose();

  [[nodiscard]] bool canPlay() const noexcept { return !closed_ && !busy_ && !failure_ && runtimeSession_ != nullptr; }
  [[nodiscard]] bool busy() const noexcept { return busy_; }
  [[nodiscard]] bool playing() const noexcept { return playing_; }
  [[nodiscard]] bool audioOnly() const noexcept { return audioOnly_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  [[nodiscard]] bool scrubbing() const noexcept { return scrubbing_; }
  [[nodiscard]] const std::exception_ptr& failure() const noexcept { return failure_; }
  [[nodiscard]] double aspectRatio() const noexcept { return aspectRatio_; }
  [[nodiscard]] std::int64_t positionTick() const noexcept { return positionTick_; }
  [[nodiscard]] std::int64_t durationTicks() const noexcept { return durationTicks_; }
  [[nodiscard]] const timeline::RationalTime& frameDuration() const noexcept { return frameDuration_; }
  [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& stillImage() const noexcept { return stillImage_; }
  [[nodiscard]] const std::shared_ptr<native_bridge::NativeRuntimeSession>& runtimeSession() const noexcept {
    return runtimeSession_;
  }
  [[nodiscard]] const PreviewPolicy& policy() const noexcept { return policy_; }

 private:
  struct InteractiveSeek {
    std::optional<std::int64_t> target;
    async::SharedFuture<> done;
  };

  async::Task<void> loadBody(async::SharedFuture<> before);
  void completeLoaded();
  async::Task<void> loadMedium(native_bridge::MediaReference media);
  async::Task<void> loadPlayable(native_bridge::MediaReference media);
  async::Task<void> release();
  void onSnapshot(const native_bridge::RuntimeSnapshot& snapshot);
  [[nodiscard]] std::int64_t lastFrameLimit() const;
  [[nodiscard]] std::int64_t clampToLastFrame(std::int64_t tick) const;
  async::Task<void> seekLoop(std::shared_ptr<InteractiveSeek> seek, std::optional<async::SharedFuture<>> before,
                             std::optional<async::SharedFuture<>> scrubEnd);
  async::Task<void> scrubBegin(std::optional<async::SharedFuture<>> previousEnd,
                               std::optional<async::SharedFuture<>> operation);
  async::Task<void> scrubTo(async::SharedFuture<> start, std::int64_t tick);
  async::Task<void> scrubFinish(async::SharedFuture<> start, std::int64_t tick, std::uint64_t serial);
  void scrubFailed(std::exception_ptr failure);
  async::Task<void> toggleSteps(std::optional<async::SharedFuture<>> before);
  async::Task<void> controlSteps(std::optional<async::SharedFuture<>> before, editor::SourcePreviewAction action,
                                 std::optional<editor::CommandTime> at);
  async::Task<void> controlAction(editor::SourcePreviewAction action, std::int64_t tick,
                                  const std::optional<editor::CommandTime>& at);
  // Tracks the operation as `playbackOperation` until it ends.
  async::SharedFuture<> track(async::Task<void> operation);
  async::Task<void> closeSteps();
  void notify();

  async::Executor& executor_;
  UseMedia useMedia_;
  PreviewPolicy policy_{};
  timeline::RationalTime frameDuration_;
  std::function<void(std::int64_t)> onPosition_;
  native_bridge::VelmorRuntime runtime_;
  std::shared_ptr<native_bridge::NativeRuntimeSession> runtimeSession_;
  std::optional<std::vector<std::uint8_t>> stillImage_;
  double aspectRatio_ = 16.0 / 9.0;
  std::int64_t positionTick_;
  std::int64_t durationTicks_ = 0;
  bool busy_ = true;
  bool playing_ = false;
  bool audioOnly_ = false;
  std::exception_ptr failure_;
  bool closed_ = false;
  bool disposed_ = false;
  async::StreamSubscription<native_bridge::RuntimeSnapshot> snapshotSubscription_;
  async::Completer<> releaseSignal_;
  std::optional<async::Completer<>> loaded_;
  // Skims in flight: the release waits for them before the session goes.
  std::vector<async::SharedFuture<>> skims_;
  std::optional<async::SharedFuture<>> loadRun_;
  async::SharedFuture<> initializeFuture_;
  async::SharedFuture<> closeFuture_;
  bool scrubbing_ = false;
  std::optional<async::SharedFuture<>> scrubStart_;
  std::optional<async::SharedFuture<>> scrubEnd_;
  std::uint64_t scrubEndSerial_ = 0;
  std::optional<async::SharedFuture<>> playbackOperation_;
  std::uint64_t operationSerial_ = 0;
  std::shared_ptr<InteractiveSeek> interactiveSeek_;
  std::int64_t pendingNavigations_ = 0;
};

}  // namespace velmor::preview
