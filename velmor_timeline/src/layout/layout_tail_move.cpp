/*
 * Previews dragging connected elements past the end of a serial storyline by giving them a gap at
 * the tail to hang from. Planning comes before editing: the gap's id, bounds and clamped start are
 * worked out first, then one forked transaction creates or resizes the gap, anchors the selected
 * roots anew and, if needed, changes the side of what they carry. The plan is stored on the
 * resulting preview and read back by the next one, so the gap keeps its id and start while a drag
 * goes on. An absent result means that this kind of move does not apply.
 */
#include <velmor_timeline/layout/layout_tail_move.hpp>

#include <algorithm>
#include <set>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::layout {

namespace {

RationalTime tailTicks(std::int64_t t) { return TimelineClock::fromTicks(t); }

// start already includes the drag's time delta but not the clamp shift, which anchorTailRoots
// adds. A root dragged to 130 with a shift of -30 is held here as 130 and placed at 100.
struct ShiftedRoot {
  ElementHandle element;
  std::int64_t start;
  std::int64_t duration;
};

// Anchors each shifted root on the tail gap when it starts inside it, else back on the storyline.
void anchorTailRoots(TimelineTransaction& t, const TimelineQuery& query, StorylineHandle storyline,
                     const LayoutTailGapProgress& progress, ElementHandle gap, const std::vector<ShiftedRoot>& roots,
                     std::int64_t shift) {
  for (const ShiftedRoot& root : roots) {
    const std::int64_t o = checked::add_or_throw(root.start, shift, LayoutOverflow{"tail root start"});
    const ConnectionId id = query.connectionForTarget(root.element)->id();
    // A root starting exactly at gapStart belongs to the gap, at offset 0. With gapStart 100, a
    // shifted start of 115 gives offset 15 on the gap.
    if (o >= progress.gapStart) {
      const std::int64_t at = checked::sub_or_throw(o, progress.gapStart, LayoutOverflow{"tail anchor"});
      t.setConnectionPlacement(gap, tailTicks(at), id, tailTicks(0));
      continue;
    }
    const std::int64_t end = checked::add_or_throw(o, root.duration, LayoutOverflow{"tail root end"});
    // The root starts left of the gap, so the storyline is asked for an anchor that suits its
    // span. The tick found may differ from the root's start, and the difference becomes the target
    // offset: tick 95 for a start of 90 gives 5.
    const auto point = query.storylineAnchorPoint(storyline, o, end, o);
    if (!point) throw LayoutStructuralError("no legal tail return anchor");
    t.setConnectionPlacement(point->anchor, tailTicks(point->anchorTime), id,
                             tailTicks(checked::sub_or_throw(point->tick, o, LayoutOverflow{"tail return target"})));
  }
}

// Moves every connection the selection carries to the destination side, group by group.
void moveCarriedToSide(TimelineTransaction& t, const TimelineQuery& query, const LayoutConnectionSelection& selection,
                       ConnectionSide destination) {
  std::unordered_map<std::int64_t, ElementHandle> carriedBy;
  std::unordered_set<std::int64_t> all;
  detail::populateConnectedMovementClosure(
      [&](const std::vector<ElementHandle>& elements) {
        std::vector<ConnectionId> ids;
        for (const ElementHandle e : elements) {
          // The closure can hand over elements that are dead or that no connection targets. They
          // have no order to change, and a group left without ids causes no move.
          if (!query.isLive(e)) continue;
          if (const auto connection = query.connectionForTarget(e)) ids.push_back(connection->id());
        }
        if (!ids.empty()) t.moveSparseConnectionOrder({std::nullopt, std::nullopt, 1}, ids, destination);
      },
      query, carriedBy, selection, all);
}

}  // namespace

namespace detail {

// Works out the tail gap without editing anything. Take a tail at 100 and a duration of 20: a
// first start of 130 is clamped to 100, and since that equals the end, the gap becomes 100 to 120.
// A next start of 135 adds 5, giving 105 inside the same gap. A jump to 160 would give 130, is
// clamped to 120, and the gap grows to 140.
std::optional<LayoutTailGapProgress> planTailGap(const LayoutVersion& layout, const LayoutNewGapId& newGapId,
                                                 std::int64_t duration, const LayoutConnectionEditPreview* previousEdit,
                                                 const TimelineQuery& query, std::int64_t start,
                                                 StorylineHandle storyline, std::optional<std::int64_t> initialTail) {
  std::optional<LayoutTailGapProgress> previous;
  if (previousEdit != nullptr) {
    (void)previousEdit->interactionLayoutFor(layout);
    previous = previousEdit->tailGap();
  }
  std::int64_t end = previous ? previous->gapEnd : initialTail ? *initialTail : query.storylineSpan(storyline);
  // A first preview whose start is still left of the tail needs no gap. Once a plan exists the
  // test is skipped, so dragging back to the left keeps the gap in the preview.
  if (!previous && start < end) return std::nullopt;
  std::int64_t desired = start;
  if (previous) {
    // The pointer's change since the last preview is added to the clamped start, not to the raw
    // pointer. A drag that overshot the tail therefore responds as soon as it turns back.
    desired = checked::add_or_throw(
        previous->desiredStart, checked::sub_or_throw(start, previous->pointer, LayoutOverflow{"tail pointer delta"}),
        LayoutOverflow{"tail desired start"});
  }
  desired = std::min(desired, end);
  const std::int64_t count = query.storylineLength(storyline);
  std::optional<ElementHandle> lastGap;
  if (count > 0) {
    const ElementHandle last = query.elementAt(storyline, count - 1);
    if (query.element(last).structure() == ElementStructure::gap) lastGap = last;
  }
  // This must be read before end grows below: with no earlier plan and no trailing gap, the new
  // gap starts at the old tail. A trailing gap that already exists is extended from its own start.
  const std::int64_t gapStart = previous ? previous->gapStart : lastGap ? query.positionOf(*lastGap).position : end;
  if (end == desired) end = checked::add_or_throw(end, duration, LayoutOverflow{"tail gap end"});
  // newGapId is called only when neither an earlier plan nor a trailing gap supplies an id, so
  // successive previews of one drag share one id.
  const ElementId tailId = previous ? previous->tailId : lastGap ? query.element(*lastGap).id() : newGapId();
  return LayoutTailGapProgress{tailId, gapStart, end, start, desired};
}

// Brings the planned gap into the transaction and returns its handle for anchoring. The lookup
// reads the given query, not the transaction, so a gap that exists only in an earlier preview is
// not found there and is appended again under the same id.
ElementHandle applyTailGap(TimelineTransaction& transaction, TimelineKernel& kernel, const TimelineQuery& query,
                           StorylineHandle storyline, const LayoutTailGapProgress& progress) {
  const std::int64_t span = checked::sub_or_throw(progress.gapEnd, progress.gapStart, LayoutOverflow{"tail gap span"});
  const std::optional<ElementHandle> existing = query.elementById(progress.tailId);
  if (!existing) {
    return appendConnectionTailGap(span, progress.tailId, query.storylineLength(storyline), kernel, storyline,
                                   transaction);
  }
  const auto owner = query.ownerOf(*existing);
  // Only the last element of this storyline may be stretched, as the plan's end lies at the tail.
  // The conditions are ordered so that owner is known to hold a storyline before std::get reads
  // it.
  const bool terminal = query.element(*existing).structure() == ElementStructure::gap && owner &&
                        std::holds_alternative<StorylineHandle>(*owner) &&
                        std::get<StorylineHandle>(*owner) == storyline &&
                        query.positionOf(*existing).index == query.storylineLength(storyline) - 1;
  if (!terminal) throw LayoutStructuralError("tail ID must identify the terminal gap");
  transaction.setDuration(*existing, tailTicks(span));
  return *existing;
}

// The insert position is the caller's index; applyTailGap passes the storyline length, which puts
// the gap behind the last element.
ElementHandle appendConnectionTailGap(std::int64_t duration, const ElementId& id, std::int64_t index,
                                      TimelineKernel& /*kernel*/, StorylineHandle storyline,
                                      TimelineTransaction& transaction) {
  return transaction.insertPayload(
      ElementDto(id, ElementStructure::gap, TimeRange(tailTicks(0), tailTicks(duration)), tailTicks(duration)), index,
      storyline);
}

}  // namespace detail

std::optional<LayoutConnectionEditPreview> LayoutTailConnectionMove::previewIfNeeded(
    const LayoutNewGapId& newGapId, ConnectionSide side, TimelineLayoutEngine& engine, TimelineKernel& kernel,
    ConnectionSide sourceSide, const LayoutConnectionEditPreview* previousEdit,
    const LayoutConnectionSelection& selection, std::int64_t timeDelta, std::int64_t depthDelta) const {
  const TimelineLayoutSceneProjection& projection = selection.projection();
  const std::optional<LayoutVersion> layout = engine.current();
  // The layout, projection and kernel must all describe the same state, because ticks and tops
  // read from them are combined below.
  if (!detail::isPublishedProjection(engine, layout, projection) || kernel.current() != projection.version()) {
    throw StateFailure("tail move requires the exact published projection");
  }
  const TimelineVersionRef base = projection.version();
  const TimelineQuery& query = base->sharedQuery();
  const StorylineHandle storyline = projection.definition();
  if (!query.containsStoryline(storyline) || query.storylineTimeDomain(storyline) != TimeDomain::serial) {
    return std::nullopt;
  }

  std::vector<ShiftedRoot> roots;
  std::optional<std::int64_t> groupStart;
  std::optional<std::int64_t> groupEnd;
  for (const LayoutBodyId& root : selection.roots()) {
    const LocalContext local = query.localContext(root.source());
    // One root outside this storyline ends the whole attempt; the group is not split.
    if (local.storyline != storyline) return std::nullopt;
    const std::int64_t duration = query.element(root.source()).duration();
    const std::int64_t start = checked::add_or_throw(local.start, timeDelta, LayoutOverflow{"tail move start"});
    const std::int64_t end = checked::add_or_throw(start, duration, LayoutOverflow{"tail move end"});
    roots.push_back({root.source(), start, duration});
    groupStart = std::max(groupStart.value_or(start), start);
    groupEnd = std::max(groupEnd.value_or(end), end);
  }
  // The loop sets both group bounds with its first root, so this test also guards the dereferences
  // that follow.
  if (roots.empty()) return std::nullopt;
  const std::optional<LayoutTailGapProgress> progress = detail::planTailGap(
      *layout, newGapId, checked::sub_or_throw(*groupEnd, *groupStart, LayoutOverflow{"tail group duration"}),
      previousEdit, query, *groupStart, storyline);
  if (!progress) return std::nullopt;
  // One shift is applied to all roots, so their distances from each other survive the clamp.
  const std::int64_t shift =
      checked::sub_or_throw(progress->desiredStart, *groupStart, LayoutOverflow{"tail clamp shift"});

  const std::vector<LayoutBodyId> carried = selection.visibleCarriedBodies();
  const LayoutScene& scene = projection.scene();
  const bool allAudio = std::all_of(carried.begin(), carried.end(), [&](const LayoutBodyId& id) {
    return scene.body(id)->placementClass() == LayoutPlacementClass::audioOnly;
  });
  ConnectionSide destination = side;
  bool audioOutsideOverlaps = false;
  // The target resolver rejects audio in an above stack, so an all-audio group aimed above goes
  // below instead, outside the bodies it overlaps.
  if (side == ConnectionSide::above && allAudio) {
    destination = ConnectionSide::below;
    audioOutsideOverlaps = true;
  }
  std::set<ConnectionSide> sides;
  for (const LayoutBodyId& id : carried) sides.insert(scene.body(id)->partition().key.side);
  // Carried bodies from both sides have no single order to bring along, so a change of side is
  // refused; staying on the source side is still allowed.
  if (sides.size() > 1 && sourceSide != destination) {
    throw LayoutStructuralError("mixed-side migration requires explicit destination order");
  }

  const TimelineVersionRef version = detail::runForkedEdit(kernel, base, [&](TimelineTransaction& t) {
    // The gap has to come first, since the roots are then anchored on the handle it returns.
    const ElementHandle gap = detail::applyTailGap(t, kernel, query, storyline, *progress);
    anchorTailRoots(t, query, storyline, *progress, gap, roots, shift);
    if (sourceSide != destination) moveCarriedToSide(t, query, selection, destination);
  });

  std::vector<std::pair<LayoutBodyId, std::int64_t>> tops;
  for (const LayoutBodyId& id : carried) {
    tops.emplace_back(
        id, checked::add_or_throw(layout->placementOf(id)->top, depthDelta, LayoutOverflow{"tail ghost top"}));
  }
  LayoutConnectionEditPreview result =
      detail::preparePrimaryMovement(engine, kernel, projection, tops, version, audioOutsideOverlaps, previousEdit);
  // The next preview passes this one as previousEdit, and planTailGap continues from the plan
  // stored here.
  result.setTailGap(progress);
  return result;
}

}  // namespace velmor::timeline::layout
