/*
 * Carries out changes to one clip's picture, that is its transform, its place on the canvas and
 * its keyframes, and publishes the progress as idle, loading or failed. The three kinds of edit
 * share one path: a check that nothing else is under way, an operation built for that edit, then
 * `run`, which drives it through the property edit boundary and turns a thrown error into the
 * published failure. `build` has to come first, since it makes the boundary and the alive token
 * the rest relies on. A keyframe edit waits for a transform commit still pending, so its key is
 * set on the committed value.
 */
#include <velmor/features/properties/picture_edits.hpp>

#include <utility>

#include <velmor/features/properties/property_keyframe_controls.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::features::properties {

namespace {

// The scale `align` hands over together with a tick count taken straight from the timeline, so
// both must count alike. By it half a second is 705,600,000 ticks, and one frame at 30 frames a
// second is 47,040,000.
constexpr std::int64_t kEditTicksPerSecond = 1'411'200'000;

// The ten numbers and the distortion; a NaN never equals.
bool sameTransform(const editor::ClipTransform& a, const editor::ClipTransform& b) {
  return a.x == b.x && a.y == b.y && a.scale == b.scale && a.scaleY == b.scaleY && a.rotation == b.rotation &&
         a.cornerRadius == b.cornerRadius && a.cornerRadii() == b.cornerRadii() && a.distortion.same(b.distortion);
}

// An operation that merely answers false comes back to this state too, so a refusal shows no
// error.
PictureEditsState idleState() { return {.value = std::monostate{}, .error = nullptr, .isLoading = false}; }

}  // namespace

std::string_view channelName(editor::TransformChannel channel) noexcept {
  switch (channel) {
    case editor::TransformChannel::position:
      return "position";
    case editor::TransformChannel::rotation:
      return "rotation";
    case editor::TransformChannel::scale:
      return "scale";
    case editor::TransformChannel::cornerRadius:
      return "cornerRadius";
    case editor::TransformChannel::distortTopLeft:
      return "distortTopLeft";
    case editor::TransformChannel::distortTopRight:
      return "distortTopRight";
    case editor::TransformChannel::distortBottomRight:
      return "distortBottomRight";
    case editor::TransformChannel::distortBottomLeft:
      return "distortBottomLeft";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // still point out a channel added without a name.
  return "position";
}

std::string_view recordedOperation(PictureEditFailure failure) noexcept {
  switch (failure) {
    case PictureEditFailure::keyframes:
      return "editKeyframes";
    case PictureEditFailure::alignment:
      return "alignClip";
    case PictureEditFailure::invalidTransform:
    case PictureEditFailure::transform:
      return "setTransform";
  }
  return "setTransform";
}

std::string_view name(PictureEditFailure failure) noexcept {
  switch (failure) {
    case PictureEditFailure::keyframes:
      return "keyframes";
    case PictureEditFailure::alignment:
      return "alignment";
    case PictureEditFailure::invalidTransform:
      return "invalidTransform";
    case PictureEditFailure::transform:
      return "transform";
  }
  return "transform";
}

QString failureText(const l10n::AppLocalizations& texts, PictureEditFailure failure) {
  switch (failure) {
    case PictureEditFailure::keyframes:
      return texts.updateKeyframesFailed();
    case PictureEditFailure::alignment:
      return texts.alignClipFailed();
    case PictureEditFailure::invalidTransform:
      return texts.invalidTransform();
    case PictureEditFailure::transform:
      return texts.updatePictureFailed();
  }
  return texts.updatePictureFailed();
}

PictureEditException::PictureEditException(PictureEditFailure failure)
    : failure_(failure),
      text_("PictureEditException(failure: PictureEditFailure." + std::string(name(failure)) + ")") {}

PictureEditsState PictureEdits::build(providers::Ref& ref) {
  ref_.emplace(ref);
  token_ = ref.token();
  boundary_ = std::make_unique<PropertyEditBoundary>(*key_.session, key_.sequence, key_.clip);
  ref.onDispose([this] { boundary_->dispose(); });
  return idleState();
}

std::optional<PictureEditFailure> PictureEdits::failure() const {
  const PictureEditsState& s = state();
  if (!s.error) return std::nullopt;
  // An exception pointer cannot be inspected directly, so it is rethrown here to learn its type.
  // An error of another type yields no failure, and the panel then shows no text for it.
  try {
    std::rethrow_exception(s.error);
  } catch (const PictureEditException& e) {
    return e.failure();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PictureClipAnimation> PictureEdits::animation() {
  timeline_ui::TimelineViewController& view = key_.session->view(key_.sequence);
  // Held for the whole method, so the query taken from it stays valid even if the timeline moves
  // on.
  const std::shared_ptr<const timeline::TimelineVersion> version = view.version().kernel();
  const timeline::TimelineQuery& query = version->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(key_.clip);
  // A clip that has gone from the timeline, or has no owner there, gives no animation; callers
  // take that as nothing to edit.
  if (!handle || !query.ownerOf(*handle)) return std::nullopt;
  const std::int64_t frame = view.frameTicks();
  const std::int64_t playhead = view.playheadTick();
  return PictureClipAnimation{editor::ClipAnimation::at(query, *handle, playhead, frame), query.absoluteStart(*handle),
                              playhead, frame};
}

bool PictureEdits::blocked(const PropertyEditPreview* preview) const {
  // Without a preview there can be no live edit, so saving alone blocks.
  return saving() || (preview != nullptr && preview->hasLiveTransformEdit());
}

void PictureEdits::fail(PictureEditFailure failure) {
  setState(
      {.value = std::nullopt, .error = std::make_exception_ptr(PictureEditException(failure)), .isLoading = false});
}

async::Task<bool> PictureEdits::run(PictureEditFailure kind, PropertyEditPreview* preview, Guard guard,
                                    PropertyEditBoundary::Edit operation) {
  // A dead token means `ref_` must not be used any more, so the call answers false without
  // starting anything. The keep-alive link taken below holds until `runSteps` closes it.
  if (!token_.alive()) return []() -> async::Task<bool> { co_return false; }();
  return runSteps(this, token_, ref_->keepAlive(), kind, preview, std::move(guard), std::move(operation));
}

// Static and fed by value: the token, the link and the guard stay usable in the coroutine after
// the notifier has gone. A PictureEditException reports the failure it carries, another exception
// reports `kind`; the answer is false in both cases.
async::Task<bool> PictureEdits::runSteps(PictureEdits* self, providers::AliveToken token, providers::KeepAliveLink link,
                                         PictureEditFailure kind, PropertyEditPreview* preview, Guard guard,
                                         PropertyEditBoundary::Edit operation) {
  // `self` is touched only while `token` holds: the member may be disposed or replaced meanwhile.
  auto current = [token, guard = std::move(guard)] { return token.alive() && (!guard || guard()); };
  auto onStart = [self, token] {
    if (token.alive()) self->setState({.value = std::nullopt, .error = nullptr, .isLoading = true});
  };
  std::optional<PictureEditFailure> failed;
  bool answer = false;
  try {
    async::Task<bool> running =
        self->boundary_->run(preview, std::move(operation), std::string(recordedOperation(kind)), std::move(onStart),
                             {.isCurrent = current, .seek = false});
    answer = co_await std::move(running);
  } catch (const PictureEditException& e) {
    failed = e.failure();
  } catch (...) {
    failed = kind;
  }
  // The state is settled before the answer is returned, so a keyframe edit waiting for this commit
  // no longer finds it loading.
  if (token.alive()) {
    if (failed) {
      self->fail(*failed);
    } else {
      self->setState(idleState());
    }
  }
  link.close();
  co_return failed ? false : answer;
}

async::Task<bool> PictureEdits::commit(PropertyEditPreview* preview, Change change, Guard guard) {
  if (blocked(preview)) return []() -> async::Task<bool> { co_return false; }();
  PropertyEditSession& session = *key_.session;
  const PictureEditsKey key = key_;
  PropertyEditBoundary::Edit operation = PropertyEditBoundary::immediate(
      [self = this, &session, key, change = std::move(change)](const PropertyEditContext& context) {
        // Read when the operation runs, not when it was asked for: `change` applies to what is
        // stored by then, and a clip that has gone answers false.
        const std::optional<PictureClipAnimation> clip = self->animation();
        if (!clip) return false;
        const editor::ClipTransform stored = clip->keys.value();
        const editor::ClipTransform changed = change(stored);
        // Caught in `runSteps`, which then publishes this failure in place of the general
        // transform one.
        if (!changed.isValid()) throw PictureEditException(PictureEditFailure::invalidTransform);
        // Counts as success without a command, so typing the same value again leaves the timeline
        // alone.
        if (sameTransform(changed, stored)) return true;
        editor::EditorPropertyCommands(session.editorSession())
            .setTransform([changed](const editor::ClipTransform&) { return changed; }, key.clip.value(), key.sequence,
                          context.playheadTick());
        return true;
      });
  async::Task<bool> running = run(PictureEditFailure::transform, preview, std::move(guard), std::move(operation));
  const async::SharedFuture<bool> pending = async::SharedFuture<bool>::from(std::move(running));
  // Numbers the commits, so that an earlier one ending late does not clear the entry of a later
  // one. If commit 1 ends while commit 2 is pending, 1 differs from the current serial 2 and
  // `pendingCommit_` stays.
  const std::uint64_t serial = ++commitSerial_;
  pendingCommit_ = pending;
  return [](PictureEdits* self, providers::AliveToken token, async::SharedFuture<bool> future,
            std::uint64_t serial) -> async::Task<bool> {
    bool answer = false;
    try {
      answer = co_await future;
    } catch (...) {}
    if (token.alive() && self->commitSerial_ == serial) self->pendingCommit_.reset();
    co_return answer;
  }(this, token_, pending, serial);
}

async::Task<void> PictureEdits::align(PropertyEditPreview* preview, editor::CanvasAlignment alignment, Guard guard) {
  if (blocked(preview)) co_return;
  const std::optional<PictureClipAnimation> clip = animation();
  if (!clip) co_return;
  PropertyEditSession& session = *key_.session;
  const timeline::SequenceId sequence = key_.sequence;
  // The command is fixed at the press, with the editor's version and the time of that moment. For
  // a clip starting at tick 1,000 and a local tick of 400, the time is 1,400.
  auto command = std::make_shared<const editor::AlignClip>(
      key_.clip.value(), editor::CommandTime(clip->start + clip->keys.localTick(), kEditTicksPerSecond), alignment,
      session.editorSession().version());
  PropertyEditBoundary::Edit operation = [&session, sequence,
                                          command](const PropertyEditContext& context) -> async::Task<bool> {
    // The context is kept by address, so it has to live until the alignment is done. The callback
    // below answers true once the edit is no longer current.
    const PropertyEditContext* at = &context;
    async::Task<void> aligning =
        session.editorSession().alignClip(sequence, command, [at] { return !at->isCurrent(); });
    co_await std::move(aligning);
    co_return true;
  };
  async::Task<bool> running = run(PictureEditFailure::alignment, preview, std::move(guard), std::move(operation));
  (void)co_await std::move(running);
}

async::Task<void> PictureEdits::editKeys(PropertyEditPreview* preview, editor::TransformChannel channel,
                                         std::optional<editor::KeyframeAction> action,
                                         std::optional<timeline::ParameterInterpolation> interpolation, Guard guard) {
  // The pending commit is copied at the call, so one started later is not waited for.
  return editKeysSteps(this, token_, pendingCommit_, preview, channel, action, interpolation, std::move(guard));
}

async::Task<void> PictureEdits::editKeysSteps(PictureEdits* self, providers::AliveToken token,
                                              std::optional<async::SharedFuture<bool>> pending,
                                              PropertyEditPreview* preview, editor::TransformChannel channel,
                                              std::optional<editor::KeyframeAction> action,
                                              std::optional<timeline::ParameterInterpolation> interpolation,
                                              Guard guard) {
  if (pending) {
    bool committed = false;
    try {
      committed = co_await *pending;
    } catch (...) {}
    // A keyframe edit never follows a refused or failed commit.
    if (!committed) co_return;
  }
  // The wait may have outlasted the notifier, the guard's conditions or the quiet state. The token
  // is tested first, because `blocked` needs a live notifier.
  if (!token.alive() || (guard && !guard()) || self->blocked(preview)) co_return;
  PropertyEditSession& session = *self->key_.session;
  const PictureEditsKey key = self->key_;
  std::vector<std::string> ids;
  for (const std::string_view id : editor::channelParameterIds(channel)) ids.emplace_back(id);
  std::optional<editor::KeyInterpolation> keyInterpolation;
  if (interpolation) keyInterpolation = keyInterpolationOf(*interpolation);
  PropertyEditBoundary::Edit operation = PropertyEditBoundary::immediate(
      [&session, key, ids = std::move(ids), action, keyInterpolation](const PropertyEditContext& context) {
        editor::EditorPropertyCommands(session.editorSession())
            .editKeyframeChannel(key.clip.value(), ids, key.sequence, context.playheadTick(), action, keyInterpolation);
        return true;
      });
  async::Task<bool> running = self->run(PictureEditFailure::keyframes, preview, std::move(guard), std::move(operation));
  (void)co_await std::move(running);
}

const providers::Family<PictureEditsKey, providers::NotifierProvider<PictureEdits>> pictureEditsProvider(
    "pictureEditsProvider", [](const PictureEditsKey& key) {
      // Each key has its own notifier, so the state and the pending commit belong to one clip in
      // one sequence of one session.
      return std::make_unique<providers::NotifierProvider<PictureEdits>>(
          "pictureEditsProvider", [key] { return std::make_unique<PictureEdits>(key); }, true);
    });

}  // namespace velmor::features::properties
