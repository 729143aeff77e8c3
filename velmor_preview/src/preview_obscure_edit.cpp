// The obscure region of a clip: its values sent with every live update of the clip, and the edit
// of the region while the clip is in the obscure canvas editing mode.

#include <utility>

#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::preview {

namespace {

// Greatest width and height updateObscure() takes; a larger region is ignored, not clamped.
constexpr double kObscureSizeLimit = 3;

}  // namespace

std::optional<editor::ClipObscureAnimation> PreviewController::obscureAnimation(const ElementId& element) {
  std::optional<ShownElement> shown = shownElement(element);
  if (!shown) return std::nullopt;
  editor::ClipObscureAnimation animation(std::move(shown->record), shown->localTick);
  if (!animation.exists()) return std::nullopt;
  return animation;
}

std::optional<ClipMask> PreviewController::obscureFor(const ElementId& element) {
  // The draft counts here only while the edit has a base version. Once endObscureEdit() has reset
  // that, the stored value is returned again.
  if (obscureDraft_ && obscureBaseVersion_ && obscureEditingElement() == element) return obscureDraft_;
  const std::optional<editor::ClipObscureAnimation> animation = obscureAnimation(element);
  if (!animation) return std::nullopt;
  return animation->value();
}

std::map<std::string, double> PreviewController::obscureValuesFor(const ElementId& element) {
  const std::optional<editor::ClipObscureAnimation> animation = obscureAnimation(element);
  if (!animation) return {};
  const editor::ParameterValues stored = animation->values();
  std::map<std::string, double> values(stored.begin(), stored.end());
  // Unlike obscureFor(), this doesn't ask for a base version, so the draft still replaces the
  // stored region while endObscureEdit() commits. The other stored values pass through unchanged.
  if (obscureDraft_ && obscureEditingElement() == element) {
    values["obscure.center.x"] = obscureDraft_->x;
    values["obscure.center.y"] = obscureDraft_->y;
    values["obscure.width"] = obscureDraft_->width;
    values["obscure.height"] = obscureDraft_->height;
  }
  return values;
}

async::Task<bool> PreviewController::beginObscureEdit() {
  const std::optional<ElementId> element = obscureEditingElement();
  if (!element || !canPlay() || view_ == nullptr) co_return false;
  const std::optional<ShownElement> shown = shownElement(*element);
  const std::optional<editor::ClipObscureAnimation> animation = obscureAnimation(*element);
  // The playhead must lie inside the clip: for a duration of 100, local ticks 0 to 99 pass and 100
  // doesn't.
  if (!shown || !animation || shown->localTick < 0 || shown->localTick >= shown->record.duration()) co_return false;
  if (!visibleAtPlayhead(*element)) co_return false;
  if ((transforms_ && transforms_->active()) || keyframePreviewActive_) cancelTransform();
  // Both a new edit and a cancel raise this number, so the coroutine can tell after its wait
  // whether the edit it started is still the current one.
  const std::int64_t generation = ++obscureGeneration_;
  // Version and tick are remembered together with the draft; endObscureEdit() commits only if both
  // are unchanged.
  obscureBaseVersion_ = view_->version().kernel();
  obscureTick_ = positionTick();
  obscureDraft_ = animation->value();
  droppedCanvasEdit_.reset();
  // The controller may be destroyed during the wait. This copy lives in the coroutine, so it can
  // be tested before a member is touched.
  const std::shared_ptr<bool> alive = alive_;
  bool open = false;
  try {
    const async::SharedFuture<bool> context = transforms().ensureContext();
    open = co_await context;
  } catch (...) {
    if (*alive && generation == obscureGeneration_) cancelObscureEdit();
    throw;
  }
  if (!*alive) co_return false;
  if (open && !closed_ && generation == obscureGeneration_) {
    renderObscure();
    co_return true;
  }
  // With a newer generation the state belongs to another edit or is already cleared, so it must be
  // left alone.
  if (generation == obscureGeneration_) cancelObscureEdit();
  co_return false;
}

void PreviewController::updateObscure(const ClipMask& region) {
  // A refused region leaves the former draft in place and sends nothing.
  if (!obscureBaseVersion_ || !region.isValid() || region.width > kObscureSizeLimit ||
      region.height > kObscureSizeLimit) {
    return;
  }
  obscureDraft_ = region;
  renderObscure();
  notify();
}

void PreviewController::renderObscure() {
  const std::optional<ElementId> element = obscureEditingElement();
  if (!element || !nativeTransform_) return;
  if (const std::optional<PreviewVisual> visual = visualForProperties(*element)) {
    // The transform is sent again unchanged because the region's values travel with it: the draft
    // during an edit, the stored values after a cancel.
    updateTransform(*element, visual->transform, {});
  }
}

void PreviewController::endObscureEdit() {
  const std::optional<ElementId> element = obscureEditingElement();
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (element && obscureDraft_ && view_ != nullptr && sequence) {
    // The draft was made for one version and one tick. If either has moved on, the edit is
    // reported as dropped instead of being written to a different state.
    if (view_->version().kernel() != obscureBaseVersion_ || positionTick() != obscureTick_) {
      reportDroppedEdit(PreviewCanvasEditMode::obscure, *element);
    } else {
      // The commit's own timeline change ends the edit; it is no interruption.
      obscureBaseVersion_.reset();
      try {
        const std::optional<editor::ClipObscureAnimation> animation = obscureAnimation(*element);
        const std::vector<timeline::ParameterCurveDto> curves =
            animation ? animation->edit(*obscureDraft_) : std::vector<timeline::ParameterCurveDto>{};
        const auto publish = [&] { editorSession_.publishParameters(*sequence, *element, curves); };
        // No curves means there is nothing to publish, as when the element no longer has an
        // obscure animation.
        if (!curves.empty()) {
          if (!nativeTransformVersion_) {
            publish();
          } else {
            publishInteractiveParameters(publish);
          }
        }
      } catch (...) {
        // The draft is cleared before the failure goes on to the caller, so a failed commit leaves
        // no open edit behind.
        cancelObscureEdit();
        throw;
      }
    }
  }
  cancelObscureEdit();
}

void PreviewController::cancelObscureEdit() {
  ++obscureGeneration_;
  // The draft has to be gone before renderObscure() runs, or the cancelled region would be sent
  // once more.
  obscureBaseVersion_.reset();
  obscureTick_.reset();
  obscureDraft_.reset();
  renderObscure();
  notify();
}

}  // namespace velmor::preview
