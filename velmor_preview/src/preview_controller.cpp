// The preview's attachment to the engine and its close.

#include <velmor_preview/preview_controller.hpp>

#include <chrono>
#include <utility>

#include <QtGui/QGuiApplication>

#include <velmor_async/timeout.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_preview/cleanup.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview {

namespace {

using namespace std::chrono_literals;
using native_bridge::CapabilityAvailability;

// The attach wait of the runtime session, also given to the capabilities request; and the one
// deadline the waits of a close share.
constexpr auto kEngineWaitLimit = 10s;
constexpr auto kCloseLimit = 10s;
constexpr const char* kCloseTimedOut = "Preview close timed out";

// The future's completion, its failure dropped.
async::SharedFuture<> settled(async::SharedFuture<> future) {
  // The future is passed as a parameter, not captured, so it lives in the coroutine frame. A
  // capture would die with this temporary lambda while the coroutine is still suspended.
  return async::SharedFuture<>::from([](async::SharedFuture<> f) -> async::Task<void> {
    try {
      co_await f;
    } catch (...) {}
  }(std::move(future)));
}

}  // namespace

// Only stores its collaborators; registration and engine work wait for initialize(). The session
// is held by reference, and its lifetime flag lets the destructor tell whether it still exists.
PreviewController::PreviewController(ActiveSequence activeSequence, native_bridge::VelmorRuntime runtime,
                                     editor::EditorSession& editorSession, ViewFor viewFor)
    : editorSession_(editorSession),
      sessionAlive_(editorSession.lifetime()),
      executor_(editorSession.executor()),
      activeSequence_(std::move(activeSequence)),
      viewFor_(std::move(viewFor)),
      runtime_(std::move(runtime)) {}

// Detaches listeners but cannot await anything, so the orderly shutdown of the engine session
// belongs to close(), which should finish first.
PreviewController::~PreviewController() {
  *alive_ = false;
  snapshotSubscription_.cancel();
  // At shutdown the session may have gone first: then there is nothing to unregister from.
  const bool sessionAlive = *sessionAlive_;
  if (timelineListener_ && sessionAlive) editorSession_.removeListener(timelineListener_);
  if (view_ != nullptr && viewListener_ != 0) view_->playheadChanges().removeListener(viewListener_);
  // close() has already emptied this function if it ran, so the preview is not unregistered twice.
  if (unregisterPreview_ && sessionAlive) std::exchange(unregisterPreview_, {})();
}

// Calls share one run and one result. A failed run is kept too, so calling again returns the same
// failure and does not retry.
async::SharedFuture<> PreviewController::initialize() {
  if (closed_)
    return async::SharedFuture<>::failed(std::make_exception_ptr(timeline::StateFailure("Preview is closed")));
  if (!initializeFuture_.valid()) initializeFuture_ = async::SharedFuture<>::from(initializeSteps());
  return initializeFuture_;
}

async::Task<void> PreviewController::initializeSteps() {
  listenToFonts();
  unregisterPreview_ = editorSession_.registerPreview(*this);
  const native_bridge::RuntimeCapabilities capabilities = co_await async::withTimeout(
      executor_, async::SharedFuture<native_bridge::RuntimeCapabilities>::from(runtime_.capabilities()),
      kEngineWaitLimit);
  // close() may have run during any wait, so the flag is read again after the awaits that lead to
  // new state.
  if (closed_) co_return;
  imageProbeAvailable_ = capabilities.query("media.imageProbe") == CapabilityAvailability::available;
  toneMappingAvailable_ = capabilities.query("render.toneMapping") == CapabilityAvailability::available;
  const CapabilityAvailability preview = capabilities.query("playback.preview");
  // Conditional support is accepted; any other answer fails initialization before an engine
  // session is created.
  if (preview != CapabilityAvailability::available && preview != CapabilityAvailability::conditional) {
    throw native_bridge::RuntimeException("unsupported", "Native preview is unavailable", "platform", false);
  }
  std::shared_ptr<native_bridge::NativeRuntimeSession> session = co_await runtime_.createSession(executor_);
  // closeSteps closes only runtimeSession_, which is not set yet, so a session that arrives after
  // closing began has to be closed here.
  if (closed_) {
    co_await session->close();
    co_return;
  }
  runtimeSession_ = session;
  execution_ = editorSession_.attachExecution(
      policy_.colorPolicy().toneMappingFor(toneMappingAvailable_),
      [this] { return publishingInteractive_ || resyncDeferred_; },
      [this](native_bridge::MediaReference media) { return probeMedia(std::move(media)); }, activeSequence_,
      imageProbeAvailable_, *session,
      [this] {
        // Builds a fresh set from the current map on each call, so the execution sees media that
        // became unavailable later. The codes are left out.
        std::set<std::string> ids;
        for (const auto& [id, code] : unavailableMedia_) ids.insert(id);
        return ids;
      });
  snapshotSubscription_ =
      session->events().listen([this](const native_bridge::RuntimeSnapshot& snapshot) { onSnapshot(snapshot); },
                               [this](std::exception_ptr error) { fail(std::move(error)); });
  // The pointer is kept because the same one is needed to remove the listener.
  timelineListener_ = std::make_shared<const std::function<void()>>([this] { timelineChanged(); });
  editorSession_.addListener(timelineListener_);
  // The listener hears only later changes, so the present timeline is handled by one direct call,
  // and initialization then waits for that sync.
  timelineChanged();
  try {
    co_await syncFuture_;
  } catch (...) {
    // Recorded in `failure` by the run itself.
  }
}

// Later calls get the first call's future. closed_ is set before any step starts, so a running
// initialization stops at its next check and notify() falls silent.
async::SharedFuture<> PreviewController::close() {
  if (closeFuture_.valid()) return closeFuture_;
  closed_ = true;
  if (unregisterPreview_) std::exchange(unregisterPreview_, {})();
  closeFuture_ = async::SharedFuture<>::from(closeSteps());
  return closeFuture_;
}

async::Task<void> PreviewController::closeSteps() {
  // A fixed point in time, not a limit per wait: if initialization takes 7 of the 10 seconds, the
  // waits after it share 3. Once it has passed, unfinished futures fail at once, finished ones
  // still go through, and completeCleanup runs the remaining steps.
  const auto deadline = executor_.now() + kCloseLimit;
  const auto bounded = [this, deadline](async::SharedFuture<> future) {
    return awaitBefore(executor_, std::move(future), deadline, kCloseTimedOut);
  };
  // Skips work that was never started, for which the optional is empty.
  const auto await = [bounded](const std::optional<async::SharedFuture<>>& future) -> async::Task<void> {
    if (future) co_await bounded(*future);
  };
  std::vector<CleanupStep> steps;
  // Sources of new work are cut off first, so the waits below are not fed by further timeline or
  // playhead changes.
  steps.emplace_back([this]() -> async::Task<void> {
    clearCanvasEditing();
    invalidateTransform();
    pendingSeekTick_.reset();
    if (timelineListener_) editorSession_.removeListener(timelineListener_);
    // The id is set to 0 so that the destructor does not remove the listener again.
    if (view_ != nullptr && viewListener_ != 0)
      view_->playheadChanges().removeListener(std::exchange(viewListener_, 0));
    co_return;
  });
  steps.emplace_back([this, bounded]() -> async::Task<void> {
    // An initialization error has already gone to its own caller, so it does not fail the close;
    // running out of time still does.
    if (initializeFuture_.valid()) co_await bounded(settled(initializeFuture_));
  });
  steps.emplace_back([this]() -> async::Task<void> {
    snapshotSubscription_.cancel();
    co_return;
  });
  steps.emplace_back([this, bounded]() -> async::Task<void> {
    // Starts the disposal when the step runs, and only if initialization got as far as attaching
    // an execution.
    if (execution_) co_await bounded(execution_->dispose());
  });
  steps.emplace_back([this, bounded]() -> async::Task<void> { co_await bounded(syncFuture_); });
  // The member is read when the step runs, not when the list is built, so a future set during an
  // earlier step is awaited too.
  steps.emplace_back([this, await]() { return await(seekDrain_); });
  steps.emplace_back([this, await]() { return await(nativeTransformClosing_); });
  steps.emplace_back([this, bounded]() -> async::Task<void> {
    if (transforms_) co_await bounded(transforms_->settled());
  });
  steps.emplace_back([this, await]() { return await(toggleFuture_); });
  steps.emplace_back([this, await]() { return await(pauseFuture_); });
  steps.emplace_back([this, await]() { return await(failurePause_); });
  steps.emplace_back([this]() -> async::Task<void> {
    // The engine session is closed whatever the waits before did, under a deadline of its own.
    if (runtimeSession_)
      co_await awaitBefore(executor_, runtimeSession_->close(), executor_.now() + kCloseLimit, kCloseTimedOut);
  });
  steps.emplace_back([this]() -> async::Task<void> {
    // Comes after the engine session's close, not right after the wait for the transforms to
    // settle.
    if (transforms_) transforms_->dispose();
    co_return;
  });
  steps.emplace_back([this]() -> async::Task<void> {
    // Caches are dropped last, when the waits that might still use them have ended or timed out.
    indexedExecution_.reset();
    if (fontsListening_) stopListeningToFonts();
    indexedLayers_.clear();
    layersByElement_.clear();
    clearVisualCaches();
    visualCacheKey_.reset();
    textGeometry_.clear();
    videoDisplaySizes_.clear();
    videoTrackIds_.clear();
    notifiersDisposed_ = true;
    co_return;
  });
  co_await completeCleanup(std::move(steps));
}

void PreviewController::notify() {
  if (closed_ || notifiersDisposed_) return;
  notifyListeners();
  positionNotifier_.notifyListeners();
}

// Without a QGuiApplication, as under a plain QCoreApplication, nothing is connected and
// fontsListening_ keeps its value.
void PreviewController::listenToFonts() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (application == nullptr) return;
  auto* context = new QObject();
  // The copied flag outlives the controller, so a signal delivered after destruction is ignored
  // and `this` is not touched.
  QObject::connect(application, &QGuiApplication::fontDatabaseChanged, context, [this, alive = alive_] {
    if (*alive) fontsChanged();
  });
  // Destroying the context object disconnects the listener.
  fontsListener_ = std::shared_ptr<void>(context, [](void* object) { delete static_cast<QObject*>(object); });
  fontsListening_ = true;
}

void PreviewController::stopListeningToFonts() {
  fontsListener_.reset();
  fontsListening_ = false;
}

// Text measured with the old fonts no longer holds, and resetting the key keeps the cached visuals
// from being taken as current.
void PreviewController::fontsChanged() {
  textGeometry_.clear();
  visualCacheKey_.reset();
  notify();
}

// A sequence shorter than one tick has nothing to play, and a recorded failure blocks playing
// until it is cleared.
bool PreviewController::canPlay() const noexcept {
  return !closed_ && ready_ && !busy_ && !failure_ && durationTicks_ >= 1;
}

std::int64_t PreviewController::positionTick() const noexcept { return view_ != nullptr ? view_->playheadTick() : 0; }

// Falls back to a thirtieth of a second when no sequence is active or the session no longer has
// it.
timeline::RationalTime PreviewController::frameDuration() const {
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  const editor::EditorSession& session = editorSession_;
  if (sequence && session.hasSequence(*sequence)) return session.timeline(*sequence).format().frameDuration();
  return timeline::RationalTime(1, 30);
}

// An empty result means nothing is recorded for this media; an empty entry inside the list means
// one item has no colour space.
std::optional<std::vector<std::optional<native_bridge::RenderColorSpace>>> PreviewController::videoColorSpaces(
    const std::string& mediaId) const {
  const auto it = colorSpacesByMedia_.find(mediaId);
  if (it == colorSpacesByMedia_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmor::preview
