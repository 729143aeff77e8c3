// The clip move: where the moved items would land for a pointer position, the edit that puts them
// there, and the ghosts drawn under the pointer.
#include <algorithm>
#include <unordered_set>

#include "timeline_view_drags.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_connected_side_move.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_primary_drop.hpp>
#include <velmor_timeline/layout/layout_primary_edit.hpp>
#include <velmor_timeline/layout/layout_primary_target.hpp>
#include <velmor_timeline/layout/layout_tail_move.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline_ui::detail {

namespace {

using layout::LayoutBodyId;
using layout::LayoutOverflow;
using timeline::ConnectionSide;

// Top edge of the primary band, in the same vertical coordinates as pointerY. The band runs from
// 48 up to but excluding 48 + primaryHeight(): with a height of 100, 147 is inside and 148 is
// below it.
constexpr std::int64_t kPrimaryTop = 48;
constexpr const char* kPlacementBlocked = "Placement blocked / 放置位置无效";
// planPrimaryOutside() picks among the next three texts in this order: several roots, then a gap,
// then whatever else primaryOnly() holds back.
constexpr const char* kPrimaryGroups = "Primary groups can only be placed on Primary / 主轴多选只能放置在主轴";
constexpr const char* kPrimaryGaps = "Gaps can only be placed on Primary / gap 只能放置在主轴";
constexpr const char* kPrimaryCarriers =
    "Clips with connected clips can only be placed on Primary / 带连接片段的主片段只能放置在主轴";

bool contains(const std::vector<LayoutBodyId>& ids, const LayoutBodyId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Without a policy for this storyline and side there is no boundary to measure depth from, so the
// lookup throws rather than falling back to a default. plan() turns the throw into a rejected
// drag.
const layout::LayoutStackPolicy& stackPolicy(const layout::LayoutVersion& version, timeline::StorylineHandle storyline,
                                             ConnectionSide side) {
  const layout::LayoutStackPolicy* policy = version.policy().stacks().find({storyline, side});
  if (policy == nullptr) throw layout::LayoutStructuralError("destination side requires an explicit policy");
  return *policy;
}

}  // namespace

// The base class reads engine, position and viewport before setup is moved from. targetPreview_
// then reads setup_.components, so setup_ has to stay declared ahead of it in the class.
TimelineDrag::TimelineDrag(Setup setup)
    : DragCommon(publishedVersion(*setup.engine), setup.position, setup.viewport),
      setup_(std::move(setup)),
      targetPreview_(base_, setup_.components, base_.policy()) {
  const timeline::TimelineQuery& query = base_.kernel()->sharedQuery();
  std::int64_t sourceStart = 0;
  std::int64_t sourceTop = 0;
  // At least one of sourceBody and movementReference must be set, since the other branch
  // dereferences the reference. sourceBody wins when both are present; sourceId() makes the same
  // choice, so anchor and source id describe the same item.
  if (setup_.sourceBody) {
    sourceStart = setup_.sourceBody->start();
    sourceTop = base_.placementOf(setup_.sourceBody->id())->top;
  } else {
    sourceStart = query.positionOf(*setup_.movementReference).position;
    sourceTop = setup_.geometry.primaryClipTopFor(&*setup_.movementReference);
  }
  // Pins the press point to the source's tick and top. planFor() resolves each later pointer
  // against this anchor, so movement is measured from the press and not from the previous update.
  anchor_ = TimelineViewportDragAnchor::capture(setup_.camera, sourceStart, sourceTop, setup_.viewport,
                                                setup_.position.x, setup_.position.y);
  // The order of the moved primary items is their index on the timeline, whatever order the plan
  // lists them in. The drop edits receive the handles in this order.
  if (setup_.movementReference) {
    orderedRoots_ = setup_.plan.primaryRoots();
    std::stable_sort(orderedRoots_.begin(), orderedRoots_.end(),
                     [&query](const LayoutBodyId& a, const LayoutBodyId& b) {
                       return query.positionOf(a.source()).index < query.positionOf(b.source()).index;
                     });
  } else if (setup_.plan.connectionSelection()) {
    orderedRoots_ = setup_.plan.connectionSelection()->roots();
    const layout::LayoutOrderRanks ranks = base_.orderRanks();
    const auto startOf = [this](const LayoutBodyId& id) { return base_.scene().body(id)->start(); };
    // Start decides first and the rank in the base version breaks ties; a body without a rank
    // counts as 0. Equal starts end up next to each other, which hasAmbiguousPrimaryOrder() relies
    // on.
    std::stable_sort(orderedRoots_.begin(), orderedRoots_.end(), [&](const LayoutBodyId& a, const LayoutBodyId& b) {
      if (startOf(a) != startOf(b)) return startOf(a) < startOf(b);
      return ranks.find(a).value_or(0) < ranks.find(b).value_or(0);
    });
  }
}

LayoutBodyId TimelineDrag::sourceId() const {
  return setup_.sourceBody ? setup_.sourceBody->id() : LayoutBodyId::element(*setup_.movementReference);
}

bool TimelineDrag::hasAccompanyingRoots() const { return !setup_.plan.connectedRoots().empty(); }

bool TimelineDrag::isPrimaryGap() const {
  return setup_.movementReference && base_.kernel()->sharedQuery().element(*setup_.movementReference).structure() ==
                                         timeline::ElementStructure::gap;
}

// Only a single primary item that is no gap, has no connected clips and brings no accompanying
// roots may leave the band. A drag without a movement reference is not bound to Primary at all.
bool TimelineDrag::primaryOnly() const {
  if (!setup_.movementReference) return false;
  if (orderedRoots_.size() > 1 || hasAccompanyingRoots() || isPrimaryGap()) return true;
  return base_.kernel()->sharedQuery().hasConnectedClips(*setup_.movementReference);
}

// Merges primary and accompanying connected roots into one serial order by local start. Primaries
// are put in first and the sort is stable, so they win ties: primaries at 0 and 100 with connected
// roots at 50 and 100 give 0, 50, 100 (primary), 100 (connected).
std::vector<LayoutBodyId> TimelineDrag::primaryInsertionRoots() const {
  std::vector<LayoutBodyId> roots = orderedRoots_;
  roots.insert(roots.end(), setup_.plan.connectedRoots().begin(), setup_.plan.connectedRoots().end());
  const timeline::TimelineQuery& query = base_.kernel()->sharedQuery();
  std::stable_sort(roots.begin(), roots.end(), [&query](const LayoutBodyId& a, const LayoutBodyId& b) {
    return query.localContext(a.source()).start < query.localContext(b.source()).start;
  });
  return roots;
}

// Converts the plan's limit on the time delta into an absolute start for the source: a source at
// 500 with a minimum delta of -200 may go back to 300. An empty result means no limit, and an
// overflowing sum throws.
std::optional<std::int64_t> TimelineDrag::minimumTargetStart() const {
  const auto& delta = setup_.plan.bounds().minimumTimeDelta();
  if (!delta) return std::nullopt;
  return checked::add_or_throw(anchor_.sourceStart, *delta, LayoutOverflow{"movement origin limit"});
}

// Comparing neighbours is enough because connected roots are sorted by start: if a run of equal
// starts contains two different partition keys, some adjacent pair in it differs too. Roots
// without a scene body are skipped.
bool TimelineDrag::hasAmbiguousPrimaryOrder() const {
  for (std::size_t i = 1; i < orderedRoots_.size(); ++i) {
    const layout::LayoutSceneBodyRef a = base_.scene().body(orderedRoots_[i - 1]);
    const layout::LayoutSceneBodyRef b = base_.scene().body(orderedRoots_[i]);
    if (a != nullptr && b != nullptr && a->start() == b->start() && !(a->partition().key == b->partition().key)) {
      return true;
    }
  }
  return false;
}

// Items that end up on Primary are reselected by element handle, the others keep the identity they
// had. The answer depends on mode_, so it has to be read before clearPrepared() sets the mode back
// to invalid.
std::vector<TimelineIdentity> TimelineDrag::committedSelection() const {
  const std::vector<LayoutBodyId> insertion = primaryInsertionRoots();
  std::vector<TimelineIdentity> selection;
  for (const TimelineIdentity& identity : setup_.moved) {
    const auto* handle = std::get_if<ElementHandle>(&identity);
    const LayoutBodyId id = handle != nullptr ? LayoutBodyId::element(*handle) : std::get<LayoutBodyId>(identity);
    // A primary insert turns every inserted root into a handle, connected ones included. In a
    // mixed group moved outside the band only the primary roots change.
    const bool asHandle = (mode_ == layout::LayoutPreviewMode::primaryInsert && contains(insertion, id)) ||
                          (hasAccompanyingRoots() && contains(orderedRoots_, id));
    selection.push_back(asHandle ? TimelineIdentity(id.source()) : identity);
  }
  return selection;
}

// The id is created on first demand and then kept for the whole drag, so replanning at each
// pointer position does not use up a new one.
timeline::ElementId TimelineDrag::newElementId() {
  if (!newElementId_) newElementId_ = setup_.createElementId();
  return *newElementId_;
}

std::vector<ElementHandle> TimelineDrag::handlesOf(const std::vector<LayoutBodyId>& ids) const {
  std::vector<ElementHandle> handles;
  for (const LayoutBodyId& id : ids) handles.push_back(id.source());
  return handles;
}

// Resets everything one pointer position produced. An edit with a tail gap is cancelled but kept
// in retainedTailEdit_, because the next plan may still need it as its previous edit.
void TimelineDrag::clearPrepared() noexcept {
  if (prepared_ && prepared_->tailGap()) {
    retainedTailEdit_ = std::move(prepared_);
    retainedTailEdit_->cancel();
  } else if (prepared_) {
    prepared_->cancel();
  }
  // Moving from an optional leaves it engaged, so without this reset hasPrepared() would still
  // report an edit and displayVersion() would read a moved-from one.
  prepared_.reset();
  ghosts_.clear();
  message_.reset();
  failure_ = nullptr;
  mode_ = layout::LayoutPreviewMode::invalid;
}

void TimelineDrag::cancelDrag() noexcept {
  clearPrepared();
  (void)targetPreview_.invalid();
}

// The clearing comes first because clearPrepared() also wipes message_ and failure_; the other way
// round the rejection would be lost at once.
void TimelineDrag::rejectWith(const std::exception& error, std::exception_ptr failure) {
  clearPrepared();
  (void)targetPreview_.invalid();
  reject(failureText(error), std::move(failure));
}

// Keeps at most one ghost per body. A later ghost for the same id replaces the earlier one in its
// slot, so the sequence of ghosts does not change.
void TimelineDrag::putGhost(layout::LayoutGhost ghost) {
  for (layout::LayoutGhost& existing : ghosts_) {
    if (existing.id == ghost.id) {
      existing = std::move(ghost);
      return;
    }
  }
  ghosts_.push_back(std::move(ghost));
}

// Replans from scratch for a changed input; a repeated one returns early and leaves edit, ghosts
// and message as they were.
void TimelineDrag::update(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport) {
  if (repeats(camera, position, viewport)) return;
  // The previous edit stays readable while the next one is planned from it.
  std::optional<layout::LayoutConnectionEditPreview> previous = std::move(prepared_);
  // The moved-from optional still counts as engaged; left that way, clearPrepared() would go on to
  // inspect and cancel an empty shell.
  prepared_.reset();
  if (previous) previous->cancel();
  clearPrepared();
  // The edit of the last update takes precedence over an older retained tail edit. The pointer
  // refers into one of these two objects, so neither may be replaced before the planning has used
  // it.
  const layout::LayoutConnectionEditPreview* previousEdit =
      previous ? &*previous : (retainedTailEdit_ ? &*retainedTailEdit_ : nullptr);
  planFor(camera, position, viewport, previousEdit, previous && previous->tailGap());
  // Done only after planFor() has returned, since previousEdit may point into previous. The tail
  // edit then survives updates that prepare something else or nothing.
  if (previous && previous->tailGap()) retainedTailEdit_ = std::move(previous);
}

void TimelineDrag::planFor(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport,
                           const layout::LayoutConnectionEditPreview* previous, bool tailInProgress) {
  // The negated comparisons catch a NaN size as well as zero and negative ones, none of which can
  // map a pointer to a tick.
  if (!(viewport.width() > 0) || !(viewport.height() > 0)) {
    (void)targetPreview_.invalid();
    message_ = kOutsideTimeline;
    return;
  }
  // A pointer outside the viewport acts as if it were on the nearest edge: with a width of 800, x
  // = 900 becomes 799.999999 and x = -5 becomes 0. The inner max keeps the upper bound from
  // falling below 0, which std::clamp does not allow.
  const double x = std::clamp(position.x, 0.0, std::max(0.0, viewport.width() - kPointerInset));
  const double y = std::clamp(position.y, 0.0, std::max(0.0, viewport.height() - kPointerInset));
  const TimelineViewportDragCoordinates c1 = anchor_.resolve(camera, viewport, x, y);
  const TimelineViewportDragCoordinates c = anchor_.resolve(camera, viewport, x, y, minimumTargetStart());
  // A pointer back at its origin plans nothing and the base version shows again. The time test
  // uses the delta resolved without the minimum start, so a drag held at that limit still counts
  // as movement. Tail edits and mixed groups are planned even at zero.
  if (c1.timeDelta == 0 && c.depthDelta == 0 && !retainedTailEdit_ && !tailInProgress && !hasAccompanyingRoots()) {
    (void)targetPreview_.invalid();
    return;
  }
  plan(c, camera, viewport, x, previous);
}

// Chooses the planner by pointer height and kind of source: inside the band everything is an
// insertion, outside it mixed groups, connected selections and single primaries each go their own
// way. Layout and model failures thrown by a planner become a message and a stored exception
// instead of leaving the drag.
void TimelineDrag::plan(const TimelineViewportDragCoordinates& c, const TimelineCamera& camera,
                        const TimelineViewportRect& viewport, double x,
                        const layout::LayoutConnectionEditPreview* previous) {
  const bool above = c.pointerY < kPrimaryTop;
  const bool outside = above || c.pointerY >= kPrimaryTop + setup_.geometry.primaryHeight();
  try {
    if (!outside) {
      // The insertion point follows the tick under the pointer itself, not the start the source
      // would have; the other planners work from the movement in c.
      planInsideBand(c, camera.tickAtScreenX(viewport, x), previous);
    } else if (setup_.movementReference && hasAccompanyingRoots()) {
      planMixedGroup(c);
    } else if (!setup_.movementReference) {
      planConnectedOutside(c, above, previous);
    } else {
      planPrimaryOutside(c, above, previous);
    }
  } catch (const layout::LayoutPolicyViolation& e) {
    rejectWith(e, std::current_exception());
    // Drawn after the rejection because rejectWith() empties the ghosts. The moved primary items
    // thus stay under the pointer although no edit is prepared.
    if (setup_.movementReference) primaryGhosts(c, false, hasAccompanyingRoots());
  } catch (const layout::LayoutStructuralError& e) {
    rejectWith(e, std::current_exception());
  } catch (const timeline::TimelineModelException& e) {
    rejectWith(e, std::current_exception());
  }
}

// Outside the band a mixed group still drops its primary roots at a primary boundary, while the
// connected roots are handed over separately. No explicit order is passed, unlike in
// planInsideBand().
void TimelineDrag::planMixedGroup(const TimelineViewportDragCoordinates& c) {
  (void)targetPreview_.invalid();
  const timeline::TimelineQuery& query = base_.kernel()->sharedQuery();
  const ElementHandle reference = *setup_.movementReference;
  const std::int64_t referenceTick =
      checked::add_or_throw(query.positionOf(reference).position, c.timeDelta, LayoutOverflow{"mixed reference tick"});
  // The boundary is looked up at the middle of the moved reference clip: position 1000, delta 200
  // and duration 300 give 1200 + 150 = 1350. An odd duration rounds its half down.
  const std::int64_t dropTick = checked::add_or_throw(referenceTick, query.element(reference).duration() / 2,
                                                      LayoutOverflow{"mixed boundary tick"});
  layout::TimelineLayoutEngine& engine = *setup_.engine;
  const auto& projection = setup_.components.sceneProjection();
  const layout::LayoutPrimaryDropTarget target =
      layout::kTimelineLayoutTargetResolver.resolveOpenedPrimaryDropTarget(dropTick, projection);
  prepared_ = layout::LayoutPrimaryDropEdit(handlesOf(orderedRoots_), target, handlesOf(setup_.plan.connectedRoots()),
                                            reference)
                  .preview(engine, engine.kernel(), projection);
  mode_ = layout::LayoutPreviewMode::connected;
  primaryGhosts(c, false, true);
}

// The tail move gets the first chance; when it returns no edit, the selection is moved rigidly or
// to the other side. Both need sourceBody and the plan's connection selection to be set.
void TimelineDrag::planConnectedOutside(const TimelineViewportDragCoordinates& c, bool above,
                                        const layout::LayoutConnectionEditPreview* previous) {
  const ConnectionSide source = setup_.sourceBody->partition().key.side;
  const ConnectionSide target = above ? ConnectionSide::above : ConnectionSide::below;
  layout::TimelineLayoutEngine& engine = *setup_.engine;
  prepared_ = layout::kLayoutTailConnectionMove.previewIfNeeded(
      [this] { return newElementId(); }, target, engine, engine.kernel(), source, previous,
      *setup_.plan.connectionSelection(), c.timeDelta, c.depthDelta);
  if (prepared_) {
    (void)targetPreview_.invalid();
    mode_ = layout::LayoutPreviewMode::connected;
    // The prepared layout already contains the new starts, so the group form of the ghosts adds no
    // time shift of its own.
    primaryGhosts(c, true);
    return;
  }
  planRigidOrSideMove(c, above, previous);
}

// Staying on the same side shifts the selection as a rigid group to a target found by
// targetPreview_; changing sides goes through the side move with a depth measured from the new
// boundary.
void TimelineDrag::planRigidOrSideMove(const TimelineViewportDragCoordinates& c, bool above,
                                       const layout::LayoutConnectionEditPreview* previous) {
  const layout::LayoutBody& body = *setup_.sourceBody;
  const ConnectionSide source = body.partition().key.side;
  const ConnectionSide target = above ? ConnectionSide::above : ConnectionSide::below;
  // An audio-only body dragged from below to above is not a side change. It takes the rigid path,
  // with the flag telling the preview about it.
  const bool audioOutside = source == ConnectionSide::below && target == ConnectionSide::above &&
                            body.placementClass() == layout::LayoutPlacementClass::audioOnly;
  layout::TimelineLayoutEngine& engine = *setup_.engine;
  const layout::LayoutConnectionSelection& selection = *setup_.plan.connectionSelection();
  if (source == target || audioOutside) {
    // Depth counts away from Primary on either side, so the vertical delta changes sign above it:
    // a delta of 30 is depth +30 below and -30 above.
    const std::int64_t depth = source == ConnectionSide::below ? c.depthDelta : -c.depthDelta;
    const layout::LayoutPreviewVersion r =
        targetPreview_.connectedSelection(selection, c.timeDelta, depth, audioOutside);
    mode_ = r.mode();
    // Any other mode stops here with a message, before groupTarget() is dereferenced and an edit
    // prepared.
    if (mode_ != layout::LayoutPreviewMode::connected) {
      message_ = kPlacementBlocked;
      return;
    }
    prepared_ = layout::kLayoutRigidConnectionMove.previewResolved(engine, engine.kernel(), selection, *r.groupTarget(),
                                                                   c.timeDelta);
    for (const layout::LayoutGhost& ghost : r.ghosts()) putGhost(ghost);
  } else {
    (void)targetPreview_.invalid();
    const layout::LayoutPlacementRef placed = base_.placementOf(body.id());
    const std::int64_t from = stackPolicy(base_, setup_.storyline, source).primaryBoundary();
    const std::int64_t to = stackPolicy(base_, setup_.storyline, target).primaryBoundary();
    // Depth is the distance between a side's boundary and the body's near edge, its top below
    // Primary and its bottom above. With from = 200 and top = 260 the source depth is 60; for to =
    // 40, a requested top of -50 and height 30 the request is 40 + 50 - 30 = 60, so the depth
    // change is 0.
    const std::int64_t sourceDepth = source == ConnectionSide::below ? placed->top - from : from - placed->bottom();
    const std::int64_t requestedDepth =
        target == ConnectionSide::below ? c.requestedTop - to : to - c.requestedTop - body.height();
    prepared_ = layout::kLayoutConnectedSideMove.preview(target, engine, engine.kernel(), selection, c.timeDelta,
                                                         requestedDepth - sourceDepth, previous);
    mode_ = layout::LayoutPreviewMode::connected;
  }
  // Ghosts delivered by the rigid preview are kept; the carried ones only fill in when there are
  // none, as after a side move.
  if (ghosts_.empty()) carriedGhosts(c);
}

// Takes starts and relative tops from the displayed layout but durations from the base version.
// The source is drawn at the requested top and the others keep their distance to it: 40 lower in
// the layout means 40 lower under the pointer.
void TimelineDrag::carriedGhosts(const TimelineViewportDragCoordinates& c) {
  const layout::LayoutVersion& shown = displayVersion();
  const std::int64_t sourceTop = shown.placementOf(setup_.sourceBody->id())->top;
  for (const LayoutBodyId& id : setup_.plan.carriedBodies()) {
    const layout::LayoutSceneBodyRef body = base_.scene().body(id);
    const layout::LayoutSceneBodyRef moved = shown.scene().body(id);
    if (body == nullptr || moved == nullptr) throw timeline::StateFailure("body is not present in this layout version");
    const std::int64_t end =
        checked::add_or_throw(moved->start(), body->end() - body->start(), LayoutOverflow{"ghost end"});
    const std::int64_t top = c.requestedTop + (shown.placementOf(id)->top - sourceTop);
    putGhost(layout::LayoutGhost{id, body->copyWith(moved->start(), end), top});
  }
}

// Detaches a single primary clip into a connection on the side the pointer is on. Items bound to
// Primary get a message and ghosts but no edit, so mode_ stays invalid.
void TimelineDrag::planPrimaryOutside(const TimelineViewportDragCoordinates& c, bool above,
                                      const layout::LayoutConnectionEditPreview* previous) {
  (void)targetPreview_.invalid();
  if (primaryOnly()) {
    message_ = orderedRoots_.size() > 1 ? kPrimaryGroups : isPrimaryGap() ? kPrimaryGaps : kPrimaryCarriers;
    primaryGhosts(c);
    return;
  }
  // Like the element id, the connection id is created once per drag and reused by every later
  // preview.
  if (!newConnectionId_) newConnectionId_ = setup_.createConnectionId();
  layout::TimelineLayoutEngine& engine = *setup_.engine;
  prepared_ = layout::kLayoutPrimaryDetachEdit.preview(
      *newConnectionId_, [this] { return newElementId(); }, engine, engine.kernel(),
      setup_.components.sceneProjection(), c.requestedTop, above ? ConnectionSide::above : ConnectionSide::below,
      *setup_.movementReference, c.targetStart, previous);
  mode_ = layout::LayoutPreviewMode::connected;
  // displayVersion() already refers to the edit assigned above, so the ghost has the body's shape
  // after detaching. If the layout has no such body, no ghost is drawn.
  const layout::LayoutSceneBodyRef body = displayVersion().scene().body(sourceId());
  if (body != nullptr) putGhost(layout::LayoutGhost{sourceId(), body.value(), c.requestedTop});
}

void TimelineDrag::planInsideBand(const TimelineViewportDragCoordinates& c, std::int64_t pointerTick,
                                  const layout::LayoutConnectionEditPreview* previous) {
  (void)targetPreview_.invalid();
  // Primary is serial, so connected roots that start together on different sides have no defined
  // sequence there. The throw is caught in plan() and shown as a rejection.
  if (!setup_.movementReference && hasAmbiguousPrimaryOrder()) {
    throw layout::LayoutStructuralError("same-time roots on different sides require an explicit serial order");
  }
  layout::TimelineLayoutEngine& engine = *setup_.engine;
  const auto& projection = setup_.components.sceneProjection();
  const layout::LayoutPrimaryDropTarget target =
      layout::kTimelineLayoutTargetResolver.resolveOpenedPrimaryDropTarget(pointerTick, projection);
  std::optional<std::vector<ElementHandle>> order;
  // Accompanying roots are inserted together with the primaries, and only then is the merged order
  // needed; otherwise the order stays empty.
  if (hasAccompanyingRoots()) order = handlesOf(primaryInsertionRoots());
  prepared_ = layout::LayoutPrimaryDropEdit(handlesOf(orderedRoots_), target, handlesOf(setup_.plan.connectedRoots()),
                                            setup_.movementReference, order)
                  .preview(engine, engine.kernel(), projection, previous);
  // Without an edit the mode stays invalid, but a primary move keeps its ghosts under the pointer.
  // A connected selection shows none in that case.
  if (prepared_) {
    mode_ = layout::LayoutPreviewMode::primaryInsert;
    primaryGhosts(c);
  } else if (setup_.movementReference) {
    primaryGhosts(c);
  }
}

// Top of an item before the move. Moved primary roots get theirs from the viewport geometry, all
// others from their placement in the base version.
std::int64_t TimelineDrag::oldTop(const LayoutBodyId& id) const {
  if (setup_.movementReference && contains(orderedRoots_, id)) {
    const ElementHandle element = id.source();
    return setup_.geometry.primaryClipTopFor(&element);
  }
  return base_.placementOf(id)->top;
}

// Reuses the base body with new times where possible. A primary item without a scene body, or a
// connected root about to be inserted on Primary, gets a newly built body with the height of a
// primary clip.
layout::LayoutBody TimelineDrag::ghostBody(const LayoutBodyId& id, std::int64_t start, std::int64_t end,
                                           bool insertMode) const {
  const layout::LayoutSceneBodyRef scene = base_.scene().body(id);
  if (scene != nullptr && !(insertMode && contains(setup_.plan.connectedRoots(), id)))
    return scene->copyWith(start, end);
  const ElementHandle element = id.source();
  // A body cannot be built without a partition, so the first one of the first stack policy is
  // used. This needs at least one stack with at least one domain.
  const auto& stack = *base_.policy().stacks().begin();
  const layout::LayoutPartition partition{stack.key, stack.value.domainOrder().front()};
  const auto& media = setup_.components.sceneProjection().media();
  const bool audio = media && media->forElement(element).isAudioOnly();
  return layout::LayoutBody(id, start, end, setup_.geometry.headerHeightFor(&element) + 76, partition,
                            audio ? layout::LayoutPlacementClass::audioOnly : layout::LayoutPlacementClass::visualLike);
}

// Draws every carried body around the pointer. originalGeometry reads times from the base version
// instead of the prepared edit; connectedGroup trusts the layout's times and keeps the group's
// original vertical spacing.
void TimelineDrag::primaryGhosts(const TimelineViewportDragCoordinates& c, bool connectedGroup, bool originalGeometry) {
  const layout::LayoutVersion& version = originalGeometry ? base_ : displayVersion();
  const timeline::TimelineQuery& query = version.kernel()->sharedQuery();
  const bool insertMode =
      !originalGeometry && hasAccompanyingRoots() && mode_ == layout::LayoutPreviewMode::primaryInsert;
  const auto rootOf = [this](const LayoutBodyId& id) {
    const auto it = setup_.plan.rootOf().find(id);
    return it == setup_.plan.rootOf().end() ? id : it->second;
  };
  const LayoutBodyId source = sourceId();
  // How far the source lies below its own root; 0 when it is the root. Subtracting it from the
  // requested top gives the height at which the root is drawn.
  const std::int64_t grab = oldTop(source) - oldTop(rootOf(source));
  // One shift for all bodies keeps their distances in time: a source at 1000 with a target start
  // of 1500 moves each of them by 500.
  const std::int64_t shift = connectedGroup ? 0
                                            : checked::sub_or_throw(c.targetStart, query.absoluteStart(source.source()),
                                                                    LayoutOverflow{"pointer ghost shift"});
  for (const LayoutBodyId& id : setup_.plan.carriedBodies()) {
    const std::int64_t start =
        checked::add_or_throw(query.absoluteStart(id.source()), shift, LayoutOverflow{"pointer ghost start"});
    const std::int64_t end =
        checked::add_or_throw(start, query.element(id.source()).duration(), LayoutOverflow{"pointer ghost end"});
    std::int64_t top = 0;
    if (connectedGroup) {
      top = c.requestedTop + oldTop(id) - oldTop(source);
    } else {
      // On insertion, and for connected selections, each body is placed relative to its own root,
      // so all roots line up at one height. Otherwise the source's root is the common reference
      // and the original vertical offsets remain.
      const LayoutBodyId m = insertMode || !setup_.movementReference ? rootOf(id) : rootOf(source);
      top = c.requestedTop - grab + oldTop(id) - oldTop(m);
    }
    putGhost(layout::LayoutGhost{id, ghostBody(id, start, end, insertMode), top});
  }
}

}  // namespace velmor::timeline_ui::detail
