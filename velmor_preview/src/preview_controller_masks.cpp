// Mask editing on the preview: the mask stack of the clip in mask editing, the selected mask, the
// mask edit shown live on the frozen frame and committed once, and the structural operations that
// go straight to editor commands.

#include <algorithm>

#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview {

namespace {

using editor::ClipMaskLayer;
using editor::EditorPropertyCommands;

std::map<std::string, double> mapOf(const editor::ParameterValues& values) {
  return std::map<std::string, double>(values.begin(), values.end());
}

// Add is handled after the switch, so a mode value outside the three enumerators also ends as add.
editor::MaskMode commandMode(ClipMaskMode mode) noexcept {
  switch (mode) {
    case ClipMaskMode::intersect:
      return editor::MaskMode::intersect;
    case ClipMaskMode::subtract:
      return editor::MaskMode::subtract;
    case ClipMaskMode::add:
      break;
  }
  return editor::MaskMode::add;
}

}  // namespace

// Reads the clip from the keyframe preview version while a keyframe is dragged, and from the
// view's current version when there is no drag or the drag has no preview version yet. The result
// is empty without a view, for an id the version does not hold, and for an element without an
// owner. The local tick is the playhead less the clip's absolute start: playhead 900 and start 600
// give 300. It is not clamped, so a playhead before the clip gives a negative tick.
std::optional<PreviewController::ShownElement> PreviewController::shownElement(const ElementId& element) {
  if (view_ == nullptr) return std::nullopt;
  timeline::TimelineVersionRef version = view_->hasActiveKeyframeDrag() ? view_->keyframePreviewVersion() : nullptr;
  if (!version) version = view_->version().kernel();
  const timeline::TimelineQuery& query = version->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(element);
  if (!handle || !query.ownerOf(*handle)) return std::nullopt;
  return ShownElement{query.element(*handle), view_->playheadTick() - query.absoluteStart(*handle)};
}

bool PreviewController::visibleAtPlayhead(const ElementId& element) {
  const VisualList shown = visualsAt();
  return std::any_of(shown->begin(), shown->end(), [&](const PreviewVisual& v) { return v.elementId == element; });
}

std::optional<ClipMaskStack> PreviewController::maskStackFor(const ElementId& element) {
  std::optional<ShownElement> shown = shownElement(element);
  if (!shown) return std::nullopt;
  return ClipMaskStack(std::move(shown->record), shown->localTick);
}

// The preferred id counts only while the stack holds a layer with that id; otherwise the first
// layer is selected. A preference that matches nothing is not cleared here, so it takes effect as
// soon as such a layer appears. addMask relies on this, as it sets the preference before its layer
// exists.
std::optional<std::string> PreviewController::selectedMaskId() {
  const std::optional<ElementId> element = maskEditingElement();
  if (!element) return std::nullopt;
  const std::optional<ClipMaskStack> stack = maskStackFor(*element);
  const std::vector<ClipMaskLayer> layers = stack ? stack->layers() : std::vector<ClipMaskLayer>{};
  if (preferredMaskId_ &&
      std::any_of(layers.begin(), layers.end(), [&](const ClipMaskLayer& l) { return l.id == *preferredMaskId_; })) {
    return preferredMaskId_;
  }
  if (layers.empty()) return std::nullopt;
  return layers.front().id;
}

// The selection belongs to the clip in mask editing alone; another clip is represented by its
// first layer.
std::optional<std::string> PreviewController::shownMaskId(const ElementId& element, const ShownElement& shown) {
  if (maskEditingElement() == element) return selectedMaskId();
  const std::vector<ClipMaskLayer> layers = ClipMaskStack(shown.record, shown.localTick).layers();
  if (layers.empty()) return std::nullopt;
  return layers.front().id;
}

std::optional<editor::ClipMaskAnimation> PreviewController::maskAnimation(const ElementId& element) {
  std::optional<ShownElement> shown = shownElement(element);
  if (!shown) return std::nullopt;
  const std::optional<std::string> maskId = shownMaskId(element, *shown);
  if (!maskId) return std::nullopt;
  return editor::ClipMaskAnimation(*maskId, std::move(shown->record), shown->localTick);
}

// The draft wins for the clip in mask editing, so callers see the uncommitted shape. Without one,
// the mask is read from the record at the source tick that the animation derives from the local
// tick.
std::optional<ClipMask> PreviewController::maskFor(const ElementId& element) {
  if (maskDraft_ && maskEditingElement() == element) return maskDraft_;
  const std::optional<ShownElement> shown = shownElement(element);
  if (!shown) return std::nullopt;
  const std::optional<std::string> maskId = shownMaskId(element, *shown);
  if (!maskId) return std::nullopt;
  const editor::ClipMaskAnimation animation(*maskId, shown->record, shown->localTick);
  return ClipMask::fromRecord(shown->record, animation.sourceTick(), *maskId);
}

// Starts from the values of the whole stack and overwrites just those of the selected mask with
// the draft. With mask id a and draft key b the entry written is mask.a.b; the other masks keep
// their stack values.
std::map<std::string, double> PreviewController::maskValuesFor(const ElementId& element) {
  const std::optional<ClipMaskStack> stack = maskStackFor(element);
  std::map<std::string, double> values = stack ? mapOf(stack->values()) : std::map<std::string, double>{};
  if (!maskDraft_ || maskEditingElement() != element) return values;
  const std::optional<std::string> maskId = selectedMaskId();
  if (!maskId) return values;
  for (const auto& [key, value] : maskDraft_->values()) values["mask." + *maskId + "." + key] = value;
  return values;
}

// Takes the draft and remembers the version and tick it was made from, which endMaskEdit compares
// to decide between committing and dropping. The state is set before waiting for the native
// context, so updateMask already works while that context is opening.
async::Task<bool> PreviewController::beginMaskEdit() {
  const std::optional<ElementId> element = maskEditingElement();
  const std::optional<std::string> maskId = selectedMaskId();
  if (!element || !maskId || !canPlay() || view_ == nullptr || !visibleAtPlayhead(*element)) co_return false;
  // Another transform or keyframe preview is ended before the record is read, because shownElement
  // prefers the version of an active keyframe drag.
  if ((transforms_ && transforms_->active()) || keyframePreviewActive_) cancelTransform();
  const std::optional<ShownElement> shown = shownElement(*element);
  if (!shown) co_return false;
  const editor::ClipMaskAnimation animation(*maskId, shown->record, shown->localTick);
  maskBaseVersion_ = view_->version().kernel();
  ++maskEditGeneration_;
  maskTick_ = positionTick();
  maskDraft_ = ClipMask::fromRecord(shown->record, animation.sourceTick(), *maskId);
  droppedCanvasEdit_.reset();
  async::Task<bool> preparing = prepareMaskContext();
  co_return co_await std::move(preparing);
}

// Opens the native context and then draws whatever the draft has become in the meantime. The
// generation taken before the wait tells whether this call still matters: a superseded call
// returns false without cancelling, as the cancel would hit the work that replaced it.
async::Task<bool> PreviewController::prepareMaskContext() {
  const std::int64_t generation = maskContextGeneration_;
  const std::shared_ptr<bool> alive = alive_;
  const async::SharedFuture<bool> context = transforms().ensureContext();
  const bool open = co_await context;
  // Must come before any member is read. The local copy of the shared flag outlives the
  // controller; closed_ and the generation do not.
  if (!*alive) co_return false;
  const bool current = !closed_ && generation == maskContextGeneration_;
  if (open && current) {
    renderMask();
    co_return true;
  }
  if (current) cancelTransform();
  co_return false;
}

// Has no effect unless an edit has begun. An invalid mask is ignored, which leaves the last valid
// draft in place to be committed.
void PreviewController::updateMask(const ClipMask& mask) {
  if (!maskBaseVersion_ || !mask.isValid()) return;
  maskDraft_ = mask;
  renderMask();
  notify();
}

// Passes the visual's own transform on unchanged to have the clip drawn again. Without a native
// transform it does nothing, so updates made too early reach the canvas through the call in
// prepareMaskContext.
void PreviewController::renderMask() {
  const std::optional<ElementId> element = maskEditingElement();
  if (!element || !nativeTransform_) return;
  if (const std::optional<PreviewVisual> visual = visualForProperties(*element)) {
    updateTransform(*element, visual->transform, {});
  }
}

// Commits the draft if nothing moved since beginMaskEdit, and reports it as dropped if something
// did. An edit begun at tick 900 and ended with the playhead at 960 is dropped. If the mask or the
// active sequence is gone, the draft is discarded without a report. Each path ends in
// cancelMaskEdit.
void PreviewController::endMaskEdit() {
  const std::optional<ElementId> element = maskEditingElement();
  const std::optional<std::string> maskId = selectedMaskId();
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (element && maskDraft_ && view_ != nullptr) {
    const bool moved = view_->version().kernel() != maskBaseVersion_ || positionTick() != maskTick_;
    if (moved) {
      reportDroppedEdit(PreviewCanvasEditMode::mask, *element);
    } else if (maskId && sequence) {
      // The command works on a copy, since maskDraft_ can be emptied by a cancel while the
      // timeline change is being published.
      const ClipMask draft = *maskDraft_;
      const std::int64_t tick = positionTick();
      // The commit's own timeline change ends the edit; it is no interruption.
      maskBaseVersion_.reset();
      try {
        publishMaskEdit(
            [&] { EditorPropertyCommands(editorSession_).setMask(element->value(), *maskId, *sequence, tick, draft); });
      } catch (...) {
        // The exception would skip the cancel at the end of the method and leave the draft on the
        // canvas.
        cancelMaskEdit();
        throw;
      }
    }
  }
  cancelMaskEdit();
}

// The draft is cleared before rendering, so the clip is drawn from its record again. Calling this
// without a running edit is allowed, though it still raises the generation and notifies. The
// selection and the dropped-edit record are kept, so a report made just before survives.
void PreviewController::cancelMaskEdit() {
  ++maskEditGeneration_;
  maskBaseVersion_.reset();
  maskDraft_.reset();
  maskTick_.reset();
  renderMask();
  notify();
}

// Begins, updates and ends an edit in one call, without waiting for the native context to open.
// Validation comes first, so an invalid mask throws before any state changes. If the edit cannot
// begin and none was running, updateMask and endMaskEdit find no base version and no draft, and
// nothing is committed.
void PreviewController::applyMask(const ClipMask& mask) {
  if (!mask.isValid()) throw timeline::ArgumentFailure("Invalid mask");
  async::Task<bool> begin = beginMaskEdit();
  const std::int64_t generation = maskContextGeneration_;
  // The lambda captures nothing: its closure is gone after this statement while the detached
  // coroutine may still be suspended. Parameters live in the coroutine frame instead.
  [](PreviewController& self, std::shared_ptr<bool> alive, std::int64_t generation,
     async::Task<bool> begin) -> async::Task<void> {
    try {
      (void)co_await std::move(begin);
    } catch (...) {
      // self may be touched only after the alive flag has been checked. A failure that belongs to
      // an earlier generation is ignored.
      if (*alive && !self.closed_ && generation == self.maskContextGeneration_) {
        self.cancelTransform();
        self.fail(std::current_exception());
      }
    }
  }(*this, alive_, generation, std::move(begin))
                                     .detach();
  updateMask(mask);
  endMaskEdit();
}

// Runs the command directly when no native transform is shown, and through
// publishInteractiveParameters when one is. Without a view or a clip in mask editing the command
// is not run at all.
void PreviewController::publishMaskEdit(const std::function<void()>& command) {
  const std::optional<ElementId> element = maskEditingElement();
  if (!element || view_ == nullptr) return;
  if (!nativeTransformVersion_ && canPlay() && visibleAtPlayhead(*element)) prepareMaskContext().detach();
  // Tested again because the preparation started above may already have set the version before it
  // first suspended.
  if (!nativeTransformVersion_) {
    command();
  } else {
    publishInteractiveParameters(command);
  }
  renderMask();
}

void PreviewController::editMaskCommand(editor::MaskAction action, std::optional<std::string> maskId,
                                        std::vector<std::string> maskIds) {
  const std::optional<ElementId> element = maskEditingElement();
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (!element || view_ == nullptr || !sequence) return;
  const editor::EditMask command(element->value(), editor::CommandTime(positionTick(), kTicksPerSecond), action,
                                 editor::EditMaskFields{.maskId = std::move(maskId), .maskIds = std::move(maskIds)});
  publishMaskEdit([&] { EditorPropertyCommands(editorSession_).applyEdit(*sequence, command); });
}

// The id is created here, not by the command, so the new mask can be selected before it exists.
// Until the timeline holds it, selectedMaskId falls back to the first layer. An unfinished edit of
// another mask is discarded.
void PreviewController::addMask(ClipMaskShape shape) {
  const std::optional<ElementId> element = maskEditingElement();
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (!element || !sequence || !canPlay()) return;
  cancelMaskEdit();
  const std::string id = EditorPropertyCommands::newEffectId();
  preferredMaskId_ = id;
  notify();
  const std::int64_t tick = positionTick();
  publishMaskEdit(
      [&] { EditorPropertyCommands(editorSession_).addMask(element->value(), id, *sequence, shape, tick); });
}

void PreviewController::removeMask(const std::string& maskId) {
  const std::optional<ElementId> element = maskEditingElement();
  if (!element) return;
  const std::optional<ClipMaskStack> stack = maskStackFor(*element);
  std::vector<ClipMaskLayer> layers = stack ? stack->layers() : std::vector<ClipMaskLayer>{};
  const auto found = std::find_if(layers.begin(), layers.end(), [&](const ClipMaskLayer& l) { return l.id == maskId; });
  if (found == layers.end()) return;
  cancelMaskEdit();
  // Taken before the erase, which invalidates the iterator.
  const auto index = static_cast<std::size_t>(found - layers.begin());
  layers.erase(found);
  // Selects the layer that moves into the gap, or the new last one. From A, B, C, removing B
  // (index 1) selects C; removing C gives min(2, 1) = 1 and selects B. The empty case is split off
  // because size() - 1 would wrap around.
  preferredMaskId_ = layers.empty() ? std::nullopt : std::optional(layers[std::min(index, layers.size() - 1)].id);
  notify();
  editMaskCommand(editor::MaskAction::remove, maskId);
}

// An unknown id returns before the cancel, so it does not disturb a running edit. An absent
// enabled or mode stays absent in the command.
void PreviewController::configureMask(const std::string& maskId, std::optional<bool> enabled,
                                      std::optional<ClipMaskMode> mode) {
  const std::optional<ElementId> element = maskEditingElement();
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (!element || !sequence) return;
  const std::optional<ClipMaskStack> stack = maskStackFor(*element);
  const std::vector<ClipMaskLayer> layers = stack ? stack->layers() : std::vector<ClipMaskLayer>{};
  if (std::none_of(layers.begin(), layers.end(), [&](const ClipMaskLayer& l) { return l.id == maskId; })) return;
  cancelMaskEdit();
  notify();
  editor::EditMaskFields fields{.maskId = maskId, .enabled = enabled};
  if (mode) fields.mode = commandMode(*mode);
  const editor::EditMask command(element->value(), editor::CommandTime(positionTick(), kTicksPerSecond),
                                 editor::MaskAction::set, std::move(fields));
  publishMaskEdit([&] { EditorPropertyCommands(editorSession_).applyEdit(*sequence, command); });
}

// The ids are passed on without being compared with the stack here.
void PreviewController::reorderMasks(const std::vector<std::string>& maskIds) {
  if (!maskEditingElement()) return;
  cancelMaskEdit();
  notify();
  editMaskCommand(editor::MaskAction::reorder, std::nullopt, maskIds);
}

void PreviewController::selectMask(const std::string& maskId) {
  const std::optional<ElementId> element = maskEditingElement();
  if (!element) return;
  const std::optional<ClipMaskStack> stack = maskStackFor(*element);
  const std::vector<ClipMaskLayer> layers = stack ? stack->layers() : std::vector<ClipMaskLayer>{};
  if (std::none_of(layers.begin(), layers.end(), [&](const ClipMaskLayer& l) { return l.id == maskId; })) return;
  // The draft has to go before the selection changes: maskValuesFor files it under the selected
  // id, so the old mask's values would show up under the new one.
  cancelMaskEdit();
  preferredMaskId_ = maskId;
  notify();
}

// Takes keys without their prefix and builds the same ids as maskValuesFor. The command goes
// straight to the editor, not through publishMaskEdit, and a running draft is left alone.
void PreviewController::toggleMaskKeys(const std::vector<std::string>& keys) {
  const std::optional<ElementId> element = maskEditingElement();
  const std::optional<std::string> maskId = selectedMaskId();
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (!element || !maskId || !sequence) return;
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const std::string& key : keys) ids.push_back("mask." + *maskId + "." + key);
  EditorPropertyCommands(editorSession_).editKeyframeChannel(element->value(), ids, *sequence, positionTick());
}

// A set base version marks an edit in progress. endMaskEdit clears it before committing, so its
// own change is not reported. This only reports; the caller cancels afterwards, and must keep that
// order because cancelling clears the marker.
void PreviewController::reportInterruptedEdits() {
  if (maskBaseVersion_) {
    if (const std::optional<ElementId> element = maskEditingElement())
      reportDroppedEdit(PreviewCanvasEditMode::mask, *element);
  }
  if (obscureBaseVersion_) {
    if (const std::optional<ElementId> element = obscureEditingElement()) {
      reportDroppedEdit(PreviewCanvasEditMode::obscure, *element);
    }
  }
}

// Keeps the dropped edit for later reading, until the next beginMaskEdit resets it, and sends a
// warning. The exception is built only to carry the text; nothing is thrown.
void PreviewController::reportDroppedEdit(PreviewCanvasEditMode mode, const ElementId& element) {
  if (closed_) return;
  droppedCanvasEdit_ = DroppedCanvasEdit{mode, element};
  native_bridge::WireMap context = native_bridge::WireMap::object();
  context["timelineId"] = editorSession_.document().id();
  context["clipId"] = element.value();
  context["mode"] = mode == PreviewCanvasEditMode::mask ? "mask" : "obscure";
  native_bridge::reportDiagnostic(
      runtime_.transport().diagnosticsSink(),
      native_bridge::DiagnosticEvent{.component = "preview",
                                     .operation = "canvasEditDropped",
                                     .error = std::make_exception_ptr(
                                         timeline::StateFailure("The timeline or the playhead moved during the edit")),
                                     .severity = native_bridge::DiagnosticSeverity::warning,
                                     .context = std::move(context)});
}

}  // namespace velmor::preview
