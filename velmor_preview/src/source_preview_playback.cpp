// The source preview's playback: interactive seeks, scrubbing, play and pause, and control.

#include <utility>

#include <velmor_preview/source_preview_controller.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::preview {

namespace {

using editor::CommandRejected;
using editor::SourcePreviewAction;
using native_bridge::RuntimeException;

// Waits for an earlier operation if there is one and ignores how it ended; a failed predecessor
// must not stop the next request from taking its turn.
async::Task<void> settled(std::optional<async::SharedFuture<>> future) {
  if (!future) co_return;
  try {
    co_await *future;
  } catch (...) {}
}

CommandRejected notReady() { return CommandRejected("sourceNotReady", "Source preview is not ready"); }

}  // namespace

// Makes an operation the current one in playbackOperation_. Each tracked body first waits for the
// one current at its start, so waiting for the newest covers the whole chain; release() depends on
// this.
async::SharedFuture<> SourcePreviewController::track(async::Task<void> operation) {
  const std::uint64_t serial = ++operationSerial_;
  // The lambda takes everything as parameters because the closure is gone after this statement,
  // while parameters are kept in the coroutine's frame.
  async::SharedFuture<> tracked = async::SharedFuture<>::from(
      [](SourcePreviewController& self, async::Task<void> body, std::uint64_t mine) -> async::Task<void> {
        std::exception_ptr error;
        try {
          co_await body;
        } catch (...) {
          error = std::current_exception();
        }
        // Only the newest operation may clear the slot. If operation 1 ends after operation 2 has
        // started, the serial is 2, and the slot still belongs to operation 2.
        if (self.operationSerial_ == mine) self.playbackOperation_.reset();
        if (error) std::rethrow_exception(error);
      }(*this, std::move(operation), serial));
  // A body that ended without suspending has already done its reset; storing it now would leave a
  // finished operation in the slot.
  if (!tracked.isCompleted()) playbackOperation_ = tracked;
  return tracked;
}

// Merges quick seeks into one running loop. If 200 and then 300 arrive while the engine is seeking
// to 100, the engine gets 100 and 300, and 200 is dropped. All callers that joined share the
// loop's future.
async::SharedFuture<> SourcePreviewController::seekInteractive(std::int64_t tick) {
  if (!canPlay()) return async::SharedFuture<>::failed(std::make_exception_ptr(notReady()));
  tick = clampToLastFrame(tick);
  // Has to come before the loop is created, so that the scrubEnd_ it sets is among the things the
  // loop waits for.
  if (scrubbing_) endScrubbing();
  std::shared_ptr<InteractiveSeek> seek = interactiveSeek_;
  const bool start = seek == nullptr;
  if (start) {
    seek = std::make_shared<InteractiveSeek>();
    interactiveSeek_ = seek;
    // Counts loops, not calls. While it is above zero, onSnapshot() leaves the position alone.
    ++pendingNavigations_;
  }
  // A newer call replaces a target the loop has not taken yet.
  seek->target = tick;
  if (start) seek->done = track(seekLoop(seek, playbackOperation_, scrubEnd_));
  // The new position is shown at once, without waiting for the engine.
  positionTick_ = tick;
  if (onPosition_) onPosition_(tick);
  notify();
  return seek->done;
}

// Runs one interactive seek until no target is left, after the earlier operation and the end of
// scrubbing have settled.
async::Task<void> SourcePreviewController::seekLoop(std::shared_ptr<InteractiveSeek> seek,
                                                    std::optional<async::SharedFuture<>> before,
                                                    std::optional<async::SharedFuture<>> scrubEnd) {
  std::exception_ptr error;
  try {
    co_await settled(std::move(before));
    co_await settled(std::move(scrubEnd));
    while (seek->target) {
      // The slot is emptied before the engine call, so a target set during the suspension is seen
      // by the loop condition and gets its own round.
      const std::int64_t target = *std::exchange(seek->target, std::nullopt);
      if (closed_ || failure_) throw timeline::StateFailure("Source closed or failed during navigation");
      co_await runtimeSession_->seek(tickTime(target));
      if (closed_) throw timeline::StateFailure("Source closed during navigation");
      // The position is confirmed only if nothing newer has taken over: no further target, no
      // other loop and no scrubbing. Otherwise an older seek would overwrite a newer position.
      if (!seek->target && pendingNavigations_ == 1 && !scrubbing_ && !scrubEnd_) {
        positionTick_ = target;
        if (onPosition_) onPosition_(target);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  --pendingNavigations_;
  // beginScrubbing() or control() may have detached this seek and a new one may be in place, which
  // must stay.
  if (interactiveSeek_ == seek) interactiveSeek_.reset();
  if (error && !closed_) failure_ = error;
  notify();
  if (error) std::rethrow_exception(error);
}

// Does nothing if scrubbing is already on, so repeated calls keep the first start.
void SourcePreviewController::beginScrubbing() {
  if (!canPlay() || scrubbing_) return;
  // Detaches the running loop without stopping it; scrubBegin() waits for it through
  // playbackOperation_.
  interactiveSeek_.reset();
  scrubbing_ = true;
  scrubStart_ = async::SharedFuture<>::from(scrubBegin(scrubEnd_, playbackOperation_));
  notify();
}

// Errors are handled inside, so scrubTo() and scrubFinish() can await this start without expecting
// the engine's error from it.
async::Task<void> SourcePreviewController::scrubBegin(std::optional<async::SharedFuture<>> previousEnd,
                                                      std::optional<async::SharedFuture<>> operation) {
  try {
    co_await settled(std::move(previousEnd));
    co_await settled(std::move(operation));
    if (!closed_) co_await runtimeSession_->beginSkimming(policy_.skimmingMode);
  } catch (...) {
    scrubFailed(std::current_exception());
  }
}

void SourcePreviewController::updateScrubbing(std::int64_t tick) {
  if (!scrubbing_ || closed_) return;
  tick = clampToLastFrame(tick);
  positionTick_ = tick;
  // Keeps the list to skims still running; release() has to wait for those.
  std::erase_if(skims_, [](const async::SharedFuture<>& skim) { return skim.isCompleted(); });
  // Each skim is chained to the start of scrubbing, so none reaches the engine before
  // beginSkimming() has settled.
  async::SharedFuture<> skim = async::SharedFuture<>::from(scrubTo(*scrubStart_, tick));
  if (!skim.isCompleted()) skims_.push_back(std::move(skim));
  if (onPosition_) onPosition_(tick);
  notify();
}

async::Task<void> SourcePreviewController::scrubTo(async::SharedFuture<> start, std::int64_t tick) {
  co_await start;
  if (closed_ || failure_) co_return;
  try {
    co_await runtimeSession_->skim(tickTime(tick));
  } catch (...) {
    scrubFailed(std::current_exception());
  }
}

void SourcePreviewController::endScrubbing() {
  if (!scrubbing_) return;
  scrubbing_ = false;
  // While scrubbing_ is set, scrubStart_ holds a value, so the dereference is valid. Emptying it
  // leaves the start to scrubFinish() alone.
  const async::SharedFuture<> start = *std::exchange(scrubStart_, std::nullopt);
  // Lets scrubFinish() tell whether a later scrub has ended meanwhile, as scrubEnd_ then belongs
  // to that one.
  const std::uint64_t serial = ++scrubEndSerial_;
  async::SharedFuture<> end = async::SharedFuture<>::from(scrubFinish(start, positionTick_, serial));
  if (!end.isCompleted()) scrubEnd_ = std::move(end);
  notify();
}

async::Task<void> SourcePreviewController::scrubFinish(async::SharedFuture<> start, std::int64_t tick,
                                                       std::uint64_t serial) {
  try {
    co_await start;
    // endSkimming() gets the position held when scrubbing ended, not one that changed during the
    // wait.
    if (!closed_ && !failure_) co_await runtimeSession_->endSkimming(tickTime(tick));
  } catch (...) {
    scrubFailed(std::current_exception());
  }
  if (scrubEndSerial_ == serial) scrubEnd_.reset();
}

// Sorts out cancelled requests, which are not failures of the preview. The exception is rethrown
// only to look at its type; anything else goes to reportFailure().
void SourcePreviewController::scrubFailed(std::exception_ptr failure) {
  if (closed_) return;
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeException& e) {
    if (e.isCancelled()) return;
  } catch (...) {}
  reportFailure(std::move(failure));
}

// During an interactive seek the toggle is queued behind it as a play or pause command. During
// another operation the caller joins that one, so a quick second press does not undo the first.
async::SharedFuture<> SourcePreviewController::togglePlayback() {
  if (interactiveSeek_) return control(playing_ ? SourcePreviewAction::pause : SourcePreviewAction::play, std::nullopt);
  if (playbackOperation_) return *playbackOperation_;
  if (!canPlay()) return async::SharedFuture<>::ready();
  return track(toggleSteps(std::nullopt));
}

// Errors end in failure_ and are not rethrown, so the returned future succeeds even then.
// control() in contrast also passes them to its caller.
async::Task<void> SourcePreviewController::toggleSteps(std::optional<async::SharedFuture<>> before) {
  co_await settled(std::move(before));
  busy_ = true;
  notify();
  // The local shared pointer keeps the session alive across the suspensions.
  const std::shared_ptr<native_bridge::NativeRuntimeSession> session = runtimeSession_;
  try {
    if (playing_) {
      co_await session->pause();
    } else {
      // Playing from the end starts again at the beginning.
      if (positionTick_ >= durationTicks_) co_await session->seek(native_bridge::MediaTime::zero());
      if (!closed_) co_await session->play();
    }
  } catch (...) {
    if (!closed_) failure_ = std::current_exception();
  }
  if (!closed_) {
    busy_ = false;
    notify();
  }
}

async::SharedFuture<> SourcePreviewController::control(SourcePreviewAction action,
                                                       std::optional<editor::CommandTime> at) {
  // A later seekInteractive() must start a new loop that waits for this command, not feed a target
  // to the loop running ahead of it.
  interactiveSeek_.reset();
  return track(controlSteps(playbackOperation_, action, std::move(at)));
}

// The checks come after the wait, because the earlier operation may have changed whether the
// source can play.
async::Task<void> SourcePreviewController::controlSteps(std::optional<async::SharedFuture<>> before,
                                                        SourcePreviewAction action,
                                                        std::optional<editor::CommandTime> at) {
  co_await settled(std::move(before));
  if (!canPlay()) throw notReady();
  const bool known = action == SourcePreviewAction::play || action == SourcePreviewAction::pause ||
                     action == SourcePreviewAction::seek;
  // A seek must carry a time, and play and pause must not.
  if (!known || (action == SourcePreviewAction::seek) != at.has_value()) {
    throw CommandRejected("invalidArguments", "Invalid source control");
  }
  std::int64_t tick = 0;
  if (at) {
    tick = timeline::TimelineClock::toTicks(timeline::RationalTime(at->numerator(), at->denominator()));
    // The duration itself is accepted; the first tick beyond it is rejected.
    if (tick > durationTicks_) throw CommandRejected("invalidTime", "Seek exceeds source duration");
  }
  // Rejections above leave busy_ and failure_ untouched, so a bad command does not disturb the
  // preview.
  busy_ = true;
  notify();
  std::exception_ptr error;
  try {
    co_await controlAction(action, tick, at);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !closed_) failure_ = error;
  if (!closed_) {
    busy_ = false;
    notify();
  }
  if (error) std::rethrow_exception(error);
  // The engine may have succeeded, but a command overtaken by close() still counts as failed for
  // its caller.
  if (closed_) throw timeline::StateFailure("Source closed during control");
}

// `at` goes to the engine as the exact fraction, while `tick` is its whole-tick value for the
// shown position.
async::Task<void> SourcePreviewController::controlAction(SourcePreviewAction action, std::int64_t tick,
                                                         const std::optional<editor::CommandTime>& at) {
  const std::shared_ptr<native_bridge::NativeRuntimeSession> session = runtimeSession_;
  if (action == SourcePreviewAction::seek) {
    // Exactly the given time, not clamped to the last frame.
    co_await session->seek(native_bridge::MediaTime(at->numerator(), at->denominator()));
    if (!closed_) {
      positionTick_ = tick;
      if (onPosition_) onPosition_(tick);
    }
  } else if (action == SourcePreviewAction::pause) {
    co_await session->pause();
    playing_ = false;
  } else {
    // As in toggleSteps(), playing at the very end starts over: at position 500 of 500, the engine
    // first seeks to zero.
    if (positionTick_ >= durationTicks_) co_await session->seek(native_bridge::MediaTime::zero());
    if (!closed_) co_await session->play();
  }
}

}  // namespace velmor::preview
