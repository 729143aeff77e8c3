/*
 * Ties an editing panel to one clip: it owns the edit controller and the preview binding for the
 * bound identity and schedules the owner's refresh when something it watches changes. bind must
 * come first, since runs, keys and keyframe controls read what it sets. Edits from run and from
 * the keyframe controls both pass through heldRun, so they can finish after the panel has moved to
 * another clip or is gone.
 */
#include "layer_panel_core.hpp"

#include <velmor_editor/session/property_commands.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::features::properties::detail {

namespace {

// Keeps the controller and the preview alive until the run answers.
async::Task<bool> heldRun(std::shared_ptr<PropertyEditController> controller,
                          std::shared_ptr<PropertyEditPreview> preview, PropertyEditController::Edit edit, bool seek) {
  // The controller takes the preview as a plain pointer, which may be null. Both owners are
  // by-value parameters and so live in the coroutine's frame until the await below is over;
  // references would not hold them.
  async::Task<bool> running = controller->run(preview.get(), std::move(edit), seek);
  co_return co_await std::move(running);
}

}  // namespace

LayerPanelCore::LayerPanelCore(std::string operation, std::function<void()> refresh)
    : operation_(std::move(operation)), refreshBody_(std::move(refresh)), refresh_([this] { refreshBody_(); }) {}

LayerPanelCore::~LayerPanelCore() {
  // Stops watching before the controller is disposed, so the refresh no longer depends on it.
  refresh_.clear();
  if (controller_) controller_->dispose();
}

bool LayerPanelCore::bind(const LayerPanelIdentity& identity, std::function<void(EditorPreview)> onPreviewChange) {
  // For an unchanged identity everything stays as it is, including the earlier onPreviewChange;
  // the new callback is not taken.
  if (controller_ && identity_ == identity) return false;
  if (controller_) controller_->dispose();
  identity_ = identity;
  onPreviewChange_ = std::move(onPreviewChange);
  controller_ = std::make_shared<PropertyEditController>(PropertyEditController::Options{
      .clipId = identity.clip,
      .operation = operation_,
      .projectId = identity.projectId,
      .sequenceId = identity.sequence,
      .session = identity.session,
      .timelineId = identity.timelineId,
  });
  refresh_.clear();
  // Emptied before the new binding is constructed, because the callback tells its first, early
  // call by a null preview_. With the old binding still in place, that call would read the old one
  // and report a change.
  preview_.reset();
  preview_ = std::make_unique<PreviewBinding>(
      identity.container, EditorPreviewKey{identity.projectId, identity.timelineId}, [this] {
        // The first value arrives inside the constructor, before `preview_` is set.
        if (preview_ == nullptr) return;
        EditorPreview previous = std::exchange(shownPreview_, preview_->shared());
        if (onPreviewChange_) onPreviewChange_(std::move(previous));
        // The binding may now have another preview controller, so the watches are set up again.
        watch();
      });
  // Stands in for the skipped first call, without telling the owner of a change.
  shownPreview_ = preview_->shared();
  watch();
  return true;
}

void LayerPanelCore::watch() {
  refresh_.clear();
  refresh_.watchSession(identity_->session->editorSession());
  refresh_.watch(*controller_);
  refresh_.watch(identity_->session->view(identity_->sequence));
  if (velmor::preview::PreviewController* p = preview()) {
    refresh_.watch(*p);
    refresh_.watch(p->positionNotifier());
    refresh_.watch(p->transforms());
  }
  // A refresh is due even if none of the sources changes after this.
  refresh_.schedule();
}

velmor::preview::PreviewController* LayerPanelCore::preview() const noexcept {
  return preview_ ? preview_->controller() : nullptr;
}

bool LayerPanelCore::previewLive() const {
  const velmor::preview::PreviewController* p = preview();
  return p != nullptr && const_cast<velmor::preview::PreviewController*>(p)->transforms().active() != nullptr;
}

async::Task<bool> LayerPanelCore::run(PropertyEditController::Edit edit, bool seek) const {
  return heldRun(controller_, preview_ ? preview_->edits() : nullptr, std::move(edit), seek);
}

PropertyOperationKey LayerPanelCore::operationKey() const {
  // The session counts by its address, so the same ids in another session object give a different
  // key.
  return {{static_cast<const void*>(identity_->session), identity_->sequence.value(), identity_->clip.value(),
           identity_->projectId, identity_->timelineId}};
}

std::shared_ptr<const PropertyKeyframeControls> LayerPanelCore::keyframeControls(
    std::optional<PropertyClipAnimation> animation, bool enabled) const {
  PropertyKeyframeControls::Config c;
  // Read before the animation is moved into the config on the next line.
  const std::int64_t stackOffset = animation ? animation->offset() : 0;
  c.animation = std::move(animation);
  c.enabled = enabled;
  const timeline::ElementId clip = identity_->clip;
  const timeline::SequenceId sequence = identity_->sequence;
  PropertyEditSession* session = identity_->session;
  // Holds the controller and preview of this moment, so controls made before a new bind keep
  // editing the clip they were made for.
  auto runner = [controller = controller_, preview = preview_ ? preview_->edits() : nullptr](
                    PropertyEditController::Edit edit, bool seek) {
    return heldRun(controller, preview, std::move(edit), seek);
  };
  c.onKeyframes = [runner, clip, sequence](
                      PropertyKeyframeControls::Ids ids, std::optional<editor::KeyframeAction> action,
                      std::optional<timeline::ParameterInterpolation> interpolation) -> async::Task<void> {
    // Stays empty when no interpolation is given, and is passed on that way.
    std::optional<editor::KeyInterpolation> key;
    if (interpolation) key = keyInterpolationOf(*interpolation);
    async::Task<bool> running =
        runner([clip, sequence, ids = std::move(ids), action, key](
                   editor::EditorPropertyCommands& commands,
                   std::int64_t tick) { commands.editKeyframeChannel(clip.value(), ids, sequence, tick, action, key); },
               false);
    (void)co_await std::move(running);
  };
  // A seek to a key: from the playhead of the run, by the key's distance from the offset shown.
  c.onSeek = [runner, session, sequence, stackOffset](std::int64_t offset) -> async::Task<void> {
    async::Task<bool> running = runner(
        [session, sequence, offset, stackOffset](editor::EditorPropertyCommands&, std::int64_t tick) {
          // With the playhead at tick 130, a shown offset of 30 and a key at 50, this seeks to
          // 150. Without an animation the shown offset counts as 0.
          session->view(sequence).seekTo(tick + offset - stackOffset);
        },
        true);
    (void)co_await std::move(running);
  };
  return std::make_shared<const PropertyKeyframeControls>(std::move(c));
}

}  // namespace velmor::features::properties::detail
