// Live transforms on the preview: the frozen frame and the native interactive transform, live
// values sent as deltas from the frozen frame, commits through the editor's property commands,
// the keyframe-drag preview and the aspect-ratio lock.

#include <array>
#include <coroutine>
#include <utility>

#include <velmor_async/uncaught_error.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::preview {

namespace {

using native_bridge::RuntimeInteractiveTransform;

// Resumes the awaiting task on the executor's next turn.
struct YieldOnce {
  async::Executor& executor;
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) const {
    executor.post([waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}
};

// For waits that are about order alone: how the future ended does not matter to the caller.
async::Task<void> quietly(async::SharedFuture<> future) {
  try {
    co_await future;
  } catch (...) {}
}

}  // namespace

PreviewTransformSession& PreviewController::transforms() {
  // Made on first use. Code that must not create a session, such as transforming() and
  // invalidateTransform(), tests the pointer instead.
  if (transforms_) return *transforms_;
  PreviewTransformHost host;
  host.canEdit = [this] { return !closed_ && canPlay(); };
  host.selectVisual = [this](const ElementId& element) { selectVisual(element); };
  host.beginTransform = [this] { return beginTransform(); };
  host.updateTransform = [this](const ElementId& element, const ClipTransform& value, std::function<void()> applied) {
    updateTransform(element, value, std::move(applied));
  };
  host.commitTransform = [this](const ElementId& element, const ClipTransform& value) {
    commitTransform(element, value);
  };
  host.cancelNativeTransform = [this] { cancelNativeTransform(); };
  host.fail = [this](std::exception_ptr error) { fail(std::move(error)); };
  host.notify = [this] { notify(); };
  transforms_ = std::make_unique<PreviewTransformSession>(std::move(host));
  return *transforms_;
}

bool PreviewController::transforming() const noexcept {
  return nativeTransformVersion_ != nullptr || (transforms_ && transforms_->active()) || maskBaseVersion_ != nullptr ||
         obscureBaseVersion_ != nullptr;
}

// Freezes the visible layers and then waits for the engine. nativeTransformVersion_ is set before
// the wait, so a second call is refused meanwhile. False means refused or overtaken; a failure of
// the current attempt is thrown.
async::Task<bool> PreviewController::beginTransform() {
  if (closed_ || !canPlay() || nativeTransformVersion_ || view_ == nullptr) co_return false;
  const VisualList frozen = visualsAt();
  if (frozen->empty()) co_return false;
  const std::int64_t generation = ++nativeTransformGeneration_;
  const std::optional<std::int64_t> revision = execution_->state().revision;
  if (!revision) throw timeline::StateFailure("Preview has no acknowledged plan");
  nativeTransformVersion_ = view_->version().kernel();
  nativeTransformSequence_ = activeSequence_();
  frozenVisuals_.clear();
  // The visuals come sorted by lane, so for an element with several layers the one in the highest
  // lane is kept.
  for (const PreviewVisual& visual : *frozen) frozenVisuals_.insert_or_assign(visual.elementId.value(), visual);
  nativeTransformError_ = nullptr;
  // The opening receives the previous closing to wait for, and is itself stored so that
  // cancelNativeTransform can close what it yields.
  const async::SharedFuture<std::shared_ptr<RuntimeInteractiveTransform>> opening =
      async::SharedFuture<std::shared_ptr<RuntimeInteractiveTransform>>::from(
          openNativeTransform(generation, *revision, nativeTransformClosing_));
  nativeTransformOpening_ = opening;
  const std::shared_ptr<bool> alive = alive_;
  std::shared_ptr<RuntimeInteractiveTransform> transform;
  try {
    transform = co_await opening;
  } catch (...) {
    // `*alive` is tested first: the flag is held by this frame, while the members must not be read
    // once the controller is gone. A failure of an overtaken attempt gives false.
    if (!*alive || generation != nativeTransformGeneration_) co_return false;
    // Clears nativeTransformVersion_, without which the next begin would be refused.
    cancelNativeTransform();
    throw;
  }
  if (!*alive || generation != nativeTransformGeneration_ || !transform) co_return false;
  nativeTransform_ = std::move(transform);
  co_return true;
}

// The previous transform closes, a pending seek drains and playback pauses, in that order, before
// the engine is asked. The attempt may go stale during these waits, which gives null.
async::Task<std::shared_ptr<RuntimeInteractiveTransform>> PreviewController::openNativeTransform(
    std::int64_t generation, std::int64_t revision, std::optional<async::SharedFuture<>> closing) {
  const std::shared_ptr<bool> alive = alive_;
  const auto current = [this, alive, generation] {
    return *alive && !closed_ && generation == nativeTransformGeneration_;
  };
  if (closing) co_await quietly(*closing);
  if (*alive && seekDrain_) co_await quietly(*seekDrain_);
  if (!current()) co_return nullptr;
  co_await quietly(pausePlayback());
  if (!current()) co_return nullptr;
  // A reference of its own, so that the session outlives the wait even if the member is replaced.
  const std::shared_ptr<native_bridge::NativeRuntimeSession> session = runtimeSession_;
  const async::SharedFuture<std::shared_ptr<RuntimeInteractiveTransform>> begun =
      session->beginInteractiveTransform(revision);
  std::shared_ptr<RuntimeInteractiveTransform> transform = co_await begun;
  if (current()) co_return transform;
  // Gone stale while the engine opened it: closed once the plan is in step again.
  if (*alive) co_await quietly(syncFuture_);
  co_await quietly(transform->close());
  co_return nullptr;
}

void PreviewController::updateTransform(const ElementId& element, const ClipTransform& value,
                                        std::function<void()> applied) {
  if (!nativeTransformVersion_ || closed_) return;
  if (!value.isValid()) throw timeline::ArgumentFailure("Invalid canvas transform");
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  // The deltas are counted from the frozen frame and mean nothing on another version or sequence.
  // cancelTransform also starts a run that was put off.
  if (view_ == nullptr || view_->version().kernel() != nativeTransformVersion_ ||
      sequence != nativeTransformSequence_) {
    cancelTransform();
    return;
  }
  const auto frozen = frozenVisuals_.find(element.value());
  if (frozen == frozenVisuals_.end()) throw timeline::StateFailure("Layer is not in the frozen frame");
  // The engine is still opening its transform: the value is dropped without calling `applied`.
  if (!nativeTransform_) return;
  const ClipTransform& base = frozen->second.transform;
  const auto radii = value.cornerRadii();
  // A distortion the frozen frame already has is the plan's own and goes out as none; a changed
  // one only while the engine shows distortion live.
  const bool liveDistortion = !value.distortion.same(base.distortion) && !liveDistortionRefused_;
  const std::array<double, 8> distortion = liveDistortion ? value.distortion.values() : std::array<double, 8>{};
  // Position and rotation go out as differences, scales as quotients, radii as they are. From x
  // 0.1, y 0.2, scale 0.5 to x 0.25, y 0.5, scale 1.5 the engine gets x 0.15, y -0.3, scale 3. The
  // y difference is reversed because the plan's y has the opposite sign, as in authoredTransform.
  native_bridge::InteractiveTransformValues values{
      .layerId = frozen->second.layerId,
      .x = value.x - base.x,
      .y = base.y - value.y,
      .scale = value.scale / base.scale,
      .scaleY = value.scaleY / base.scaleY,
      .rotation = value.rotation - base.rotation,
      .distortion = std::vector<double>(distortion.begin(), distortion.end()),
      .cornerRadius = value.cornerRadius,
      .cornerRadii = std::vector<double>(radii.begin(), radii.end()),
      .mask = maskValuesFor(element),
      .obscure = obscureValuesFor(element),
  };
  const std::int64_t generation = nativeTransformGeneration_;
  const std::shared_ptr<bool> alive = alive_;
  // A late answer must not reach an edit that has ended or a controller that is gone.
  async::SharedFuture<> sent = nativeTransform_->update(std::move(values), [this, alive, generation, applied] {
    if (*alive && !closed_ && generation == nativeTransformGeneration_ && applied) applied();
  });
  if (sent.isCompleted() && !sent.hasFailed()) return;
  watchUpdate(std::move(sent), generation, element, value, std::move(applied), liveDistortion);
}

namespace {

// True for the engine's refusal of a live distortion ("Interactive distortion is not
// implemented"), which the preview works around instead of failing.
bool refusesLiveDistortion(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const native_bridge::RuntimeException& e) {
    const native_bridge::WireMap& details = e.nativeDetails();
    return e.code() == "unsupported" && details.is_object() && details.value("parameter", "") == "distortion";
  } catch (...) {
    return false;
  }
}

}  // namespace

void PreviewController::watchUpdate(async::SharedFuture<> sent, std::int64_t generation, ElementId element,
                                    ClipTransform value, std::function<void()> applied, bool liveDistortion) {
  // The state goes in as parameters, which live in the coroutine's frame; captures would vanish
  // with the closure after detach(). `self` is used only once `*alive` has been confirmed.
  [](PreviewController& self, std::shared_ptr<bool> alive, std::int64_t generation, async::SharedFuture<> sent,
     ElementId element, ClipTransform value, std::function<void()> applied, bool liveDistortion) -> async::Task<void> {
    std::exception_ptr error;
    try {
      co_await sent;
    } catch (...) {
      error = std::current_exception();
    }
    if (!error || !*alive || generation != self.nativeTransformGeneration_) co_return;
    if (liveDistortion && refusesLiveDistortion(error)) {
      // The distortion shows on the overlay and is committed; the preview keeps the plan's own.
      self.liveDistortionRefused_ = true;
      // The clip may have moved on since this update was sent, so the newest value goes out.
      // liveDistortionRefused_ is set by now, so the resend carries no distortion and cannot be
      // refused for it again.
      const std::optional<ClipTransform> latest = self.transforms_ ? self.transforms_->valueFor(element) : std::nullopt;
      self.updateTransform(element, latest.value_or(value), std::move(applied));
      co_return;
    }
    self.nativeTransformError_ = error;
    // Ends the edit through invalidateTransform, which raises the generation: other updates in
    // flight that fail as well are then ignored.
    self.fail(error);
  }(*this, alive_, generation, std::move(sent), std::move(element), std::move(value), std::move(applied),
    liveDistortion)
                                                                                                        .detach();
}

// A playhead at the end lies outside the half-open layer ranges, so the commit goes to the last
// frame, as visualTick does for the frame on show.
std::int64_t PreviewController::commitTick(const SequenceId& sequence) const {
  const std::int64_t playhead = positionTick();
  if (durationTicks_ < 1 || playhead < durationTicks_) return playhead;
  return lastFrameStart(durationTicks_, sequenceFrameTicks(sequence));
}

// A lost context is an error here and not a quiet cancel as in updateTransform, since the final
// value would otherwise disappear without a word.
void PreviewController::commitTransform(const ElementId& element, const ClipTransform& value) {
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (closed_ || !nativeTransformVersion_ || view_ == nullptr || view_->version().kernel() != nativeTransformVersion_ ||
      sequence != nativeTransformSequence_) {
    throw timeline::StateFailure("Transform context is no longer current");
  }
  if (nativeTransformError_) std::rethrow_exception(nativeTransformError_);
  const SequenceId frozenSequence = *nativeTransformSequence_;
  const std::int64_t tick = commitTick(frozenSequence);
  publishInteractiveParameters([&] {
    editor::EditorPropertyCommands(editorSession_)
        .setTransform([value](const ClipTransform&) { return value; }, element.value(), frozenSequence, tick);
  });
  notify();
}

// The flag spans the command and the call to timelineChanged, which then takes the new version for
// the edit's own and defers the run. It is lowered on a throw as well; left set, it would make
// later outside changes pass as part of an edit.
void PreviewController::publishInteractiveParameters(const std::function<void()>& action) {
  publishingInteractive_ = true;
  try {
    action();
  } catch (...) {
    publishingInteractive_ = false;
    throw;
  }
  // Moves the edit on to the version it has just made. Without this the next updateTransform or
  // commit would see a foreign version and stop.
  if (view_ != nullptr) nativeTransformVersion_ = view_->version().kernel();
  try {
    timelineChanged();
  } catch (...) {
    publishingInteractive_ = false;
    throw;
  }
  publishingInteractive_ = false;
}

// Forgets the transform without closing it in the engine, so cancelNativeTransform copies the
// opening out beforehand. The raised generation makes pending openings, updates and callbacks
// stale.
void PreviewController::resetTransform() {
  ++nativeTransformGeneration_;
  nativeTransformVersion_.reset();
  nativeTransformSequence_.reset();
  nativeTransform_.reset();
  nativeTransformOpening_.reset();
  nativeTransformError_ = nullptr;
  frozenVisuals_.clear();
}

void PreviewController::cancelNativeTransform() {
  if (!nativeTransformVersion_) return;
  const auto opening = nativeTransformOpening_;
  const auto previous = nativeTransformClosing_;
  resetTransform();
  // Closings form a chain: each waits for the one before, and the next opening waits for the
  // latest.
  nativeTransformClosing_ =
      async::SharedFuture<>::from([](PreviewController& self, std::shared_ptr<bool> alive, decltype(opening) opening,
                                     std::optional<async::SharedFuture<>> previous) -> async::Task<void> {
        if (previous) co_await quietly(*previous);
        try {
          // Lets the caller finish first. cancelTransform starts its run right after this function
          // returns, so after the yield syncFuture_ is that run, and the transform is closed
          // behind it and not ahead of it.
          co_await YieldOnce{self.executor_};
          if (*alive) co_await quietly(self.syncFuture_);
          if (!opening) co_return;
          // The opening may still be pending, or yield null when it went stale and closed its own
          // transform.
          const std::shared_ptr<RuntimeInteractiveTransform> transform = co_await *opening;
          if (transform) co_await quietly(transform->close());
        } catch (...) {
          // Closing never reports.
        }
      }(*this, alive_, opening, previous));
  notify();
}

// Ends transform, mask, obscure and keyframe edits together. It leaves resyncDeferred_ alone: the
// caller clears it or, as cancelTransform does, starts the run it stands for.
void PreviewController::invalidateTransform() {
  ++obscureGeneration_;
  ++maskEditGeneration_;
  ++maskContextGeneration_;
  obscureDraft_.reset();
  obscureBaseVersion_.reset();
  obscureTick_.reset();
  maskDraft_.reset();
  maskBaseVersion_.reset();
  maskTick_.reset();
  keyframePreviewActive_ = false;
  ++keyframePreviewGeneration_;
  if (transforms_) transforms_->cancelAll();
  cancelNativeTransform();
}

void PreviewController::cancelTransform() {
  invalidateTransform();
  if (!resyncDeferred_ || closed_) return;
  resyncDeferred_ = false;
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (!sequence || !execution_) return;
  // timelineChanged returned before this step when it deferred the run, so the duration is brought
  // up to date here.
  durationTicks_ = editorSession_.sequenceDurationTicks(*sequence);
  setSyncFuture(async::SharedFuture<>::from(synchronize(0, 0)));
}

void PreviewController::setAspectRatioLocked(bool locked) {
  if (locked == aspectRatioLocked_ || (transforms_ && transforms_->active())) return;
  aspectRatioLocked_ = locked;
  notify();
}

void PreviewController::setCanvas(const execution::ProjectCanvas& canvas) {
  invalidateTransform();
  resyncDeferred_ = false;
  editor::EditorPropertyCommands(editorSession_).setCanvas(canvas);
}

void PreviewController::updateKeyframePreview() {
  if (view_ == nullptr || !view_->hasActiveKeyframeDrag()) {
    if (keyframePreviewActive_) cancelTransform();
    return;
  }
  if (!keyframePreviewActive_) {
    // cancelTransform clears keyframePreviewActive_ and raises its generation, so both are set
    // after it. The preparation goes on by itself, and the values below are handed over without
    // waiting for it.
    cancelTransform();
    keyframePreviewActive_ = true;
    const std::int64_t generation = ++keyframePreviewGeneration_;
    prepareKeyframePreview(generation).detach();
  }
  const timeline::TimelineVersionRef version = view_->keyframePreviewVersion();
  const std::optional<timeline_ui::TimelineSelectedKeyframe> mark = view_->activeKeyframeMark();
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (!version || !mark || !sequence) return;
  const timeline::TimelineQuery& query = version->sharedQuery();
  if (!query.ownerOf(mark->element)) return;
  const ElementId id = query.element(mark->element).id();
  const VisualList shown = visualsAt();
  if (std::none_of(shown->begin(), shown->end(), [&](const PreviewVisual& v) { return v.elementId == id; })) return;
  // The query belongs to the drag's preview version and not to view_->version(), so the values
  // follow the keyframe while it is being dragged.
  const editor::ClipAnimation animation =
      editor::ClipAnimation::at(query, mark->element, view_->playheadTick(), sequenceFrameTicks(*sequence));
  transforms().previewValues({{id, animation.value()}});
}

// The frame has to stand still before a context is frozen: the run ends, playback pauses and a
// pending seek drains. A wait may outlast the drag, so staleness is checked again, and a stale
// failure is not reported.
async::Task<void> PreviewController::prepareKeyframePreview(std::int64_t generation) {
  const std::shared_ptr<bool> alive = alive_;
  const auto stale = [this, alive, generation] {
    return !*alive || closed_ || generation != keyframePreviewGeneration_;
  };
  try {
    co_await quietly(syncFuture_);
    if (stale()) co_return;
    co_await quietly(pausePlayback());
    if (!stale() && seekDrain_) co_await quietly(*seekDrain_);
    if (stale()) co_return;
    const async::SharedFuture<bool> context = transforms().ensureContext();
    (void)co_await context;
  } catch (...) {
    if (!stale()) fail(std::current_exception());
  }
}

}  // namespace velmor::preview
