// Commands, history, the playhead, the dropped clip's ghost and the layout preview.
#include <algorithm>
#include <unordered_set>

#include "timeline_view_drags.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_blade_edit.hpp>
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/layout/layout_keyframe_move.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {

namespace {

constexpr std::int64_t kCommandTicksPerSecond = 1'411'200'000;

// Failures of the planners and the kernel that become the panel's failure text.
bool isEditFailure(const std::exception_ptr& error) {
  // An exception_ptr does not reveal its type, so the error is thrown again and sorted by the
  // handlers. Types derived from TimelineFailure count as well.
  try {
    std::rethrow_exception(error);
  } catch (const timeline::TimelineFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string textOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return detail::failureText(e);
  } catch (...) {
    // Something thrown that is not a std::exception carries no text to read.
    return "unknown failure";
  }
}

}  // namespace

// The host can wrap the commit, for example to do work around it. Whatever its hook returns is
// taken as the result; without a hook the action runs directly.
layout::LayoutApplyResult TimelineViewController::commitAction(
    const std::function<layout::LayoutApplyResult()>& action) {
  return host_.commit ? host_.commit(action) : action();
}

void TimelineViewController::runEditNamed(const std::string& name, const std::function<void()>& body,
                                          const std::vector<ElementHandle>* elements) {
  if (!host_.runEdit) {
    body();
    return;
  }
  // The context is built before the host is called, so its clip ids and playhead describe the
  // state before the edit. Whether and when the body runs is up to the host's hook.
  host_.runEdit(name, editContext(elements), body);
}

void TimelineViewController::reportFailure(const std::exception_ptr& error) {
  if (!host_.reportEditFailure) return;
  try {
    host_.reportEditFailure(error, {});
  } catch (...) {
    // A failing report never disturbs the edit.
  }
}

// Gathers the ids that describe an edit, in the order found and without duplicates. Elements
// passed in take the place of the selection; a selected keyframe's element and a dragged caption
// component are added after either. Any exception ends the gathering, and the ids found until then
// are returned.
std::vector<std::string> TimelineViewController::editClipIds(const std::vector<ElementHandle>* elements) {
  std::vector<std::string> ids;
  const auto add = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  try {
    const timeline::TimelineQuery& query = displayedVersion().kernel()->sharedQuery();
    if (elements != nullptr) {
      for (const ElementHandle element : *elements) add(query.element(element).id().value());
    } else {
      for (const TimelineIdentity& identity : selection_) {
        if (const auto element = elementForIdentityIn(identity, query)) add(query.element(*element).id().value());
      }
    }
    // With nothing selected or dragged, the storyline's element at the playhead stands for the
    // edit.
    if (ids.empty() && selection_.empty() && !selectedKeyframe_ && !activeComponentDrag_) {
      const auto point = query.storylineAnchorPoint(storyline_, playheadTick_, playheadTick_, playheadTick_);
      if (point) add(query.element(point->anchor).id().value());
    }
    if (selectedKeyframe_) add(query.element(selectedKeyframe_->element).id().value());
    if (activeComponentDrag_ && host_.resolveCaptionComponent) {
      if (const auto element = host_.resolveCaptionComponent(activeComponentDrag_->identity, query)) {
        add(query.element(*element).id().value());
      }
    }
  } catch (...) {
    // The ids gathered so far describe the edit.
  }
  return ids;
}

nlohmann::json TimelineViewController::editContext(const std::vector<ElementHandle>* elements) {
  // The tick rate goes along so that a reader can turn the playhead into seconds: 2,822,400,000
  // ticks are 2 seconds.
  return nlohmann::json{{"entryPoint", "timeline"},
                        {"clipIds", editClipIds(elements)},
                        {"playheadTick", playheadTick_},
                        {"ticksPerSecond", kCommandTicksPerSecond}};
}

// ---- History --------------------------------------------------------------------------------------

void TimelineViewController::undo() {
  runEditNamed("undo", [this] { moveHistory(true); });
}

void TimelineViewController::redo() {
  runEditNamed("redo", [this] { moveHistory(false); });
}

void TimelineViewController::moveHistory(bool undo) {
  // The editing root is brought up to date first, because the history questions and the engine
  // below depend on it.
  synchronizeEditingRoot();
  if (!editingRoot_) return;
  // The drag is dropped before the history moves, as it was started on the version that is about
  // to be left.
  discardDrag();
  if (undo ? canUndo() : canRedo()) {
    const std::function<void()>& host = undo ? host_.undo : host_.redo;
    // A host handler replaces the engine's own step, and the controller then picks up the outcome
    // by synchronizing again. Without one, the engine's result is adopted here.
    if (host) {
      host();
      synchronizeEditingRoot();
    } else {
      layout::TimelineLayoutEngine& engine = *editingRoot_->engine;
      const layout::LayoutApplyResult result =
          commitAction([&engine, undo] { return undo ? engine.undo() : engine.redo(); });
      version_ = result.layout();
      viewportEngine_.adoptLayoutUpdate(result, metrics_);
    }
    clearInteractionState();
  }
  // Runs even when there was no step to take, so that the dropped drag and the cleared messages
  // reach the listeners.
  dragRejection_.reset();
  lastEditFailure_.reset();
  notifyListeners();
}

// The host's answer decides if it gives one; an empty answer falls through to the kernel. At index
// 0 there is no earlier version to return to.
bool TimelineViewController::canUndo() {
  if (host_.canUndo) {
    if (const auto answer = host_.canUndo()) return *answer;
  }
  return editingRoot_ && editingRoot_->engine->kernel().currentIndex() > 0;
}

bool TimelineViewController::canRedo() {
  if (host_.canRedo) {
    if (const auto answer = host_.canRedo()) return *answer;
  }
  if (!editingRoot_) return false;
  const timeline::TimelineKernel& kernel = editingRoot_->engine->kernel();
  // The current index must have a version after it: with three versions, index 1 can redo and
  // index 2 cannot.
  return kernel.currentIndex() + 1 < kernel.versions().size();
}

// ---- Which elements a command acts on ---------------------------------------------------------------

std::optional<std::vector<ElementHandle>> TimelineViewController::commandSelection() {
  // All or nothing: a single selected identity that cannot be trimmed, no longer resolves, has no
  // owner or lies in another storyline refuses the whole command. cutElementsAtPlayhead, in
  // contrast, leaves out the unsuitable ones and goes on with the rest.
  synchronizeEditingRoot();
  if (!editingRoot_ || interactionInProgress() || selection_.empty()) return std::nullopt;
  const timeline::TimelineQuery& query = version_.kernel()->sharedQuery();
  std::vector<ElementHandle> elements;
  for (const TimelineIdentity& identity : selection_) {
    if (!canTrim(identity)) return std::nullopt;
    const auto element = elementForIdentityIn(identity, query);
    if (!element || !query.ownerOf(*element)) return std::nullopt;
    if (!(query.localContext(*element).storyline == storyline_)) return std::nullopt;
    elements.push_back(*element);
  }
  return elements;
}

// Returns the element only if the playhead lies strictly inside it. Gaps, elements without an
// owner and identities that cannot be trimmed give nothing.
std::optional<ElementHandle> TimelineViewController::cutCandidate(const TimelineIdentity& identity,
                                                                  const timeline::TimelineQuery& query) {
  const auto element = elementForIdentityIn(identity, query);
  if (!element || !query.ownerOf(*element)) return std::nullopt;
  const timeline::ElementRecord& record = query.element(*element);
  if (record.structure() == timeline::ElementStructure::gap || !canTrim(identity)) return std::nullopt;
  std::int64_t start = 0;
  // A connected element is measured by its absolute start, whichever storyline holds it. Any other
  // element must belong to this storyline, whose local start can then be compared with the
  // playhead.
  if (query.connectionForTarget(*element)) {
    start = query.absoluteStart(*element);
  } else {
    const timeline::LocalContext context = query.localContext(*element);
    if (!(context.storyline == storyline_)) return std::nullopt;
    start = context.start;
  }
  // Both ends are excluded, since a cut there would leave an empty piece. An element starting at
  // 100 and lasting 50 can be cut from 101 to 149, but not at 100 or 150.
  if (start < playheadTick_ && playheadTick_ - start < record.duration()) return element;
  return std::nullopt;
}

std::optional<std::vector<ElementHandle>> TimelineViewController::cutElementsAtPlayhead() {
  synchronizeEditingRoot();
  if (!editingRoot_ || interactionInProgress()) return std::nullopt;
  const timeline::TimelineQuery& query = version_.kernel()->sharedQuery();
  // Elements are cut only when the storyline's time domain is serial.
  if (query.storylineTimeDomain(storyline_) != timeline::TimeDomain::serial) return std::nullopt;
  std::vector<ElementHandle> taken;
  if (!selection_.empty()) {
    // Two selected identities can resolve to the same element, which must be cut only once.
    std::unordered_set<ElementHandle> seen;
    for (const TimelineIdentity& identity : selection_) {
      const auto element = elementForIdentityIn(identity, query);
      if (!element || !seen.insert(*element).second) continue;
      if (const auto cut = cutCandidate(identity, query)) taken.push_back(*cut);
    }
  } else {
    // Without a selection, the candidate is the storyline's element at the playhead, held to the
    // same rules: not a gap, trimmable, and with the playhead strictly inside.
    const auto point = query.storylineAnchorPoint(storyline_, playheadTick_, playheadTick_, playheadTick_);
    if (point && query.element(point->anchor).structure() != timeline::ElementStructure::gap &&
        canTrim(TimelineIdentity(point->anchor))) {
      const std::int64_t start = query.localContext(point->anchor).start;
      if (start < playheadTick_ && playheadTick_ < start + query.element(point->anchor).duration()) {
        taken.push_back(point->anchor);
      }
    }
  }
  // An empty list becomes nullopt, so callers need to test only for a value.
  if (taken.empty()) return std::nullopt;
  return taken;
}

// Asks the same function that the command later uses, so the answer and the command agree about
// the selected elements.
bool TimelineViewController::canDeleteSelection() { return commandSelection().has_value(); }
bool TimelineViewController::canCutSelection() { return cutElementsAtPlayhead().has_value(); }

// ---- The commands -----------------------------------------------------------------------------------

bool TimelineViewController::deleteSelection() {
  // The body reports through this variable, so the result stays false when the host does not run
  // it or nothing could be edited.
  bool committed = false;
  runEditNamed("delete", [&] { committed = deleteSelectionNow(); });
  return committed;
}

bool TimelineViewController::cutSelectionAtPlayhead() {
  bool committed = false;
  // A split is a cut without a trim edge.
  runEditNamed("split", [&] { committed = editSelection(true, std::nullopt); });
  return committed;
}

bool TimelineViewController::trimLeftAtPlayhead() {
  bool committed = false;
  // Passing true picks the elements under the playhead, as for a split; the edge then turns the
  // cut into a trim of the leading side.
  runEditNamed("trim", [&] { committed = editSelection(true, layout::LayoutTrimEdge::leading); });
  return committed;
}

bool TimelineViewController::trimRightAtPlayhead() {
  bool committed = false;
  runEditNamed("trim", [&] { committed = editSelection(true, layout::LayoutTrimEdge::trailing); });
  return committed;
}

bool TimelineViewController::deleteSelectionNow() {
  synchronizeEditingRoot();
  // A selected keyframe takes precedence: it is deleted and the selected clips stay.
  if (selectedKeyframe_) return deleteSelectedKeyframe();
  return editSelection(false, std::nullopt);
}

// Collects the elements first and returns false without opening an edit when there are none.
bool TimelineViewController::editSelection(bool cut, std::optional<layout::LayoutTrimEdge> trim) {
  const auto elements = cut ? cutElementsAtPlayhead() : commandSelection();
  if (!elements) return false;
  const char* name = trim ? "trim" : cut ? "split" : "delete";
  bool committed = false;
  // The public commands have already opened a run with this name. This inner one passes the
  // elements themselves, so its context names exactly what is edited, even when nothing was
  // selected.
  runEditNamed(name, [&] { committed = editElements(*elements, cut, trim); }, &*elements);
  return committed;
}

// Plans a trim, a delete or a split as a preview and commits nothing. It needs an editing root,
// which the element collectors have checked. Only the split fills created.
layout::LayoutConnectionEditPreview TimelineViewController::prepareElementEdit(
    const std::vector<ElementHandle>& elements, bool cut, std::optional<layout::LayoutTrimEdge> trim,
    std::vector<timeline::ElementId>& created) {
  layout::TimelineLayoutEngine& engine = *editingRoot_->engine;
  const layout::TimelineLayoutComponentsRef components = engine.currentComponents();
  if (!components) throw timeline::StateFailure("current Kernel root has no published Layout");
  const layout::TimelineLayoutSceneProjection& projected = components->sceneProjection();
  // Must be tested before cut, because trims arrive with cut set to true as well.
  if (trim) {
    return layout::kLayoutIntervalEdit.previewTrimAtTime(editingRoot_->createElementId, *trim, elements, engine,
                                                         engine.kernel(), projected, storyline_, playheadTick_);
  }
  if (!cut) {
    return layout::LayoutCascadeDeleteEdit::selection(elements, storyline_, version_.kernel())
        .preview(engine, engine.kernel(), projected);
  }
  // Records each id as the blade asks for it, so that piecesByCutElement can find the new pieces
  // after the commit.
  const auto createElementId = [this, &created] {
    created.push_back(editingRoot_->createElementId());
    return created.back();
  };
  const layout::LayoutBladeEdit blade = layout::LayoutBladeEdit::selectionAtTime(
      editingRoot_->createConnectionId, createElementId, elements, storyline_, playheadTick_, version_.kernel());
  return blade.preview(engine, engine.kernel(), projected);
}

namespace {

// Each new piece belongs to the cut element that now ends where the piece starts.
std::map<ElementHandle, timeline::ElementId> piecesByCutElement(const std::vector<ElementHandle>& elements,
                                                                const std::vector<timeline::ElementId>& created,
                                                                const timeline::TimelineQuery& query) {
  // After a cut the old element keeps the part before the playhead. An element from 0 to 100 cut
  // at 40 now ends at 40, and the piece starting at 40 is paired with it.
  std::map<ElementHandle, timeline::ElementId> pieces;
  for (const timeline::ElementId& id : created) {
    const auto piece = query.elementById(id);
    // An id can have been handed out without ending up in the committed version; it is passed
    // over.
    if (!piece) continue;
    const std::int64_t start = query.absoluteStart(*piece);
    for (const ElementHandle element : elements) {
      // When several elements are cut at one playhead they all end at the same tick, so each piece
      // takes the first one in list order that has no piece yet. Liveness is tested before the end
      // is asked for.
      if (query.isLive(element) && query.absoluteEnd(element) == start && !pieces.contains(element)) {
        pieces.emplace(element, id);
        break;
      }
    }
  }
  return pieces;
}

}  // namespace

void TimelineViewController::adoptCommitted(const layout::LayoutApplyResult& result) {
  // The selection is carried over before version_ is replaced, because remapping needs both the
  // old and the new layout.
  replaceSelection(remapSelection(version_, result.layout()));
  version_ = result.layout();
  viewportEngine_.adoptLayoutUpdate(result, metrics_);
  hoveredIdentity_.reset();
  dragRejection_.reset();
}

// A delete leaves nothing selected. A split adds the new pieces to the selection, so both halves
// stay selected, but if nothing was selected before, nothing is afterwards.
void TimelineViewController::selectAfterEdit(bool cut, bool hadSelection,
                                             const std::map<ElementHandle, timeline::ElementId>& pieces) {
  if (!cut) {
    replaceSelection({});
    return;
  }
  if (!hadSelection) return;
  const timeline::TimelineQuery& query = version_.kernel()->sharedQuery();
  std::vector<TimelineIdentity> next = selection_;
  for (const auto& [element, id] : pieces) {
    const auto piece = query.elementById(id);
    if (!piece) continue;
    // A connected piece is selected through its layout body, any other through its element handle.
    if (query.connectionForTarget(*piece)) {
      next.emplace_back(layout::LayoutBodyId::element(*piece));
    } else {
      next.emplace_back(*piece);
    }
  }
  replaceSelection(std::move(next));
}

// Runs one edit from plan to notification. A TimelineFailure becomes the failure text and returns
// false; any other exception is passed on. Listeners are notified in all of these cases.
bool TimelineViewController::editElements(const std::vector<ElementHandle>& elements, bool cut,
                                          std::optional<layout::LayoutTrimEdge> trim) {
  // Read before the edit, as adopting the result replaces the selection.
  const bool hadSelection = !selection_.empty();
  lastEditFailure_.reset();
  std::map<ElementHandle, timeline::ElementId> pieces;
  std::vector<timeline::ElementId> created;
  // Lives outside the try block so that the handler can cancel it. It is still empty if the
  // planning itself failed.
  std::optional<layout::LayoutConnectionEditPreview> preview;
  try {
    preview.emplace(prepareElementEdit(elements, cut, trim, created));
    const layout::LayoutApplyResult result = commitAction([&preview] { return preview->commit(); });
    adoptCommitted(result);
    pieces = piecesByCutElement(elements, created, version_.kernel()->sharedQuery());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (preview) preview->cancel();
    if (!isEditFailure(error)) {
      // Listeners hear of it before the exception leaves, since the old failure text has already
      // been cleared.
      notifyListeners();
      throw;
    }
    reportFailure(error);
    lastEditFailure_ = textOf(error);
    notifyListeners();
    return false;
  }
  // Called once the new version is adopted, but before the selection grows and listeners are
  // notified. Trims and deletes create no ids here, so pieces is empty and the host hears of
  // splits alone.
  if (!pieces.empty() && host_.onSplit) host_.onSplit(pieces);
  // A trim keeps the remapped selection.
  if (!trim) selectAfterEdit(cut, hadSelection, pieces);
  notifyListeners();
  return true;
}

// Expects selectedKeyframe_ to be set, which deleteSelectionNow checks. A LayoutStructuralError
// becomes the failure text and keeps the keyframe selected; other exceptions go on to the caller.
bool TimelineViewController::deleteSelectedKeyframe() {
  if (!editingRoot_ || interactionInProgress()) return false;
  layout::TimelineLayoutEngine& engine = *editingRoot_->engine;
  try {
    const layout::TimelineLayoutComponentsRef components = engine.currentComponents();
    if (!components) throw timeline::StateFailure("current Kernel root has no published Layout");
    const layout::LayoutKeyframeMove move = layout::LayoutKeyframeMove::capture(
        selectedKeyframe_->element, selectedKeyframe_->tick, components->sceneProjection());
    layout::LayoutConnectionEditPreview preview = move.previewDelete(engine);
    const layout::LayoutApplyResult result = commitAction([&preview] { return preview.commit(); });
    applyLayout(result);
  } catch (const layout::LayoutStructuralError& error) {
    reportFailure(std::current_exception());
    lastEditFailure_ = error.message();
    notifyListeners();
    return false;
  }
  // Cleared only after the commit succeeded, as the selection names a keyframe that has now been
  // deleted.
  selectedKeyframe_.reset();
  lastEditFailure_.reset();
  notifyListeners();
  return true;
}

// ---- The playhead -----------------------------------------------------------------------------------

void TimelineViewController::seekTo(std::int64_t tick) {
  // Ticks before the start become 0, so a second seek to a negative tick is dropped as no change.
  tick = std::max<std::int64_t>(0, tick);
  if (tick == playheadTick_) return;
  playheadTick_ = tick;
  // Moving the playhead also takes away a shown failure, and then the controller's general
  // notification goes out. Otherwise the playhead and editing listeners are told directly,
  // followed by the base class's own notification.
  const bool shownFailure = lastEditFailure_.has_value();
  lastEditFailure_.reset();
  if (shownFailure) {
    notifyListeners();
    return;
  }
  playheadChanges_.notifyListeners();
  editingChanges_.notifyListeners();
  ChangeNotifier::notifyListeners();
}

void TimelineViewController::seekAt(const TimelineViewportRect& viewport, double screenX) {
  const std::int64_t tick = std::max<std::int64_t>(0, camera_.tickAtScreenX(viewport, screenX));
  // Without an editing root the frame length is 1, which leaves the tick as it is.
  const std::int64_t frame = editingRoot_ ? frameTicks() : 1;
  const std::int64_t r = tick % frame;
  // Snaps to the nearest frame, halves going up. With frames of 100 ticks, tick 249 goes to 200
  // and 250 to 300. Adding 1 before halving handles odd lengths: with 5 ticks, a remainder of 2
  // goes down and 3 goes up.
  seekTo(r < (frame + 1) / 2 ? tick - r : tick - r + frame);
}

// While this flag is set followPlayback does not turn pages. A repeated call is ignored, so
// listeners hear of each change once.
void TimelineViewController::beginScrubbing() {
  if (scrubbing_) return;
  scrubbing_ = true;
  playheadChanges_.notifyListeners();
}

void TimelineViewController::endScrubbing() {
  if (!scrubbing_) return;
  scrubbing_ = false;
  playheadChanges_.notifyListeners();
}

// ---- The dropped clip and the layout preview ----------------------------------------------------------

void TimelineViewController::showIncomingClip(const layout::LayoutVersion& version, bool audio, ElementHandle element,
                                              TimelinePoint pointer, std::int64_t startTick, std::int64_t worldTop,
                                              const TimelineViewportRect& viewport) {
  // The element is looked up in the version passed in, not in the one being edited, so its
  // duration and connection come from there.
  const layout::LayoutBodyId identity = layout::LayoutBodyId::element(element);
  const timeline::TimelineQuery& query = version.kernel()->sharedQuery();
  const std::int64_t end = startTick + query.element(element).duration();
  incomingVersion_ = version;
  incomingPointer_ = TimelineIncomingPointer{pointer, viewport};
  incomingIsPrimary_ = !query.connectionForTarget(element).has_value();
  std::optional<layout::LayoutBody> body;
  // A clip that the scene already places keeps its body and gets only the new times.
  if (const layout::LayoutSceneBodyRef placed = version.scene().body(identity)) {
    body = placed->copyWith(startTick, end);
  } else {
    // Otherwise a body is made up in the first domain of the first stack, so the policy must have
    // at least one of each.
    const auto& stack = *version.policy().stacks().begin();
    const layout::LayoutPartition partition{stack.key, stack.value.domainOrder().front()};
    body.emplace(identity, startTick, end, geometry_.primaryClipHeightFor(&element), partition,
                 audio ? layout::LayoutPlacementClass::audioOnly : layout::LayoutPlacementClass::visualLike);
  }
  incomingGhost_ = layout::LayoutGhost{identity, *body, worldTop};
  notifyViewport();
}

void TimelineViewController::clearIncomingClip() {
  // incomingVersion_ tells whether a clip is being shown; without one there is nothing to clear
  // and no notification is sent.
  if (!incomingVersion_) return;
  incomingVersion_.reset();
  incomingPointer_.reset();
  incomingGhost_.reset();
  incomingIsPrimary_ = false;
  notifyViewport();
}

void TimelineViewController::showLayoutPreview(const layout::LayoutVersion& version) {
  synchronizeEditingRoot();
  // The same version offered again, as can happen on repeated pointer moves, causes no new
  // notification.
  if (layoutPreview_ && layoutPreview_->isIdenticalTo(version)) return;
  layoutPreview_ = version;
  notifyViewport();
}

void TimelineViewController::clearLayoutPreview() {
  if (!layoutPreview_) return;
  layoutPreview_.reset();
  notifyViewport();
}

void TimelineViewController::clearRetainedTrimOutline() {
  // Nothing is sent when there is no outline, so this can be called at any time without causing a
  // repaint.
  if (!retainedTrimOutline_) return;
  retainedTrimOutline_.reset();
  notifyViewport();
}

}  // namespace velmor::timeline_ui
