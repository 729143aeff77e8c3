// The source preview: loading, the engine session's release, snapshots and close.

#include <velmor_preview/source_preview_controller.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_preview/cleanup.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::preview {

namespace {

using namespace std::chrono_literals;
using native_bridge::RuntimeException;

// Counted once for all the pending requests that release() waits on, and counted afresh for
// closing the engine session.
constexpr auto kReleaseLimit = 10s;
constexpr const char* kReleaseTimedOut = "Source preview close timed out";

// Turns a wait into pure ordering: the caller continues once the future has settled, whether it
// succeeded or threw.
async::Task<void> ignoringFailure(async::SharedFuture<> future) {
  try {
    co_await future;
  } catch (...) {}
}

}  // namespace

// Only stores its arguments; nothing is loaded before initialize(). The position is kept as given,
// since it can be clamped only when loadPlayable() knows the duration.
SourcePreviewController::SourcePreviewController(async::Executor& executor, timeline::RationalTime frameDuration,
                                                 UseMedia useMedia, std::int64_t positionTick,
                                                 std::function<void(std::int64_t)> onPosition,
                                                 native_bridge::VelmorRuntime runtime)
    : executor_(executor),
      useMedia_(std::move(useMedia)),
      frameDuration_(frameDuration),
      onPosition_(std::move(onPosition)),
      runtime_(std::move(runtime)),
      positionTick_(positionTick) {}

// The snapshot callbacks capture `this`, so they are cut off here. The engine session is not
// released here but through close(), and the coroutines use `this` after each suspension, so the
// object has to outlive the future that close() returns.
SourcePreviewController::~SourcePreviewController() { snapshotSubscription_.cancel(); }

// Operations that finish after close() still end up here; the check keeps them from reaching
// listeners that no longer expect changes.
void SourcePreviewController::notify() {
  if (closed_ || disposed_) return;
  notifyListeners();
}

// The first call starts the load and later calls get the same future, their own `before` being
// ignored. After close() the result is a failed future, even if a load had run earlier.
async::SharedFuture<> SourcePreviewController::initialize(async::SharedFuture<> before) {
  if (closed_) {
    return async::SharedFuture<>::failed(std::make_exception_ptr(timeline::StateFailure("Source preview is closed")));
  }
  if (initializeFuture_.valid()) return initializeFuture_;
  // The promise has to exist before the body starts, because a body that gets through without
  // suspending completes it at once. Two futures come out of this: initializeFuture_ settles when
  // the preview is ready or the load has ended, while loadRun_ lasts until the session is
  // released.
  loaded_.emplace();
  initializeFuture_ = loaded_->future();
  loadRun_ = async::SharedFuture<>::from(loadBody(std::move(before)));
  return initializeFuture_;
}

// A successful load gets here twice, from loadMedium() when the medium is ready and from
// loadBody() at the end, so the second call must do nothing. No error travels this way; a failed
// load shows in failure_.
void SourcePreviewController::completeLoaded() {
  if (loaded_ && !loaded_->isCompleted()) loaded_->complete();
}

// Waits for `before` to settle, then runs loadMedium() inside useMedia_. An error goes one of two
// ways: while open it is stored in failure_ and shown, after close() it is rethrown so that
// closeSteps() receives it through loadRun_.
async::Task<void> SourcePreviewController::loadBody(async::SharedFuture<> before) {
  co_await ignoringFailure(std::move(before));
  std::exception_ptr error;
  // A close() that came during the wait means the medium is not opened at all.
  if (!closed_) {
    try {
      co_await useMedia_([this](native_bridge::MediaReference media) { return loadMedium(std::move(media)); });
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error && !closed_) {
    busy_ = false;
    failure_ = error;
    notify();
  }
  // Also needed after a failure or an early close, otherwise whoever awaits initialize() would
  // wait forever.
  completeLoaded();
  if (error && closed_) std::rethrow_exception(error);
}

// Loads the medium, then stays suspended until close() completes releaseSignal_, so the callback
// given to useMedia_ does not finish while the preview is in use. release() runs at the end on
// every path: after a failure, after an early close and after a normal one.
async::Task<void> SourcePreviewController::loadMedium(native_bridge::MediaReference media) {
  // C++ does not allow co_await inside a catch handler, so the exception is stored and the release
  // awaited after the handler.
  std::exception_ptr error;
  try {
    if (!media.isImage()) {
      co_await loadPlayable(media);
    } else {
      StillImage still = co_await loadStillImage(runtime_, media);
      if (!closed_) {
        aspectRatio_ = still.aspectRatio;
        stillImage_ = std::move(still.bytes);
      }
    }
    // When close() came during loading, the state is left alone and control drops straight to
    // release().
    if (!closed_) {
      busy_ = false;
      notify();
      completeLoaded();
      // The engine session stays until close.
      co_await ignoringFailure(releaseSignal_.future());
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::exception_ptr releaseError;
  try {
    co_await release();
  } catch (...) {
    releaseError = std::current_exception();
  }
  // The load's error wins over the release's. A release error on its own can only follow close(),
  // because without a load error this point is reached only once closed_ is set.
  if (error) std::rethrow_exception(error);
  if (releaseError) std::rethrow_exception(releaseError);
}

// Probe, create the session, subscribe, load the plan, seek. closed_ is checked again after the
// awaits because close() can run during any suspension.
async::Task<void> SourcePreviewController::loadPlayable(native_bridge::MediaReference media) {
  const native_bridge::MediaInfo info = co_await runtime_.probe(media);
  if (info.isProtected || (info.videoTrackCount == 0 && info.audioTrackCount == 0)) {
    throw RuntimeException("unpreviewableMedia", "Media has no previewable audio or video tracks", "platform", false);
  }
  if (closed_) co_return;
  // Reached only with at least one track, so no video track means that there is audio.
  audioOnly_ = info.videoTrackCount == 0;
  if (!info.videoDisplaySizes.empty()) {
    aspectRatio_ = info.videoDisplaySizes.front().width() / info.videoDisplaySizes.front().height();
  } else {
    aspectRatio_ = 1920.0 / 1080.0;
  }
  // Exact ticks: the medium's last tick must stay a legal seek.
  durationTicks_ = std::max<std::int64_t>(0, floorTicks(info.duration));
  // The remembered position may come from a longer medium: with a duration of 500 ticks, 900
  // becomes 500.
  positionTick_ = std::clamp<std::int64_t>(positionTick_, 0, durationTicks_);
  // Stored in the member before closed_ is checked, so release() closes the session even if
  // close() came while it was being created.
  runtimeSession_ = co_await runtime_.createSession(executor_);
  if (closed_) co_return;
  // Subscribed before load(), so that a failure or snapshot sent during loading is received.
  snapshotSubscription_ =
      runtimeSession_->events().listen([this](const native_bridge::RuntimeSnapshot& snapshot) { onSnapshot(snapshot); },
                                       [this](std::exception_ptr failure) {
                                         if (closed_) return;
                                         failure_ = std::move(failure);
                                         notify();
                                       });
  // Snapshots that arrive during load() can overwrite positionTick_ through onSnapshot(). The
  // local copy is what the engine then seeks to, and it is put back afterwards: 300 stays 300 even
  // if a snapshot reported 0 meanwhile.
  const std::int64_t remembered = positionTick_;
  (void)co_await runtimeSession_->load(sourcePreviewPlan(media, info, frameDuration_));
  if (closed_) co_return;
  co_await runtimeSession_->seek(tickTime(remembered));
  positionTick_ = remembered;
}

// After close, or a failure of the load: the pending requests first, then the engine session,
// all under one deadline.
async::Task<void> SourcePreviewController::release() {
  // A fixed point in time rather than a span per request, so several slow requests share ten
  // seconds instead of each getting ten.
  const auto deadline = executor_.now() + kReleaseLimit;
  // The request's own error is swallowed, since only its end matters here. The captures of a
  // coroutine lambda live in the closure object, which is why each step below holds its own copy
  // of `settle`.
  const auto settle = [this, deadline](std::optional<async::SharedFuture<>> future) -> async::Task<void> {
    if (!future) co_return;
    co_await awaitBefore(executor_, async::SharedFuture<>::from(ignoringFailure(*future)), deadline, kReleaseTimedOut);
  };
  std::vector<CleanupStep> steps;
  // The members are read when the step runs, not when the list is built, so a request that has
  // finished by then is simply absent.
  steps.emplace_back([this, settle]() { return settle(playbackOperation_); });
  steps.emplace_back([this, settle]() { return settle(scrubStart_); });
  steps.emplace_back([this, settle]() { return settle(scrubEnd_); });
  steps.emplace_back([this, settle]() -> async::Task<void> {
    // The loop suspends between elements, so it walks over a copy that changes to skims_ cannot
    // invalidate.
    std::erase_if(skims_, [](const async::SharedFuture<>& skim) { return skim.isCompleted(); });
    for (const async::SharedFuture<>& skim : std::vector<async::SharedFuture<>>(skims_)) co_await settle(skim);
  });
  steps.emplace_back([this]() -> async::Task<void> {
    snapshotSubscription_.cancel();
    co_return;
  });
  steps.emplace_back([this]() -> async::Task<void> {
    // There is no session for a still image, or when the load ended before one was created.
    if (runtimeSession_) {
      // The deadline starts when this step runs, so time spent on the pending requests does not
      // shorten it.
      co_await awaitBefore(executor_, runtimeSession_->close(), executor_.now() + kReleaseLimit, kReleaseTimedOut);
    }
  });
  co_await completeCleanup(std::move(steps));
}

void SourcePreviewController::onSnapshot(const native_bridge::RuntimeSnapshot& snapshot) {
  if (closed_) return;
  // While a seek or scrub is under way the engine may still report an older place. Taking it over
  // would make the position jump back, so the user's target is kept until the navigation ends.
  if (!scrubbing_ && !scrubEnd_ && pendingNavigations_ == 0) {
    positionTick_ = std::clamp<std::int64_t>(nearestTicks(snapshot.position), 0, durationTicks_);
  }
  playing_ = snapshot.state == native_bridge::PlaybackState::playing;
  if (snapshot.state == native_bridge::PlaybackState::failed) {
    failure_ = std::make_exception_ptr(
        RuntimeException("playbackFailed", snapshot.message.value_or("Source preview failed"), "platform", false));
  }
  onPosition_(positionTick_);
  notify();
}

// Records a diagnostic and makes the failure visible to listeners. Nothing happens after close().
void SourcePreviewController::reportFailure(std::exception_ptr failure) {
  if (closed_) return;
  native_bridge::WireMap context = native_bridge::WireMap::object();
  context["nativeSessionId"] = runtimeSession_ ? native_bridge::WireMap(runtimeSession_->id()) : nullptr;
  // The event gets a copy of the failure, so this has to come before the move into failure_.
  native_bridge::reportDiagnostic(runtime_.transport().diagnosticsSink(),
                                  native_bridge::DiagnosticEvent{.component = "preview",
                                                                 .operation = "sourceFailure",
                                                                 .error = failure,
                                                                 .stackTrace = std::nullopt,
                                                                 .severity = native_bridge::DiagnosticSeverity::error,
                                                                 .context = std::move(context)});
  failure_ = std::move(failure);
  busy_ = false;
  notify();
}

// closed_ is set before the steps start, so each suspended operation sees it on resuming. Repeated
// calls share one future.
async::SharedFuture<> SourcePreviewController::close() {
  if (closeFuture_.valid()) return closeFuture_;
  closed_ = true;
  closeFuture_ = async::SharedFuture<>::from(closeSteps());
  return closeFuture_;
}

// The order matters: the position is handed over first, then the signal wakes loadMedium(), which
// runs release(), and last the load run is awaited. Waiting before signalling would never end.
async::Task<void> SourcePreviewController::closeSteps() {
  std::vector<CleanupStep> steps;
  steps.emplace_back([this]() -> async::Task<void> {
    // The preview target remembers where the source was left.
    if (onPosition_) onPosition_(positionTick_);
    co_return;
  });
  steps.emplace_back([this]() -> async::Task<void> {
    if (!releaseSignal_.isCompleted()) releaseSignal_.complete();
    co_return;
  });
  steps.emplace_back([this]() -> async::Task<void> {
    // Passes on errors of the load or the release. It is empty if initialize() was never called.
    if (loadRun_) co_await async::SharedFuture<>(*loadRun_);
  });
  co_await completeCleanup(std::move(steps));
}

async::SharedFuture<> SourcePreviewController::dispose() {
  async::SharedFuture<> closing = close();
  disposed_ = true;
  return closing;
}

// The limit for interactive seeks and scrubbing. control() is wider and accepts any time up to
// durationTicks_ itself.
std::int64_t SourcePreviewController::lastFrameLimit() const {
  return lastFrameStart(durationTicks_, timeline::TimelineClock::toTicks(frameDuration_));
}

std::int64_t SourcePreviewController::clampToLastFrame(std::int64_t tick) const {
  return std::clamp<std::int64_t>(tick, 0, lastFrameLimit());
}

}  // namespace velmor::preview
