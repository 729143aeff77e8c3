// The canvas editing modes: which one clip has its distortion, masks or obscure region edited on
// the picture, how a mode is entered, released and cleared, and how entering one ends the other.

#include <algorithm>

#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::preview {

// One field holds the mode, so at most one of the three queries below returns a clip at a time.
std::optional<ElementId> PreviewController::editingElement(PreviewCanvasEditMode mode) const {
  if (!canvasEditing_ || canvasEditing_->mode != mode) return std::nullopt;
  return canvasEditing_->element;
}

std::optional<ElementId> PreviewController::distortionEditingElement() const {
  return editingElement(PreviewCanvasEditMode::distortion);
}
std::optional<ElementId> PreviewController::maskEditingElement() const {
  return editingElement(PreviewCanvasEditMode::mask);
}
std::optional<ElementId> PreviewController::obscureEditingElement() const {
  return editingElement(PreviewCanvasEditMode::obscure);
}

// Entering a mode replaces whichever was active, while a null element ends only the mode named. A
// closed preview ignores both.
void PreviewController::setCanvasEditing(PreviewCanvasEditMode mode, const std::optional<ElementId>& element,
                                         const void* owner, bool perspective) {
  if (closed_) return;
  if (!element) {
    if (!canvasEditing_ || canvasEditing_->mode != mode) return;
  } else if (canvasEditing_ && canvasEditing_->mode == mode && canvasEditing_->element == *element &&
             canvasEditing_->owner == owner && canvasEditing_->perspective == perspective) {
    return;
  }
  cancelTransform();
  preferredMaskId_.reset();
  droppedCanvasEdit_.reset();
  if (element) {
    canvasEditing_ =
        PreviewCanvasEditing{.mode = mode, .element = *element, .owner = owner, .perspective = perspective};
    // The edited clip is selected on entry, as endStaleCanvasEditing ends the mode when a
    // non-empty selection lacks it.
    selectVisual(*element);
  } else {
    canvasEditing_.reset();
  }
  notify();
}

// The owner is only compared as an address. A late release by an earlier owner therefore leaves a
// mode that another has since taken over.
void PreviewController::releaseCanvasEditing(PreviewCanvasEditMode mode, const void* owner) {
  if (!canvasEditing_ || canvasEditing_->mode != mode || canvasEditing_->owner != owner) return;
  setCanvasEditing(mode, std::nullopt, nullptr, false);
}

// Only resets state: it neither cancels a running transform nor notifies, which is left to the
// caller.
void PreviewController::clearCanvasEditing() {
  canvasEditing_.reset();
  preferredMaskId_.reset();
}

void PreviewController::setDistortionEditing(const std::optional<ElementId>& element, const void* owner,
                                             bool perspective) {
  setCanvasEditing(PreviewCanvasEditMode::distortion, element, owner, perspective);
}

void PreviewController::releaseDistortionEditing(const void* owner) {
  releaseCanvasEditing(PreviewCanvasEditMode::distortion, owner);
}

void PreviewController::setMaskEditing(const std::optional<ElementId>& element, const void* owner) {
  setCanvasEditing(PreviewCanvasEditMode::mask, element, owner, false);
}

void PreviewController::releaseMaskEditing(const void* owner) {
  releaseCanvasEditing(PreviewCanvasEditMode::mask, owner);
}

// The edited clip left the timeline, or the timeline selection moved to other clips: the mode
// ends. An empty selection keeps it.
void PreviewController::endStaleCanvasEditing() {
  if (!canvasEditing_) return;
  // Without a view there is no timeline to hold the clip, so the mode ends.
  bool stale = view_ == nullptr;
  if (!stale) {
    const timeline::TimelineQuery& query = view_->version().kernel()->sharedQuery();
    const std::optional<timeline::ElementHandle> handle = query.elementById(canvasEditing_->element);
    // A handle alone is not enough: a clip without an owner also counts as gone.
    stale = !handle || !query.ownerOf(*handle);
  }
  if (!stale) {
    const std::vector<ElementId> selected = selectedVisualIds();
    // Editing A survives a selection of A and B, but not one of B alone.
    stale = !selected.empty() && std::find(selected.begin(), selected.end(), canvasEditing_->element) == selected.end();
  }
  if (!stale) return;
  clearCanvasEditing();
  cancelTransform();
}

}  // namespace velmor::preview
