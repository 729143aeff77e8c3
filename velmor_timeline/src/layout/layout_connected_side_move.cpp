/*
 * Previews moving connected clips to a given side of their storyline, optionally with a shift in
 * time and depth. The movement closure of the selection supplies the connections to reorder; a
 * forked edit applies placements and the side change, and the result is staged as a projection
 * and, if present, as components. Changed bodies are then checked against the published layout and
 * turned into ghosts, whose tops carry the old distance from the boundary over to the new side.
 * The resolver must accept these ghosts as a connected group before the edit is prepared.
 */
#include <velmor_timeline/layout/layout_connected_side_move.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_update.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::layout {

namespace detail {

// Converts a top through the distance between the body's inner edge and the primary boundary, the
// one measure that means the same on both sides. With an above boundary of 100, top 60 and placed
// height 30, the inner edge is at 90 and the distance 10. A depth delta of 5 makes it 15, so a
// below boundary of 120 gives top 135. Going to an above boundary of 100 with height 30 gives
// bottom 85 and top 55.
std::int64_t sideMoveRequestedTop(const LayoutStackPolicy& from, const LayoutStackPolicy& to, std::int64_t top,
                                  std::int64_t placedHeight, std::int64_t height, std::int64_t depthDelta) {
  const std::int64_t innerDistance =
      from.isAbove()
          ? checked::sub_or_throw(from.primaryBoundary(),
                                  checked::add_or_throw(top, placedHeight, LayoutOverflow{"placement bottom"}),
                                  LayoutOverflow{"old above inner edge"})
          : checked::sub_or_throw(top, from.primaryBoundary(), LayoutOverflow{"old below inner edge"});
  const std::int64_t inner = checked::add_or_throw(innerDistance, depthDelta, LayoutOverflow{"side move inner depth"});
  if (!to.isAbove()) return checked::add_or_throw(to.primaryBoundary(), inner, LayoutOverflow{"new below top"});
  // Above the boundary the inner edge is the bottom, so the height has to be subtracted once more
  // to reach the top. This is the new height, whereas the old edge was found with the placed
  // height.
  const std::int64_t bottom = checked::sub_or_throw(to.primaryBoundary(), inner, LayoutOverflow{"new above bottom"});
  return checked::sub_or_throw(bottom, height, LayoutOverflow{"new above top"});
}

}  // namespace detail

namespace {

// The selection's movement closure: which root carries each element, and the connections to
// reorder group by group.
struct SideMoveClosure {
  // Packed element key to the root that carries it; later used to tie each ghost to its
  // interaction root.
  std::unordered_map<std::int64_t, ElementHandle> carriedBy;
  std::unordered_set<std::int64_t> carried;
  // One list per storyline group. A list stays empty when none of its elements has a live
  // connection.
  std::vector<std::vector<ConnectionId>> groups;
  std::vector<ElementHandle> carriedElements;
};

// Collects the closure in one walk; the visitor fills the lists while the walk itself fills the
// two keyed containers.
SideMoveClosure sideMoveClosure(const TimelineQuery& query, const LayoutConnectionSelection& selection) {
  SideMoveClosure closure;
  detail::populateConnectedMovementClosure(
      [&](const std::vector<ElementHandle>& elements) {
        std::vector<ConnectionId>& group = closure.groups.emplace_back();
        for (const ElementHandle e : elements) {
          closure.carriedElements.push_back(e);
          // An element that is not live still counts as carried, but it has no connection looked
          // up and so takes no part in the reordering.
          if (!query.isLive(e)) continue;
          if (const auto connection = query.connectionForTarget(e)) group.push_back(connection->id());
        }
      },
      query, closure.carriedBy, selection, closure.carried);
  return closure;
}

// Every storyline the carried clips hang off has them on one side only.
void requireOneSidePerStoryline(const TimelineQuery& query, const std::vector<ElementHandle>& carriedElements) {
  // Sides are gathered per storyline, so clips above one storyline and below another are not
  // mixed. Elements without an order location are ignored.
  std::map<std::int64_t, std::set<ConnectionSide>> sides;
  for (const ElementHandle e : carriedElements) {
    if (const auto location = query.connectionOrderLocation(e))
      sides[location->storyline.packedKey()].insert(location->side);
  }
  const bool mixed = std::any_of(sides.begin(), sides.end(), [](const auto& s) { return s.second.size() > 1; });
  // Only the message depends on the number of storylines; a mixed storyline is refused in either
  // case.
  if (mixed) {
    if (sides.size() > 1) throw LayoutStructuralError("mixed-side migration requires one explicit destination scope");
    throw LayoutStructuralError("mixed destination order must exactly cover the carried set");
  }
}

// Advances the components to the staged projection, or returns nothing when there are none.
// Changed elements that the components depend on are passed as invalidated, in addition to the
// update itself.
std::optional<TimelineLayoutComponents> stagedComponentsFor(const TimelineLayoutComponentsRef& components,
                                                            const TimelineLayoutSceneProjection& staged,
                                                            const TimelineLayoutUpdate& update) {
  if (!components) return std::nullopt;
  std::vector<LayoutBodyId> invalidated;
  for (const LayoutBodyId& id : staged.scene().changedBodies()) {
    if (id.isElement() && components->dependencies().contains(id)) invalidated.push_back(id);
  }
  return components->advance(staged, update, {}, invalidated);
}

// The scene's changed bodies, grouped by stack in order of first appearance and ranked within each.
std::vector<LayoutBodyId> changedBodiesByStackRank(const LayoutScene& scene) {
  std::vector<LayoutBodyId> check;
  std::vector<std::pair<LayoutStackKey, std::vector<LayoutBodyId>>> byStack;
  for (const LayoutBodyId& id : scene.changedBodies()) {
    const LayoutSceneBodyRef body = scene.body(id);
    // A changed body may be gone from the scene; it then has neither stack nor rank and is left
    // out.
    if (body == nullptr) continue;
    auto group =
        std::find_if(byStack.begin(), byStack.end(), [&](const auto& g) { return g.first == body->partition().key; });
    if (group == byStack.end()) group = byStack.insert(byStack.end(), {body->partition().key, {}});
    group->second.push_back(id);
  }
  for (auto& [key, ids] : byStack) {
    const LayoutOrderSequence& order = scene.orders().find(key)->order;
    std::vector<std::pair<std::int64_t, LayoutBodyId>> ranked;
    for (const LayoutBodyId& id : ids) ranked.emplace_back(order.rankOf(id), id);
    std::sort(ranked.begin(), ranked.end());
    for (const auto& [rank, id] : ranked) check.push_back(id);
  }
  return check;
}

// The ghost of one changed body: it must have moved rigidly, by delta, onto side.
LayoutGhost sideMoveGhost(const LayoutVersion& layout, const LayoutScene& scene, const LayoutBodyId& c,
                          const std::unordered_set<std::int64_t>& carried, std::int64_t delta, ConnectionSide side,
                          std::int64_t depthDelta) {
  const LayoutSceneBodyRef old = layout.scene().body(c);
  const LayoutSceneBodyRef now = scene.body(c);
  // The body must exist before and after the edit and belong to the closure. A change that spills
  // over to a body outside the carried set therefore stops the preview.
  if (old == nullptr || now == nullptr || !carried.contains(c.source().packedKey())) {
    throw LayoutPolicyViolation("side move needs complete source and destination visible scopes", {c});
  }
  // Time may differ by the delta and the stack by its side; height, placement class and storyline
  // must stay as they were.
  const bool rigid = now->start() == checked::add_or_throw(old->start(), delta, LayoutOverflow{"side move start"}) &&
                     now->end() == checked::add_or_throw(old->end(), delta, LayoutOverflow{"side move end"}) &&
                     now->height() == old->height() && now->placementClass() == old->placementClass() &&
                     now->partition().key.storyline == old->partition().key.storyline &&
                     now->partition().key.side == side;
  if (!rigid) throw LayoutPolicyViolation("side migration changed its rigid footprint", {c});
  const LayoutPlacementRef p = layout.placementOf(c);
  // Both stacks need a policy, because the conversion reads the old boundary as well as the new
  // one.
  const LayoutStackPolicy* from = layout.policy().stacks().find(old->partition().key);
  const LayoutStackPolicy* to = layout.policy().stacks().find(now->partition().key);
  if (to == nullptr || from == nullptr) {
    throw LayoutPolicyViolation("destination side requires an explicit policy", {c});
  }
  return LayoutGhost{c, now.value(),
                     detail::sideMoveRequestedTop(*from, *to, p->top, p->height, now->height(), depthDelta)};
}

}  // namespace

// Works on a fork and only reads the published layout until the final step. The selection must
// come from the exact projection now published, since old placements are taken from that layout
// and compared with staged bodies.
LayoutConnectionEditPreview LayoutConnectedSideMove::preview(ConnectionSide side, TimelineLayoutEngine& engine,
                                                             TimelineKernel& kernel,
                                                             const LayoutConnectionSelection& selection,
                                                             std::int64_t timeDelta, std::int64_t depthDelta,
                                                             const LayoutConnectionEditPreview* previousEdit) const {
  const std::int64_t delta = selection.constrainTimeDelta(checkLayoutInt64(timeDelta, "side move time delta"));
  (void)checkLayoutInt64(depthDelta, "side move depth delta");
  const TimelineLayoutSceneProjection& projection = selection.projection();
  const std::optional<LayoutVersion> layout = engine.current();
  if (!detail::isPublishedProjection(engine, layout, projection) || kernel.current() != projection.version()) {
    throw StateFailure("side move requires the exact published projection");
  }
  const TimelineLayoutComponentsRef components = engine.currentComponents();
  const TimelineQuery& query = projection.version()->sharedQuery();
  const SideMoveClosure closure = sideMoveClosure(query, selection);
  requireOneSidePerStoryline(query, closure.carriedElements);

  std::vector<LayoutConnectionAnchorPlacement> placements;
  // With a zero delta the anchors stay as they are, and the edit consists of the side change
  // alone.
  if (delta != 0) placements = kLayoutConnectionAnchorResolver.resolve(selection, delta);
  // Placements go first, then one order move per storyline group, so the connections of a group
  // change side together. Connection ids are looked up in the unedited version, through the query
  // taken before the fork.
  const TimelineVersionRef version = detail::runForkedEdit(kernel, projection.version(), [&](TimelineTransaction& t) {
    for (const LayoutConnectionAnchorPlacement& p : placements) {
      t.setConnectionPlacement(p.anchor, TimelineClock::fromTicks(p.anchorTime),
                               query.connectionForTarget(p.body.source())->id(),
                               TimelineClock::fromTicks(p.targetTime));
    }
    for (const std::vector<ConnectionId>& group : closure.groups) {
      if (!group.empty()) t.moveSparseConnectionOrder({std::nullopt, std::nullopt, 1}, group, side);
    }
  });

  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, projection.version(), version);
  const TimelineLayoutSceneProjection staged = kTimelineLayoutSceneBuilder.updateProjection(projection, update);
  const std::optional<TimelineLayoutComponents> stagedComponents = stagedComponentsFor(components, staged, update);
  const LayoutScene& scene = stagedComponents ? stagedComponents->solvedScene() : staged.scene();
  std::vector<LayoutGhost> ghosts;
  // Components use the stack-rank order; otherwise the scene's own order of changed bodies is
  // kept.
  if (components) {
    for (const LayoutBodyId& c : changedBodiesByStackRank(scene)) {
      ghosts.push_back(sideMoveGhost(*layout, scene, c, closure.carried, delta, side, depthDelta));
    }
  } else {
    for (const LayoutBodyId& c : scene.changedBodies()) {
      ghosts.push_back(sideMoveGhost(*layout, scene, c, closure.carried, delta, side, depthDelta));
    }
  }

  LayoutGroupTargetOptions options;
  options.previousEdit = previousEdit;
  options.stagedProjection = staged;
  options.stagedComponents = stagedComponents;
  // Tells the resolver which selected root each ghost belongs to, so that a clip carried along is
  // linked to the clip that carries it. This is filled only when components exist.
  if (components) {
    for (const LayoutGhost& g : ghosts) {
      const auto root = closure.carriedBy.find(g.id.source().packedKey());
      if (root != closure.carriedBy.end()) {
        options.interactionRoots.emplace_back(g.id, LayoutBodyId::element(root->second));
      }
    }
  }
  const LayoutResolvedGroupTarget target = kTimelineLayoutTargetResolver.resolveConnectedGroup(
      *layout, components, *layout, ghosts, layout->policy(), options);
  // The preview is all or nothing: if the resolver falls back to another mode, the ghosts' ids are
  // reported and no edit is prepared.
  if (target.mode != LayoutPreviewMode::connected) {
    std::vector<LayoutBodyId> ids;
    for (const LayoutGhost& g : ghosts) ids.push_back(g.id);
    throw LayoutPolicyViolation("side move is blocked by placement policy", std::move(ids));
  }
  return detail::prepareResolvedSemanticEdit(staged, engine, kernel, projection, target);
}

}  // namespace velmor::timeline::layout
