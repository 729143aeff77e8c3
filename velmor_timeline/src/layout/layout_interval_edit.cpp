/*
 * Previews edits that change when timeline clips start or end, without touching the published
 * version. The edit runs on a fork of the kernel's current version, the scene is staged from the
 * change, and each body whose geometry changed becomes a ghost that asks for the top it has in the
 * published layout. A resolver must then find a connected placement for those ghosts, or the
 * preview fails. The trim entry points work out durations and go through applyTrim, which chooses
 * the kernel operation. The trim and the preview share one set of element keys: the trim records
 * the gaps it inserts, and the preview lets only those bodies appear.
 */
#include <velmor_timeline/layout/layout_interval_edit.hpp>

#include <algorithm>
#include <unordered_set>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connection_order_edit.hpp>
#include <velmor_timeline/layout/layout_connection_selection.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {

std::string toString(LayoutTrimEdge edge) {
  return edge == LayoutTrimEdge::leading ? "LayoutTrimEdge.leading" : "LayoutTrimEdge.trailing";
}

namespace {

RationalTime intervalTicks(std::int64_t t) { return RationalTime::timelineTicks(t); }

// The published layout, checked against projection and the kernel's current version.
LayoutVersion requirePublished(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                               const TimelineLayoutSceneProjection& projection, const char* message) {
  std::optional<LayoutVersion> layout = engine.current();
  if (!detail::isPublishedProjection(engine, layout, projection) || kernel.current() != projection.version()) {
    throw StateFailure(message);
  }
  return *layout;
}

// One connection that leaves the trimmed clip, with the element that receives it.
struct Handoff {
  std::optional<ElementHandle> anchor;  // absent: the tail gap
  // The receiver's start after the trim has rippled, not its present one. Without an anchor it
  // stays 0 and the plan's gapStart is used instead.
  std::int64_t anchorStart = 0;
  ConnectionRecord connection;
  // The storyline time the connection has to keep: the clip's start plus the old anchor time.
  std::int64_t point = 0;
};

// Where the connections anchored past a trailing trim's new end go so they keep their time.
struct TrailingTrimHandoffPlan {
  StorylineHandle storyline = StorylineHandle(0, 1);
  std::int64_t memberCount = 0;
  // The storyline's span once the trim is done.
  std::int64_t span = 0;
  // How far the storyline must reach after the trim. It exceeds span only when a connection
  // without a receiver, or its connected clip, ends later.
  std::int64_t tailEnd = 0;
  std::int64_t gapStart = 0;
  // Set when the last member is already a gap that can be resized; otherwise a needed gap is
  // inserted at the end.
  std::optional<ElementHandle> tailGap;
  std::vector<Handoff> handoffs;

  // Returns none where a plain ripple trim is enough. Example: a clip at 100 lasting 50 is trimmed
  // to 20, so delta is -30. A connection at anchor time 40 sits at point 140. The next member, 150
  // to 200, will lie at 120 to 170 and so receives it.
  static std::optional<TrailingTrimHandoffPlan> build(const TimelineQuery& query, ElementHandle element,
                                                      std::int64_t duration) {
    if (!query.ownerOf(element) || query.connectionForTarget(element)) return std::nullopt;
    const LocalContext local = query.localContext(element);
    if (query.storylineTimeDomain(local.storyline) != TimeDomain::serial) return std::nullopt;
    std::vector<ConnectionRecord> handed;
    for (const ConnectionRecord& c : query.connectionsInElementSubtrees(std::span(&element, 1))) {
      // The query covers whole subtrees, so connections anchored on other elements are filtered
      // out here. One exactly at the new end stays on the clip, because the comparison is strict.
      if (c.anchor() == element && c.anchorTime() > duration) handed.push_back(c);
    }
    if (handed.empty()) return std::nullopt;
    TrailingTrimHandoffPlan plan;
    plan.storyline = local.storyline;
    plan.memberCount = query.storylineLength(local.storyline);
    std::int64_t index = 0;
    try {
      const StorylinePosition position = query.positionOf(element);
      if (position.storyline != local.storyline) throw LayoutStructuralError("trim anchor is not a serial member");
      index = position.index;
    } catch (const StateFailure&) {
      throw LayoutStructuralError("trim anchor is not a serial member");
    }
    // Negative when the clip gets shorter. The same delta moves the storyline's end and the start
    // of each later member.
    const std::int64_t delta = duration - query.element(element).duration();
    plan.span = checked::add_or_throw(query.storylineSpan(local.storyline), delta, LayoutOverflow{"trim span"});
    struct Successor {
      ElementHandle element;
      std::int64_t end;
      std::int64_t start;
    };
    std::vector<Successor> successors;
    // Only members after the clip can receive a connection, and they are compared at the places
    // they will have after the ripple.
    for (std::int64_t i = index + 1; i < plan.memberCount; ++i) {
      const ElementHandle member = query.elementAt(local.storyline, i);
      const std::int64_t start =
          checked::add_or_throw(query.localContext(member).start, delta, LayoutOverflow{"successor start"});
      successors.push_back(
          {member, checked::add_or_throw(start, query.element(member).duration(), LayoutOverflow{"successor end"}),
           start});
    }
    plan.tailEnd = plan.span;
    for (const ConnectionRecord& c : handed) {
      const std::int64_t point =
          checked::add_or_throw(local.start, c.anchorTime(), LayoutOverflow{"retained connection point"});
      const Successor* receiver = nullptr;
      for (const Successor& s : successors) {
        // Both ends count and the loop doesn't stop at a match, so the last one wins: with members
        // 120 to 170 and 170 to 190, point 170 goes to the second, at offset 0.
        if (s.start <= point && point <= s.end) receiver = &s;
      }
      if (receiver != nullptr) {
        plan.handoffs.push_back({receiver->element, receiver->start, c, point});
        continue;
      }
      // In the storyline's own time: inside a container its local and absolute times differ.
      const std::int64_t connectedEnd =
          checked::add_or_throw(query.localContext(c.target()).start, query.element(c.target()).duration(),
                                LayoutOverflow{"retained connected end"});
      // The tail has to cover both the attachment point and the end of the clip connected there.
      plan.tailEnd = std::max({plan.tailEnd, point, connectedEnd});
      plan.handoffs.push_back({std::nullopt, 0, c, point});
    }
    const ElementHandle last = query.elementAt(local.storyline, plan.memberCount - 1);
    if (plan.span < plan.tailEnd && query.element(last).structure() == ElementStructure::gap) {
      plan.tailGap = last;
      // A gap that is resized begins at its own shifted start, while an inserted one begins at the
      // shortened span. Both gap lengths are measured from this value.
      plan.gapStart = checked::add_or_throw(query.localContext(last).start, delta, LayoutOverflow{"tail gap start"});
    } else {
      plan.gapStart = plan.span;
    }
    return plan;
  }
};

ElementDto gapDto(const ElementId& id, std::int64_t length) {
  return ElementDto(id, ElementStructure::gap, TimeRange(intervalTicks(0), intervalTicks(length)),
                    intervalTicks(length));
}

// The order matters: the tail gap is made ready, the connections move to their receivers, the clip
// shrinks, and only then are the final offsets set, since they are measured from the starts the
// ripple produces.
void trimTrailingWithHandoff(TimelineTransaction& t, const TimelineQuery& query, ElementHandle element,
                             std::int64_t duration, const LayoutNewElementId& newGapId,
                             const detail::GeneratedElements& generated) {
  const auto plan = TrailingTrimHandoffPlan::build(query, element, duration);
  if (!plan) {
    t.rippleTrim(element, intervalTicks(duration));
    return;
  }
  std::optional<ElementHandle> tailGap;
  if (plan->span < plan->tailEnd) {
    if (plan->tailGap) {
      tailGap = plan->tailGap;
      // Measured from the gap's start after the trim: a gap that will start at 170 with a tail end
      // of 230 gets 60.
      t.setDuration(*tailGap, intervalTicks(plan->tailEnd - plan->gapStart));
    } else {
      // The old member count is the index just past the last member, so the gap is appended.
      tailGap = t.insertPayload(gapDto(newGapId(), plan->tailEnd - plan->span), plan->memberCount, plan->storyline);
      // Recorded so that the appearing-top callback accepts this gap; without the key the preview
      // would reject it as an unexpected new body.
      generated->insert(tailGap->packedKey());
    }
  }
  // The dereference relies on a connection without a receiver having pushed tailEnd past span, so
  // that the block above has set tailGap.
  const auto receiverOf = [&](const Handoff& h) { return h.anchor ? *h.anchor : *tailGap; };
  // Anchored on the receivers first, so every connection stays valid while the clip shrinks.
  for (const Handoff& h : plan->handoffs) t.reanchor(receiverOf(h), intervalTicks(0), h.connection.id(), true);
  t.rippleTrim(element, intervalTicks(duration));
  for (const Handoff& h : plan->handoffs) {
    const std::int64_t receiverStart = h.anchor ? h.anchorStart : plan->gapStart;
    // The offset that restores the old time: point 140 on a receiver now starting at 120 gives 20.
    // The time on the connected clip's side is passed through unchanged.
    t.setConnectionPlacement(receiverOf(h), intervalTicks(h.point - receiverStart), h.connection.id(),
                             intervalTicks(h.connection.targetTime()));
  }
}

// Gaps a trim created appear at the fallback's top; nothing else may appear.
LayoutAppearingTop generatedGapTop(detail::GeneratedElements generated, std::function<std::int64_t()> fallback) {
  // The set is still empty when this callback is made. It is shared rather than copied, so the
  // keys added while the edit runs on the fork are seen once the preview asks for a top.
  return [generated = std::move(generated), fallback = std::move(fallback)](const LayoutBody& body) {
    if (!generated->contains(body.id().source().packedKey())) {
      throw LayoutPolicyViolation("new visible occurrences require an explicit requested top", {body.id()});
    }
    return fallback();
  };
}

// The lookup is put off until a gap really appears. The closure holds its own layout version, and
// the element must have a placement in it.
std::function<std::int64_t()> publishedTopOf(LayoutVersion layout, ElementHandle element) {
  return [layout = std::move(layout), element] { return layout.placementOf(LayoutBodyId::element(element))->top; };
}

}  // namespace

// Any failed check throws before a preview is prepared. appearingTop may be empty, in which case a
// body that is new to the scene is an error.
LayoutConnectionEditPreview LayoutIntervalEdit::preview(const LayoutTransactionEdit& edit, TimelineLayoutEngine& engine,
                                                        TimelineKernel& kernel,
                                                        const TimelineLayoutSceneProjection& projection,
                                                        const LayoutAppearingTop& appearingTop) const {
  const LayoutVersion layout =
      requirePublished(engine, kernel, projection, "interval edit requires the exact published projection");
  const TimelineVersionRef base = projection.version();
  const TimelineVersionRef version = detail::runForkedEdit(kernel, base, edit);
  const TimelineChangeSet changes = version->changeSet();
  // An edit that changes connection order is refused here, since this path hands the resolver only
  // geometry and tops.
  if (changes.changedConnectionOrders().begin() != changes.changedConnectionOrders().end()) {
    throw LayoutStructuralError("interval edits must leave semantic order to the joint resolver");
  }
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, base, version);
  const TimelineLayoutSceneProjection staged = kTimelineLayoutSceneBuilder.updateProjection(projection, update);
  const TimelineLayoutComponentsRef components = engine.currentComponents();
  std::optional<TimelineLayoutComponents> stagedComponents;
  if (components) stagedComponents = components->advance(staged, update);
  // Where the engine holds solved components they are advanced by the same update and their scene
  // is used; otherwise the staged projection's own scene serves.
  const LayoutScene& scene = stagedComponents ? stagedComponents->solvedScene() : staged.scene();

  std::vector<LayoutGhost> ghosts;
  for (const LayoutBodyId& id : scene.changedBodies()) {
    const LayoutSceneBodyRef after = scene.body(id);
    // A body that the edit removed needs no placement, so it gets no ghost.
    if (after == nullptr) continue;
    const LayoutSceneBodyRef before = layout.scene().body(id);
    if (before == nullptr) {
      if (!appearingTop) {
        throw LayoutPolicyViolation("new visible occurrences require an explicit requested top", {id});
      }
      ghosts.push_back({id, after.value(), appearingTop(after.value())});
      continue;
    }
    if (before->partition().key != after->partition().key) {
      throw LayoutPolicyViolation("interval edit changes partition; a migration plan is required", {id});
    }
    // A body can be listed as changed and still keep its times, height and class; it then needs no
    // ghost.
    if (before->start() == after->start() && before->end() == after->end() && before->height() == after->height() &&
        before->placementClass() == after->placementClass()) {
      continue;
    }
    const LayoutLocalPlacementRef placement = layout.localPlacement(id);
    if (placement == nullptr) throw StateFailure("body is not present in this layout version");
    // The requested top is the one the body has now, so the edit asks for a change in time without
    // a vertical move.
    ghosts.push_back({id, after.value(), layout.projectPlacement(placement)->top});
  }
  const LayoutResolvedGroupTarget target = kTimelineLayoutTargetResolver.resolveConnectedGroup(
      layout, components, layout, ghosts, layout.policy(),
      {.stagedComponents = stagedComponents, .stagedProjection = staged});
  // Any other mode counts as blocked, and the error names each ghost, not just the one in the way.
  if (target.mode != LayoutPreviewMode::connected) {
    std::vector<LayoutBodyId> ids;
    for (const LayoutGhost& g : ghosts) ids.push_back(g.id);
    throw LayoutPolicyViolation("interval edit target is blocked by placement policy", std::move(ids));
  }
  return detail::prepareResolvedSemanticEdit(staged, engine, kernel, projection, target);
}

std::optional<LayoutConnectionEditPreview> LayoutIntervalEdit::previewTrim(
    const LayoutNewElementId& newGapId, std::int64_t duration, LayoutTrimEdge edge, ElementHandle element,
    TimelineLayoutEngine& engine, TimelineKernel& kernel, const TimelineLayoutSceneProjection& projection) const {
  const LayoutVersion layout =
      requirePublished(engine, kernel, projection, "trim requires the exact published projection");
  if (duration < 1) {
    throw TimelineModelException(TimelineModelErrorCode::invalidDuration, "trim must retain a positive duration");
  }
  const TimelineVersionRef base = projection.version();
  const TimelineQuery& query = base->sharedQuery();
  const bool leading = edge == LayoutTrimEdge::leading;
  const std::int64_t constrained = query.constrainMediaTrimDuration(element, duration, leading);
  // The media limits can bring the request back to the present duration. None then means there is
  // nothing to preview, which is not an error.
  if (constrained == query.element(element).duration()) return std::nullopt;
  auto generated = std::make_shared<std::unordered_set<std::int64_t>>();
  return preview(
      [=](TimelineTransaction& t) {
        // The closure captures by value and reads the query through base, so the version it
        // depends on stays held while the edit runs.
        detail::applyTrim(t, base->sharedQuery(), element, constrained, leading, newGapId, generated);
      },
      engine, kernel, projection, generatedGapTop(generated, publishedTopOf(layout, element)));
}

// Turns the tick into a duration for each selected clip it cuts. For a clip at 100 lasting 50 and
// tick 120, the offset is 20: a leading trim keeps the last 30, a trailing one the first 20.
LayoutConnectionEditPreview LayoutIntervalEdit::previewTrimAtTime(const LayoutNewElementId& newGapId,
                                                                  LayoutTrimEdge edge,
                                                                  std::span<const ElementHandle> selection,
                                                                  TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                                  const TimelineLayoutSceneProjection& projection,
                                                                  StorylineHandle storyline, std::int64_t tick) const {
  const TimelineVersionRef base = projection.version();
  const TimelineQuery& query = base->sharedQuery();
  const std::vector<LayoutSelectedRange> ranges = detail::selectedOwnershipRanges(selection, query, storyline);
  const bool leading = edge == LayoutTrimEdge::leading;
  std::vector<std::pair<std::int64_t, ElementHandle>> trims;
  // The ranges ascend by start, so walking them backwards puts the latest clip first; the edit
  // applies the trims in that order.
  for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
    const std::int64_t d = query.element(range->element).duration();
    const std::int64_t diff =
        checked::sub_or_throw(tick, query.localContext(range->element).start, LayoutOverflow{"trim playhead offset"});
    // A tick on either edge is skipped: it would leave the clip whole or with no duration.
    if (diff <= 0 || diff >= d) continue;
    trims.emplace_back(leading ? d - diff : diff, range->element);
  }
  if (trims.empty()) throw LayoutStructuralError("playhead is not inside a selected clip");
  auto generated = std::make_shared<std::unordered_set<std::int64_t>>();
  const std::optional<LayoutVersion> layout = engine.current();
  // Zero only stands in when the engine has no current layout. The check that the projection is
  // published comes later, inside preview, before any top is requested.
  std::function<std::int64_t()> fallback = [] { return std::int64_t{0}; };
  if (layout) fallback = publishedTopOf(*layout, trims.front().second);
  return preview(
      [=](TimelineTransaction& t) {
        for (const auto& [duration, element] : trims) {
          detail::applyTrim(t, base->sharedQuery(), element, duration, leading, newGapId, generated);
        }
      },
      engine, kernel, projection, generatedGapTop(generated, fallback));
}

namespace detail {

// Chooses the operation: a leading trim depends on whether the clip is a connection's target, a
// trailing one on whether it is a container. Starts and durations are read from the query passed
// in, not from the transaction. A StateFailure from any step is reported as an invalid duration.
void applyTrim(TimelineTransaction& t, const TimelineQuery& query, ElementHandle element, std::int64_t duration,
               bool leading, const LayoutNewElementId& newGapId, const GeneratedElements& generated) {
  try {
    const RationalTime time = intervalTicks(duration);
    const auto connection = query.connectionForTarget(element);
    if (leading && !connection) {
      t.rippleTrimStart(element, time);
      return;
    }
    if (leading) {
      const std::int64_t d = query.element(element).duration();
      // d - duration is the part cut from the front. With 50 trimmed to 30 that is 20: an
      // attachment at 10 is lost, while one at exactly 20 is the new first tick and survives.
      if (connection->targetTime() < d - duration) {
        // The attachment point lies in the part cut away: anchor where the new start falls.
        const LocalContext local = query.localContext(element);
        const std::int64_t newStart =
            checked::add_or_throw(local.start, d - duration, LayoutOverflow{"trim target start"});
        const std::int64_t anchorEnd =
            checked::add_or_throw(query.localContext(connection->anchor()).start,
                                  query.element(connection->anchor()).duration(), LayoutOverflow{"trim anchor end"});
        // The present anchor is kept if it still reaches the new start, even if it ends exactly
        // there.
        if (anchorEnd < newStart) {
          const std::int64_t end = checked::add_or_throw(local.start, d, LayoutOverflow{"trim target end"});
          // Looks for a new anchor between the new start and the clip's unchanged end. If there is
          // none, the connection keeps its anchor and the trim goes ahead.
          if (const auto found = query.storylineAnchorPoint(local.storyline, newStart, end, newStart)) {
            t.reanchor(found->anchor, intervalTicks(found->anchorTime), connection->id());
          }
        }
      }
      // Runs after any reanchoring, so the trim already sees the connection on its new anchor.
      t.trimConnectedStart(element, time);
      return;
    }
    if (query.element(element).containerStoryline()) {
      t.trimContainerView(element, time);
      return;
    }
    trimTrailingWithHandoff(t, query, element, duration, newGapId, generated);
  } catch (const StateFailure& e) {
    throw TimelineModelException(TimelineModelErrorCode::invalidDuration, e.message());
  }
}

// Returns the selected elements of one serial storyline in ascending start order, which
// previewTrimAtTime relies on. One bad element fails the whole selection instead of being skipped.
std::vector<LayoutSelectedRange> selectedOwnershipRanges(std::span<const ElementHandle> selection,
                                                         const TimelineQuery& query, StorylineHandle storyline) {
  if (!query.containsStoryline(storyline) || query.storylineTimeDomain(storyline) != TimeDomain::serial) {
    throw LayoutStructuralError("selection edit requires a serial definition");
  }
  std::vector<LayoutSelectedRange> ranges;
  std::unordered_set<std::int64_t> seen;
  for (const ElementHandle element : selection) {
    // An element selected twice is kept once, without an error.
    if (!seen.insert(element.packedKey()).second) continue;
    const auto stale = [] { return LayoutStructuralError("selection contains a stale or foreign element"); };
    std::optional<RopeInterval> interval;
    try {
      interval = query.ownershipIntervalIfAttached(element);
    } catch (const TimelineFailure&) {
      // A failed lookup gets the same error as a detached element or one from another storyline,
      // so callers handle a single case.
      throw stale();
    }
    if (!interval || query.localContext(element).storyline != storyline) throw stale();
    ranges.push_back({element, interval->end, interval->start});
  }
  if (ranges.empty()) throw LayoutStructuralError("empty element selection");
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return ranges;
}

}  // namespace detail
}  // namespace velmor::timeline::layout
