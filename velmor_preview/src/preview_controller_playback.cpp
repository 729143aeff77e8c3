// The engine's playhead and the view's in step: the seek queue and its drain, skimming while the
// view scrubs, snapshots, play and pause, and the editor's tool calls on the preview.

#include <algorithm>
#include <coroutine>
#include <utility>

#include <velmor_execution/editor_execution.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::preview {

namespace {

using native_bridge::PlaybackState;
using native_bridge::RuntimeException;

// Resumes the awaiting task on the executor's next turn: work that must start right after the
// current task, never inside its caller.
struct NextTurn {
  async::Executor& executor;
  // Always suspends, so even an idle executor does not let the task run on inside its caller.
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) const {
    executor.post([waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}
};

// The type of a stored exception can be read only by rethrowing it. The pointer must not be null,
// as rethrowing a null one is undefined.
bool isCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeException& e) {
    return e.isCancelled();
  } catch (...) {
    return false;
  }
}

async::SharedFuture<> completedFuture() { return async::SharedFuture<>::ready(); }

}  // namespace

// Turns a change in the view into a seek of the engine. Changes made by applySnapshotPosition are
// skipped, since they came from the engine and would otherwise be sent back to it as seeks.
void PreviewController::viewChanged() {
  if (closed_ || applyingSnapshot_) return;
  timelineChanged();
  if (closed_) return;
  endStaleCanvasEditing();
  if (view_ == nullptr) return;
  const std::int64_t tick = view_->playheadTick();
  const bool scrubbing = view_->scrubbing();
  // A change of scrubbing alone also queues a seek, because sendSeek begins or ends skimming on
  // the way. Releasing the scrubber at an unchanged tick 500 queues 500 again and so leaves
  // skimming.
  if (tick != observedPositionTick_ || scrubbing != scrubbing_) {
    if (transforming() || keyframePreviewActive_) {
      // Reported before the cancel, which ends the edits the report looks for.
      reportInterruptedEdits();
      cancelTransform();
    }
    observedPositionTick_ = tick;
    scrubbing_ = scrubbing;
    if (durationTicks_ > 0) queueSeek(tick);
  }
  updateKeyframePreview();
  notify();
}

// Keeps one pending tick, so a newer request replaces an unsent one and a running drain picks it
// up in its loop. The end itself is accepted: with a duration of 1000, a request for 1500 becomes
// 1000, and drainSeek then maps that to the last frame.
void PreviewController::queueSeek(std::int64_t tick) {
  if (closed_) return;
  pendingSeekTick_ = std::clamp<std::int64_t>(tick, 0, durationTicks_);
  if (seekDrain_) return;
  seekDrain_ = async::SharedFuture<>::from(drainSeekAfterPost());
}

async::Task<void> PreviewController::drainSeekAfterPost() {
  // Gives queueSeek time to store seekDrain_. If the drain ended inside that call, the assignment
  // would come after the reset below and leave a finished drain that blocks later seeks.
  co_await NextTurn{executor_};
  try {
    co_await drainSeek();
  } catch (...) {
    // The drain records its own failures.
  }
  // Reset first, because queueSeek starts nothing while a drain is stored.
  seekDrain_.reset();
  if (pendingSeekTick_ && !closed_) queueSeek(*pendingSeekTick_);
  notify();
}

std::int64_t PreviewController::sequenceFrameTicks(const SequenceId& sequence) const {
  const editor::EditorSession& session = editorSession_;
  if (!session.hasSequence(sequence)) throw timeline::ArgumentFailure("id", "Unknown sequence", sequence.value());
  return timeline::TimelineClock::toTicks(session.timeline(sequence).format().frameDuration());
}

// Sends pending seeks one after another until none is left. Each round waits for the current
// synchronisation, takes the newest tick and sends it; a failure that is not an accepted
// cancellation ends the loop through fail.
async::Task<void> PreviewController::drainSeek() {
  int cancellations = 0;
  while (pendingSeekTick_ && !closed_) {
    const std::uint64_t serial = syncSerial_;
    try {
      co_await async::SharedFuture<>(syncFuture_);
    } catch (...) {
      // A synchronisation records its own failure.
    }
    if (closed_) co_return;
    // Another synchronisation started during the wait, so the loop goes back and waits for that
    // one too.
    if (serial != syncSerial_) continue;
    if (!ready_ || failure_) {
      pendingSeekTick_.reset();
      co_return;
    }
    // Emptied before sending, so a tick found here after the wait is a newer request.
    const std::int64_t requested = *std::exchange(pendingSeekTick_, std::nullopt);
    if (durationTicks_ == 0) continue;
    const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
    if (!sequence) continue;
    const bool wasScrubbing = scrubbing_;
    std::exception_ptr error;
    try {
      // A request at the end has no frame of its own and goes to the start of the last one.
      const std::int64_t target =
          requested < durationTicks_ ? requested : lastFrameStart(durationTicks_, sequenceFrameTicks(*sequence));
      co_await sendSeek(target, wasScrubbing, *sequence);
      cancellations = 0;
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    if (isCancelled(error)) {
      // The engine dropped the request for a newer one: not a failure, unless it keeps doing so.
      if (closed_ || activeSequence_() != sequence) continue;
      if (pendingSeekTick_) {
        cancellations = 0;
        continue;
      }
      // Counts only cancellations where nothing changed: same playhead, same scrubbing state, no
      // new synchronisation. The first and second are retried at the current position; the third
      // makes the count 3 and is treated as a failure. A successful seek or a newer request sets
      // it back to 0.
      const bool same =
          view_ != nullptr && requested == view_->playheadTick() && wasScrubbing == scrubbing_ && serial == syncSerial_;
      cancellations = same ? cancellations + 1 : 0;
      if (cancellations <= 2) {
        pendingSeekTick_ = std::clamp<std::int64_t>(positionTick(), 0, durationTicks_);
        continue;
      }
    }
    // Cleared so that drainSeekAfterPost does not queue the failed seek again.
    pendingSeekTick_.reset();
    fail(error);
    co_return;
  }
}

// Chooses by scrubbing state: skim while scrubbing, end skimming at the target once scrubbing is
// over, or plain seek. The local session pointer keeps the session alive across the waits.
async::Task<void> PreviewController::sendSeek(std::int64_t target, bool wasScrubbing, const SequenceId& sequence) {
  const std::shared_ptr<native_bridge::NativeRuntimeSession> session = runtimeSession_;
  if (wasScrubbing) {
    if (!skimming_) {
      skimming_ = true;
      co_await session->beginSkimming(policy_.skimmingMode);
    }
    // Scrubbing may have ended while skimming was starting. skimming_ stays set, so the next seek
    // without scrubbing goes through endSkimming.
    if (closed_ || activeSequence_() != sequence || !scrubbing_) co_return;
    co_await session->skim(tickTime(target));
  } else if (skimming_) {
    try {
      co_await session->endSkimming(tickTime(target));
    } catch (...) {
      // Cleared on failure too, or the next seek would try to end skimming again.
      skimming_ = false;
      throw;
    }
    skimming_ = false;
  } else {
    co_await session->seek(tickTime(target));
  }
}

// Returns nothing when there is no skimming to end. Zero duration is handled apart because
// clamping to an upper bound of -1 below 0 is undefined. A cancelled end counts as done; other
// errors reach whoever awaits the future.
std::optional<async::SharedFuture<>> PreviewController::finishSkimming() {
  if (!skimming_ || !runtimeSession_) return std::nullopt;
  skimming_ = false;
  const std::int64_t tick =
      durationTicks_ == 0 ? 0 : std::clamp<std::int64_t>(observedPositionTick_, 0, durationTicks_ - 1);
  return async::SharedFuture<>::from([](async::SharedFuture<> end) -> async::Task<void> {
    try {
      co_await end;
    } catch (const RuntimeException& e) {
      if (!e.isCancelled()) throw;
    }
  }(runtimeSession_->endSkimming(tickTime(tick))));
}

void PreviewController::onSnapshot(const native_bridge::RuntimeSnapshot& snapshot) {
  if (closed_ || view_ == nullptr || !activeSequence_ || !activeSequence_()) return;
  // A snapshot of another revision describes a timeline that is not the applied one.
  if (snapshot.revision != appliedRevision()) return;
  bool nextPlaying = false;
  // While a pause is pending, playing stays false even if a late snapshot still says otherwise.
  if (!pauseFuture_) {
    switch (snapshot.state) {
      case PlaybackState::playing:
      case PlaybackState::waiting:
        nextPlaying = true;
        break;
      case PlaybackState::preparing:
      case PlaybackState::ready:
        // During a seek drain these states leave the playing flag as it was, so a seek in
        // mid-playback does not show as a stop.
        nextPlaying = seekDrain_ ? playing_ : false;
        break;
      default:
        break;
    }
  }
  const bool playingChanged = nextPlaying != playing_;
  playing_ = nextPlaying;
  if (snapshot.state == PlaybackState::failed) {
    // The first failure is kept; later failed snapshots do not replace it.
    if (!failure_) {
      native_bridge::WireMap context = snapshot.revision ? execution_->diagnosticContextForRevision(*snapshot.revision)
                                                         : native_bridge::WireMap::object();
      if (!context.is_object()) context = native_bridge::WireMap::object();
      context["executionRevision"] = snapshot.revision ? native_bridge::WireMap(*snapshot.revision) : nullptr;
      failWithContext(std::make_exception_ptr(RuntimeException(
                          "playbackFailed", snapshot.message.value_or("Native preview failed"), "platform", false)),
                      std::move(context));
    }
    return;
  }
  const std::int64_t before = observedPositionTick_;
  // The engine's position is taken only when nothing else is moving the playhead. Otherwise an
  // older position could pull the view back from a pending seek.
  if (ready_ && !busy_ && !transforming() && !seekDrain_ && !pendingSeekTick_ && !skimming_) {
    applySnapshotPosition(snapshot);
  }
  // A plain position change reaches only the position listeners, which spares the others a
  // notification for each step of playback.
  if (playingChanged) {
    notify();
  } else if (observedPositionTick_ != before && !closed_ && !notifiersDisposed_) {
    positionNotifier_.notifyListeners();
  }
}

// The flag makes viewChanged ignore the move, and has to be cleared on an exception as well, or
// later user seeks would be ignored.
void PreviewController::applySnapshotPosition(const native_bridge::RuntimeSnapshot& snapshot) {
  observedPositionTick_ = std::clamp<std::int64_t>(floorTicks(snapshot.position), 0, durationTicks_);
  applyingSnapshot_ = true;
  try {
    view_->seekTo(observedPositionTick_);
    if (playing_) view_->followPlayback();
  } catch (...) {
    applyingSnapshot_ = false;
    throw;
  }
  applyingSnapshot_ = false;
}

// A second call during a toggle joins it and does not reverse it. A toggle that finished at once
// is not stored: toggleSteps has already reset toggleFuture_, and nothing would reset it again.
async::SharedFuture<> PreviewController::togglePlayback() {
  if (toggleFuture_) return *toggleFuture_;
  if (!canPlay()) return completedFuture();
  async::SharedFuture<> toggle = async::SharedFuture<>::from(toggleSteps());
  if (!toggle.isCompleted()) toggleFuture_ = toggle;
  return toggle;
}

bool PreviewController::toggleStillCurrent(std::int64_t generation) const {
  return !closed_ && ready_ && !failure_ && playbackGeneration_ == generation;
}

// Waits for pending work before it touches the engine. pausePlayback raises the generation, so a
// pause requested during one of the waits stops this toggle at its next check. playRequested_ lets
// that pause act although playing_ is not set yet.
async::Task<void> PreviewController::toggleSteps() {
  cancelTransform();
  const bool wasPlaying = playing_;
  const std::int64_t generation = ++playbackGeneration_;
  playRequested_ = !wasPlaying;
  busy_ = true;
  notify();
  std::exception_ptr error;
  try {
    co_await async::SharedFuture<>(syncFuture_);
    if (nativeTransformClosing_) co_await async::SharedFuture<>(*nativeTransformClosing_);
    if (transforms_) co_await transforms_->settled();
    if (pauseFuture_) co_await async::SharedFuture<>(*pauseFuture_);
    if (seekDrain_) co_await async::SharedFuture<>(*seekDrain_);
    if (toggleStillCurrent(generation)) {
      if (wasPlaying) {
        co_await runtimeSession_->pause();
      } else {
        // Playing from the end starts again at the beginning.
        if (positionTick() >= durationTicks_) co_await runtimeSession_->seek(native_bridge::MediaTime::zero());
        if (toggleStillCurrent(generation)) co_await runtimeSession_->play();
      }
      // Checked once more so that a pause made during the last wait is not overwritten with
      // playing.
      if (toggleStillCurrent(generation)) playing_ = !wasPlaying;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) fail(error);
  playRequested_ = false;
  busy_ = false;
  toggleFuture_.reset();
  notify();
}

async::SharedFuture<> PreviewController::pausePlayback(bool force) {
  // Raised even if there is nothing to pause, which calls off a toggle still waiting its turn.
  ++playbackGeneration_;
  if (pauseFuture_) return *pauseFuture_;
  if (closed_ || !runtimeSession_ || !(force || playing_ || playRequested_)) return completedFuture();
  async::SharedFuture<> request = runtimeSession_->pause();
  playing_ = false;
  async::SharedFuture<> pause = async::SharedFuture<>::from(pauseSteps(std::move(request)));
  if (!pause.isCompleted()) pauseFuture_ = pause;
  notify();
  return pause;
}

async::Task<void> PreviewController::pauseSteps(async::SharedFuture<> request) {
  std::exception_ptr error;
  try {
    co_await request;
  } catch (...) {
    error = std::current_exception();
  }
  // Reset before fail and notify, so a listener can request a new pause. The error is both
  // recorded and rethrown to the awaiting caller.
  pauseFuture_.reset();
  if (error) fail(error);
  notify();
  if (error) std::rethrow_exception(error);
}

bool PreviewController::controllable(const SequenceId& sequence) const {
  return !closed_ && runtimeSession_ && activeSequence_ && activeSequence_() == sequence;
}

// Checks the sequence before, between and after the waits, as the active preview can change during
// each. The last check also looks at failure_, because a failed seek is recorded by the drain and
// not thrown to this caller.
async::Task<void> PreviewController::controlPreview(SequenceId sequence, PreviewAction action,
                                                    std::optional<CommandTime> at) {
  using editor::CommandRejected;
  if (!controllable(sequence)) throw CommandRejected("previewUnavailable", "This sequence has no active preview");
  if (action == PreviewAction::seek && !at) throw CommandRejected("invalidArguments", "Seek requires a time");
  if (action != PreviewAction::seek && at) {
    throw CommandRejected("invalidArguments", "This action does not accept a time");
  }
  try {
    co_await async::SharedFuture<>(syncFuture_);
  } catch (...) {
    // Recorded by the synchronisation; the checks below see its outcome.
  }
  if (!controllable(sequence)) throw CommandRejected("previewUnavailable", "This sequence has no active preview");
  co_await controlAction(action, at);
  if (!controllable(sequence) || failure_) throw timeline::StateFailure("Preview changed or failed during control");
}

async::Task<void> PreviewController::controlAction(PreviewAction action, std::optional<CommandTime> at) {
  using editor::CommandRejected;
  switch (action) {
    case PreviewAction::play:
      if (!canPlay()) throw CommandRejected("previewNotReady", "Preview is not ready for playback");
      // Skipped when already playing, since the toggle would pause.
      if (!playing_) co_await togglePlayback();
      break;
    case PreviewAction::pause:
      co_await pausePlayback(true);
      break;
    case PreviewAction::seek: {
      if (!ready_ || busy_) throw CommandRejected("previewNotReady", "Preview is not ready for seeking");
      const std::int64_t tick =
          timeline::TimelineClock::toTicks(timeline::RationalTime(at->numerator(), at->denominator()));
      // Rejected here, whereas queueSeek alone would clamp it. A tick equal to the duration is
      // accepted.
      if (tick > durationTicks_) throw CommandRejected("invalidTime", "Seek exceeds timeline duration");
      view_->seekTo(tick);
      // Needed besides the view's move: if the tick equals the observed one, viewChanged queues
      // nothing.
      queueSeek(tick);
      if (seekDrain_) co_await async::SharedFuture<>(*seekDrain_);
      break;
    }
    case PreviewAction::retry:
      if (busy_) throw CommandRejected("previewBusy", "Preview is busy");
      co_await retry();
      break;
  }
}

// A sequence without the active preview gets a default state, not an empty optional. The frame
// statistics are filled in only once the session has a snapshot.
std::optional<EditorPreviewState> PreviewController::queryPreview(const SequenceId& sequence) const {
  if (closed_ || !activeSequence_ || activeSequence_() != sequence) return EditorPreviewState{};
  EditorPreviewState state{
      .available = runtimeSession_ != nullptr,
      .ready = ready_,
      .busy = busy_,
      .playing = playing_,
      .failed = failure_ != nullptr,
      .hasUnavailableMedia = hasUnavailableMedia(),
      .position = CommandTime(positionTick(), kTicksPerSecond),
      .duration = CommandTime(durationTicks_, kTicksPerSecond),
  };
  if (runtimeSession_ && runtimeSession_->latestSnapshot()) {
    const native_bridge::RuntimeSnapshot& latest = *runtimeSession_->latestSnapshot();
    state.presentedVideoFrameCount = latest.presentedVideoFrameCount;
    state.droppedVideoFrameCount = latest.droppedVideoFrameCount;
    state.maximumVideoFrameGapMs = latest.maximumVideoFrameGapMs;
    state.maximumVideoFrameGapAfterFrame = latest.maximumVideoFrameGapAfterFrame;
  }
  return state;
}

}  // namespace velmor::preview
