// The drag protocol: starting, feeding, finishing and cancelling the four drag kinds.
#include <algorithm>

#include "timeline_view_drags.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {

namespace {

// Null for element bodies as well as for other identities, so a non-null result means a body
// derived from an element or reserved for it.
const layout::LayoutBodyId* componentIdentity(const TimelineIdentity& identity) {
  const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
  return body != nullptr && !body->isElement() ? body : nullptr;
}

}  // namespace

// Ends whichever drag is running and forgets incoming content. It may be called with nothing
// active, and it neither notifies nor touches the selection, the retained outline or
// dragRejection_, so callers handle those themselves.
void TimelineViewController::discardDrag() {
  navigationEndTick_.reset();
  incomingVersion_.reset();
  incomingPointer_.reset();
  incomingGhost_.reset();
  incomingIsPrimary_ = false;
  // A drag is cancelled before its object is released. The component drag below holds only plain
  // values and needs no cancel.
  if (activeKeyframeDrag_) activeKeyframeDrag_->cancel();
  activeKeyframeDrag_.reset();
  if (activeDrag_) activeDrag_->cancelDrag();
  activeDrag_.reset();
  if (activeTrim_) activeTrim_->cancel();
  activeTrim_.reset();
  activeComponentDrag_.reset();
}

// The return value says whether a keyframe was hit, and started says whether a drag came of it. A
// hit that the layout rejects therefore still uses up the press, and beginDrag does not go on to
// the clip underneath. The caller must have checked editingRoot_.
bool TimelineViewController::beginKeyframeDrag(TimelinePoint position, const TimelineViewportRect& viewport,
                                               double nameHeight, bool& started) {
  const std::optional<TimelineKeyframeHit> hit = hitTestKeyframe(position, viewport, nameHeight);
  if (!hit) return false;
  selectKeyframe(*hit);
  try {
    activeKeyframeDrag_ =
        std::make_unique<detail::TimelineKeyframeDrag>(camera_, *editingRoot_->engine, *hit, position, viewport);
    dragRejection_.reset();
  } catch (const layout::LayoutStructuralError& e) {
    dragRejection_ = e.message();
  }
  notifyListeners();
  started = activeKeyframeDrag_ != nullptr;
  return true;
}

// Tries keyframes first, then components the host can resolve, then a clip move or, when the
// pointer is on an edge, a trim. Returns false without an editing root or while another
// interaction runs, so two drags cannot overlap.
bool TimelineViewController::beginDrag(bool keyframesEnabled, TimelinePoint position,
                                       const TimelineViewportRect& viewport, double nameHeight,
                                       double trimHandleWidth) {
  synchronizeEditingRoot();
  if (!editingRoot_ || interactionInProgress()) return false;
  lastEditFailure_.reset();
  if (keyframesEnabled) {
    bool started = false;
    if (beginKeyframeDrag(position, viewport, nameHeight, started)) return started;
  }
  selectedKeyframe_.reset();
  const std::optional<TimelineHitResult> hit = hitTest(position, viewport);
  const std::optional<TimelineTrimEdge> edge = trimEdgeAt(hit, position, trimHandleWidth);
  bool started = false;
  const layout::LayoutBodyId* component = hit ? componentIdentity(hit->identity) : nullptr;
  // A non-element body is dragged as a component only if the host resolves it to an element;
  // otherwise it is handled like a clip.
  if (component != nullptr && host_.resolveCaptionComponent &&
      host_.resolveCaptionComponent(*component, version_.kernel()->sharedQuery())) {
    started = beginComponentDrag(*hit, edge, position, viewport);
  } else if (!edge) {
    started = hit && beginClipMove(*hit, position, viewport);
  } else {
    beginTrim(*hit, *edge, position, viewport);
    started = true;
  }
  if (!started) return false;
  hoveredIdentity_.reset();
  notifyListeners();
  return true;
}

void TimelineViewController::beginTrim(const TimelineHitResult& hit, TimelineTrimEdge edge, TimelinePoint position,
                                       const TimelineViewportRect& viewport) {
  activeTrim_ = std::make_unique<detail::TimelineTrim>(camera_, editingRoot_->createElementId, edge,
                                                       *editingRoot_->engine, hit.identity, position, viewport);
  // Starts at the current content end; updateDrag then only lets it grow while the trim lasts.
  navigationEndTick_ = contentEndTick();
  dragRejection_.reset();
  replaceSelection({hit.identity});
}

// Needs the body in the committed scene and a host that can store a new interval; otherwise
// nothing has changed when it returns false. No engine edit is prepared here: the drag only tracks
// start and duration until finishComponentDrag passes them to the host.
bool TimelineViewController::beginComponentDrag(const TimelineHitResult& hit, std::optional<TimelineTrimEdge> edge,
                                                TimelinePoint position, const TimelineViewportRect& viewport) {
  const auto& identity = std::get<layout::LayoutBodyId>(hit.identity);
  const layout::LayoutSceneBodyRef body = version_.scene().body(identity);
  if (body == nullptr || !host_.setCaptionComponentInterval) return false;
  const std::int64_t duration = body->end() - body->start();
  // Start and duration are stored twice: one pair stays as the origin for each update, the other
  // pair follows the pointer.
  activeComponentDrag_ = std::make_unique<detail::TimelineComponentDrag>(detail::TimelineComponentDrag{
      identity, body->start(), duration, camera_.tickAtScreenX(viewport, position.x), edge, body->start(), duration});
  if (!edge) retainedTrimOutline_.reset();
  replaceSelection({hit.identity});
  dragRejection_.reset();
  return true;
}

// Recomputes the interval from the initial values and the total pointer travel, so rounding does
// not build up between updates.
void TimelineViewController::updateComponentDrag(TimelinePoint position, const TimelineViewportRect& viewport) {
  detail::TimelineComponentDrag& drag = *activeComponentDrag_;
  const std::int64_t f = std::max<std::int64_t>(1, frameTicks());
  // Whole frames only, and integer division truncates towards zero: with 100 ticks per frame, a
  // travel of 250 gives 200, -250 gives -200 and 99 gives 0.
  const std::int64_t delta = (camera_.tickAtScreenX(viewport, position.x) - drag.pointerTick) / f * f;
  if (drag.edge == TimelineTrimEdge::leading) {
    // A component shorter than a frame only lengthens at its leading edge.
    std::int64_t upper = drag.initialDuration - f;
    // Keeps the clamp range valid. With start 0, duration 40 and a 100-tick frame, upper would be
    // -60, below the lower bound of 0, so it becomes 0 and the component stays as it is.
    if (upper < -drag.initialStart) upper = 0;
    // The end stays put, since start and duration change by opposite amounts. With start 300,
    // duration 500 and a 100-tick frame, a delta of 600 is cut to 400, giving start 700 and
    // duration 100; a delta of -500 is cut to -300, giving start 0 and duration 800.
    const std::int64_t e = std::clamp(delta, -drag.initialStart, upper);
    drag.start = drag.initialStart + e;
    drag.duration = drag.initialDuration - e;
  } else if (drag.edge == TimelineTrimEdge::trailing) {
    // Never shorter than one frame: duration 500 with a delta of -600 ends at 100 when a frame is
    // 100 ticks.
    drag.duration = std::max(f, drag.initialDuration + delta);
  } else {
    drag.start = std::max<std::int64_t>(0, drag.initialStart + delta);
  }
  dragRejection_.reset();
  notifyViewport();
}

// Reports the error as part of an edit with the drag's name, then ends the drag. The callers
// rethrow afterwards, so whoever fed the pointer position sees the exception as well.
void TimelineViewController::failDragUpdate(const std::string& name, const std::exception_ptr& error) {
  runEditNamed(name, [this, &error] { reportFailure(error); });
  discardDrag();
  notifyListeners();
}

// The synchronisation comes first and may discard the drag if the engine's root has changed; then
// no branch matches and the call does nothing more.
void TimelineViewController::updateDrag(TimelinePoint position, const TimelineViewportRect& viewport) {
  synchronizeEditingRoot();
  if (activeComponentDrag_) {
    updateComponentDrag(position, viewport);
  } else if (activeKeyframeDrag_) {
    activeKeyframeDrag_->update(camera_, frameTicks(), position, viewport);
    dragRejection_ = activeKeyframeDrag_->message();
    notifyListeners();
  } else if (activeTrim_) {
    try {
      activeTrim_->update(camera_, position, viewport);
    } catch (...) {
      failDragUpdate("trim", std::current_exception());
      throw;
    }
    // Only grows during a trim: content ends of 1000, 1200 and 900 leave it at 1200, so shortening
    // a clip does not pull the navigable end back under the pointer.
    navigationEndTick_ = std::max(navigationEndTick_.value_or(0), contentEndTick());
    dragRejection_ = activeTrim_->message();
    notifyViewport();
  } else if (activeDrag_) {
    try {
      activeDrag_->update(camera_, position, viewport);
    } catch (...) {
      failDragUpdate("move", std::current_exception());
      throw;
    }
    dragRejection_ = activeDrag_->message();
    notifyViewport();
  }
}

// The edit's name is picked before the work runs, because finishing clears the drag that decides
// it. A component drag counts as a trim only when it holds an edge.
bool TimelineViewController::finishDrag(TimelinePoint position, const TimelineViewportRect& viewport) {
  std::string name = "move";
  if (activeKeyframeDrag_) {
    name = "moveKeyframe";
  } else if (activeTrim_ || (activeComponentDrag_ && activeComponentDrag_->edge)) {
    name = "trim";
  }
  bool committed = false;
  runEditNamed(name, [&] { committed = finishDragNow(position, viewport); });
  return committed;
}

bool TimelineViewController::finishDragNow(TimelinePoint position, const TimelineViewportRect& viewport) {
  // Applies the release position before committing. This may also drop the drag through
  // synchronisation, in which case the result is false.
  updateDrag(position, viewport);
  if (activeComponentDrag_) return finishComponentDrag();
  if (activeKeyframeDrag_) return finishKeyframeDrag();
  if (activeTrim_) return finishTrim();
  if (activeDrag_) return finishClipMove();
  return false;
}

bool TimelineViewController::finishComponentDrag() {
  // A copy, so the reads below stay valid even if the host's callback leads to the active drag
  // being reset.
  const detail::TimelineComponentDrag drag = *activeComponentDrag_;
  bool committed = false;
  // A drag that ends where it began makes no host call and returns false.
  if (drag.start != drag.initialStart || drag.duration != drag.initialDuration) {
    try {
      host_.setCaptionComponentInterval(drag.identity, drag.start, drag.duration);
      committed = true;
    } catch (const std::exception& e) {
      reportFailure(std::current_exception());
      lastEditFailure_ = detail::failureText(e);
    }
  }
  if (drag.edge) retainedTrimOutline_ = TimelineTrimOutline{*drag.edge, drag.identity};
  discardDrag();
  notifyListeners();
  return committed;
}

// Commits the prepared move, or puts the playhead back to the tick it had at the start if nothing
// was prepared. An exception still ends the drag and notifies before it goes on to the caller.
bool TimelineViewController::finishKeyframeDrag() {
  detail::TimelineKeyframeDrag& drag = *activeKeyframeDrag_;
  bool committed = false;
  try {
    if (drag.hasPrepared()) {
      const auto result = commitAction([&drag] { return *drag.commit(); });
      // Storing the committed layout keeps version_ in line with the engine, so the next
      // synchronisation does not take it for a foreign root and clear the selection.
      version_ = result.layout();
      viewportEngine_.adoptLayoutUpdate(result, metrics_);
      // Must be read before discardDrag, which destroys the object drag refers to.
      selectedKeyframe_ = TimelineSelectedKeyframe{drag.move().element(), drag.offset()};
      committed = true;
    } else {
      if (drag.failure()) reportFailure(drag.failure());
      playheadTick_ = drag.initialTick();
    }
  } catch (...) {
    discardDrag();
    notifyListeners();
    throw;
  }
  discardDrag();
  notifyListeners();
  return committed;
}

bool TimelineViewController::finishTrim() {
  detail::TimelineTrim& trim = *activeTrim_;
  // Copied up front because discardDrag destroys the trim. The outline is retained whether the
  // trim commits, is rejected or throws, so the edge stays marked.
  const TimelineTrimOutline outline{trim.edge(), trim.identity()};
  bool committed = false;
  try {
    if (trim.hasPrepared()) {
      const auto result = commitAction([&trim] { return *trim.commit(); });
      version_ = result.layout();
      viewportEngine_.adoptLayoutUpdate(result, metrics_);
      replaceSelection({trim.identity()});
      committed = true;
    } else if (trim.failure()) {
      reportFailure(trim.failure());
    }
  } catch (...) {
    retainedTrimOutline_ = outline;
    discardDrag();
    notifyListeners();
    throw;
  }
  retainedTrimOutline_ = outline;
  discardDrag();
  notifyListeners();
  return committed;
}

// Takes the drag out of activeDrag_ first, so discardDrag no longer reaches it and cancelDrag has
// to be called on the local pointer on both ways out.
bool TimelineViewController::finishClipMove() {
  std::unique_ptr<detail::TimelineDrag> drag = std::move(activeDrag_);
  bool committed = false;
  try {
    if (drag->hasPrepared()) {
      const auto result = commitAction([&drag] { return *drag->commit(); });
      version_ = result.layout();
      viewportEngine_.adoptLayoutUpdate(result, metrics_);
      replaceSelection(drag->committedSelection());
      committed = true;
    } else if (drag->failure()) {
      reportFailure(drag->failure());
    }
  } catch (...) {
    drag->cancelDrag();
    discardDrag();
    notifyListeners();
    throw;
  }
  drag->cancelDrag();
  discardDrag();
  notifyListeners();
  return committed;
}

// The playhead is restored before discardDrag, which frees the drag holding the initial tick. The
// rejection message is cleared here because discardDrag leaves it.
void TimelineViewController::cancelDrag() {
  if (!interactionInProgress()) return;
  if (activeKeyframeDrag_) playheadTick_ = activeKeyframeDrag_->initialTick();
  discardDrag();
  dragRejection_.reset();
  notifyListeners();
}

// An incoming ghost takes precedence and is returned alone.
std::vector<layout::LayoutGhost> TimelineViewController::dragGhosts() const {
  if (incomingGhost_) return {*incomingGhost_};
  if (activeDrag_) return activeDrag_->ghosts();
  return {};
}

std::optional<TimelineSelectedKeyframe> TimelineViewController::activeKeyframeMark() const {
  if (!activeKeyframeDrag_) return std::nullopt;
  return TimelineSelectedKeyframe{activeKeyframeDrag_->move().element(), activeKeyframeDrag_->offset()};
}

bool TimelineViewController::componentDragHoldsEdge() const noexcept {
  return activeComponentDrag_ && activeComponentDrag_->edge.has_value();
}

// True for incoming content marked as primary, or for a clip move that has a movement reference or
// previews a primary insert.
bool TimelineViewController::dragLandsInPrimary() const {
  if (incomingIsPrimary_) return true;
  if (!activeDrag_) return false;
  return activeDrag_->hasMovementReference() || activeDrag_->mode() == layout::LayoutPreviewMode::primaryInsert;
}

// Ghosts are matched by layout body id, so an identity given as an element handle finds none.
std::optional<layout::LayoutGhost> TimelineViewController::dragGhostFor(const TimelineIdentity& identity) const {
  const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
  if (body == nullptr) return std::nullopt;
  if (incomingGhost_ && incomingGhost_->id == *body) return incomingGhost_;
  if (!activeDrag_) return std::nullopt;
  for (const layout::LayoutGhost& ghost : activeDrag_->ghosts()) {
    if (ghost.id == *body) return ghost;
  }
  return std::nullopt;
}

// The top comes from the ghost's requested position and the height from its body, unscaled. The
// width scales with zoom: ticks 100 to 300 at 0.5 pixels per tick give 100 pixels.
TimelineRect TimelineViewController::dragGhostBounds(const layout::LayoutGhost& ghost,
                                                     const TimelineViewportRect& viewport) const {
  TimelineRect rect;
  rect.left = camera_.screenXForTick(ghost.body.start(), viewport);
  rect.top = camera_.screenYForWorld(viewport, static_cast<double>(ghost.requestedTop));
  rect.right = rect.left + static_cast<double>(ghost.body.end() - ghost.body.start()) * camera_.pixelsPerTick();
  rect.bottom = rect.top + static_cast<double>(ghost.body.height());
  return rect;
}

// Only a selected identity can show an outline. A running trim or component edge drag decides
// alone, so an outline retained from an earlier trim stays hidden until it ends.
std::optional<TimelineTrimEdge> TimelineViewController::trimOutlineEdgeFor(const TimelineIdentity& identity) const {
  if (!isSelected(identity)) return std::nullopt;
  if (activeTrim_) {
    return activeTrim_->identity() == identity ? std::optional(activeTrim_->edge()) : std::nullopt;
  }
  if (activeComponentDrag_ && activeComponentDrag_->edge) {
    return TimelineIdentity(activeComponentDrag_->identity) == identity ? activeComponentDrag_->edge : std::nullopt;
  }
  if (retainedTrimOutline_ && retainedTrimOutline_->identity == identity) return retainedTrimOutline_->edge;
  return std::nullopt;
}

// Null outside a keyframe drag, so callers must check before using it.
timeline::TimelineVersionRef TimelineViewController::keyframePreviewVersion() const {
  if (!activeKeyframeDrag_) return nullptr;
  return activeKeyframeDrag_->displayVersion().kernel();
}

}  // namespace velmor::timeline_ui

namespace velmor::timeline_ui {

// Checks everything that can refuse the move before creating the drag, so a false return leaves
// selection and outline as they were. Only primary and connected items can be moved.
bool TimelineViewController::beginClipMove(const TimelineHitResult& hit, TimelinePoint position,
                                           const TimelineViewportRect& viewport) {
  if (hit.kind != TimelineViewportItemKind::primary && hit.kind != TimelineViewportItemKind::connected) return false;
  // Pressing a selected item moves the whole selection; pressing an unselected one moves just that
  // item. It has to be a copy, because replaceSelection clears selection_ at the end.
  const std::vector<TimelineIdentity> moved = isSelected(hit.identity) ? selection_ : std::vector{hit.identity};
  std::vector<layout::LayoutBodyId> bodies;
  for (const TimelineIdentity& identity : moved) {
    if (const auto* handle = std::get_if<ElementHandle>(&identity)) {
      bodies.push_back(layout::LayoutBodyId::element(*handle));
    } else if (const auto* body = std::get_if<layout::LayoutBodyId>(&identity)) {
      bodies.push_back(*body);
    } else {
      // One identity without a layout body refuses the whole move instead of being left behind.
      return false;
    }
  }
  layout::TimelineLayoutEngine& engine = *editingRoot_->engine;
  const layout::TimelineLayoutComponentsRef components = engine.currentComponents();
  if (!components) return false;
  std::optional<layout::LayoutMovementPlan> plan;
  try {
    plan.emplace(layout::LayoutMovementPlan::build(components->sceneProjection(), bodies, storyline_));
  } catch (const layout::LayoutStructuralError& e) {
    // A selection the layout cannot move as a unit is not an error for the caller: the reason
    // becomes the rejection message and listeners are told.
    dragRejection_ = e.what();
    notifyListeners();
    return false;
  }
  // Checks the carried bodies as well as the selected ones, so an expanded component owner that
  // would merely travel along also blocks the move.
  for (const layout::LayoutBodyId& id : plan->carriedBodies()) {
    if (components->isExpanded(id)) return false;
  }
  const layout::LayoutBodyId hitBody = std::holds_alternative<ElementHandle>(hit.identity)
                                           ? layout::LayoutBodyId::element(std::get<ElementHandle>(hit.identity))
                                           : std::get<layout::LayoutBodyId>(hit.identity);
  // Stays empty when no primary root moves. Otherwise it is the root of the pressed item if that
  // root is primary, or else the first primary root, as when a connected item is pressed in a
  // mixed selection.
  std::optional<ElementHandle> reference;
  if (!plan->primaryRoots().empty()) {
    const auto root = plan->rootOf().find(hitBody);
    const auto& roots = plan->primaryRoots();
    const bool hitRootIsPrimary =
        root != plan->rootOf().end() && std::find(roots.begin(), roots.end(), root->second) != roots.end();
    reference = hitRootIsPrimary ? root->second.source() : roots.front().source();
  }
  std::optional<layout::LayoutBody> sourceBody;
  if (std::holds_alternative<layout::LayoutBodyId>(hit.identity)) {
    if (const layout::LayoutSceneBodyRef body = components->sceneProjection().scene().body(hitBody))
      sourceBody = body.value();
  }
  // The plan is moved into the drag here, so whatever is derived from it, such as the reference
  // and the expanded check, has to be worked out above.
  activeDrag_ = std::make_unique<detail::TimelineDrag>(detail::TimelineDrag::Setup{
      camera_, *components, editingRoot_->createConnectionId, editingRoot_->createElementId, &engine, geometry_,
      std::move(*plan), position, reference, sourceBody, viewport, storyline_, moved});
  retainedTrimOutline_.reset();
  dragRejection_.reset();
  replaceSelection(moved);
  return true;
}

}  // namespace velmor::timeline_ui
