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
  const std::int64_t bottom = checked::sub_or_throw(to.primaryBoundary(), inner, LayoutOverflow{"new above bottom"});
  return checked::sub_or_throw(bottom, height, LayoutOverflow{"new above top"});
}

}  // namespace detail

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

  std::unordered_map<std::int64_t, ElementHandle> carriedBy;
  std::unordered_set<std::int64_t> carried;
  std::vector<std::vector<ConnectionId>> groups;
  std::vector<ElementHandle> carriedElements;
  detail::populateConnectedMovementClosure(
      [&](const std::vector<ElementHandle>& elements) {
        std::vector<ConnectionId>& group = groups.emplace_back();
        for (const ElementHandle e : elements) {
          carriedElements.push_back(e);
          if (!query.isLive(e)) continue;
          if (const auto connection = query.connectionForTarget(e)) group.push_back(connection->id());
        }
      },
      query, carriedBy, selection, carried);

  std::map<std::int64_t, std::set<ConnectionSide>> sides;
  for (const ElementHandle e : carriedElements) {
    if (const auto location = query.connectionOrderLocation(e))
      sides[location->storyline.packedKey()].insert(location->side);
  }
  const bool mixed = std::any_of(sides.begin(), sides.end(), [](const auto& s) { return s.second.size() > 1; });
  if (mixed) {
    if (sides.size() > 1) throw LayoutStructuralError("mixed-side migration requires one explicit destination scope");
    throw LayoutStructuralError("mixed destination order must exactly cover the carried set");
  }

  std::vector<LayoutConnectionAnchorPlacement> placements;
  if (delta != 0) placements = kLayoutConnectionAnchorResolver.resolve(selection, delta);
  const TimelineVersionRef version = detail::runForkedEdit(kernel, projection.version(), [&](TimelineTransaction& t) {
    for (const LayoutConnectionAnchorPlacement& p : placements) {
      t.setConnectionPlacement(p.anchor, TimelineClock::fromTicks(p.anchorTime),
                               query.connectionForTarget(p.body.source())->id(),
                               TimelineClock::fromTicks(p.targetTime));
    }
    for (const std::vector<ConnectionId>& group : groups) {
      if (!group.empty()) t.moveSparseConnectionOrder({std::nullopt, std::nullopt, 1}, group, side);
    }
  });

  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, projection.version(), version);
  const TimelineLayoutSceneProjection staged = kTimelineLayoutSceneBuilder.updateProjection(projection, update);
  std::optional<TimelineLayoutComponents> stagedComponents;
  if (components) {
    std::vector<LayoutBodyId> invalidated;
    for (const LayoutBodyId& id : staged.scene().changedBodies()) {
      if (id.isElement() && components->dependencies().contains(id)) invalidated.push_back(id);
    }
    stagedComponents = components->advance(staged, update, {}, invalidated);
  }
  const LayoutScene& scene = stagedComponents ? stagedComponents->solvedScene() : staged.scene();

  std::vector<LayoutBodyId> check;
  if (components) {
    std::vector<std::pair<LayoutStackKey, std::vector<LayoutBodyId>>> byStack;
    for (const LayoutBodyId& id : scene.changedBodies()) {
      const LayoutBody* body = scene.bodies().find(id);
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
  } else {
    for (const LayoutBodyId& id : scene.changedBodies()) check.push_back(id);
  }

  const LayoutScene& published = layout->scene();
  const LayoutPolicy& policy = layout->policy();
  std::vector<LayoutGhost> ghosts;
  for (const LayoutBodyId& c : check) {
    const LayoutBody* old = published.bodies().find(c);
    const LayoutBody* now = scene.bodies().find(c);
    if (old == nullptr || now == nullptr || !carried.contains(c.source().packedKey())) {
      throw LayoutPolicyViolation("side move needs complete source and destination visible scopes", {c});
    }
    const bool rigid = now->start() == checked::add_or_throw(old->start(), delta, LayoutOverflow{"side move start"}) &&
                       now->end() == checked::add_or_throw(old->end(), delta, LayoutOverflow{"side move end"}) &&
                       now->height() == old->height() && now->placementClass() == old->placementClass() &&
                       now->partition().key.storyline == old->partition().key.storyline &&
                       now->partition().key.side == side;
    if (!rigid) throw LayoutPolicyViolation("side migration changed its rigid footprint", {c});
    const LayoutPlacementRef p = layout->placementOf(c);
    const LayoutStackPolicy* from = policy.stacks().find(old->partition().key);
    const LayoutStackPolicy* to = policy.stacks().find(now->partition().key);
    if (to == nullptr || from == nullptr) {
      throw LayoutPolicyViolation("destination side requires an explicit policy", {c});
    }
    ghosts.push_back(
        LayoutGhost{c, *now, detail::sideMoveRequestedTop(*from, *to, p->top, p->height, now->height(), depthDelta)});
  }

  LayoutGroupTargetOptions options;
  options.previousEdit = previousEdit;
  options.stagedProjection = staged;
  options.stagedComponents = stagedComponents;
  if (components) {
    for (const LayoutGhost& g : ghosts) {
      const auto root = carriedBy.find(g.id.source().packedKey());
      if (root != carriedBy.end()) options.interactionRoots.emplace_back(g.id, LayoutBodyId::element(root->second));
    }
  }
  const LayoutResolvedGroupTarget target =
      kTimelineLayoutTargetResolver.resolveConnectedGroup(*layout, components, *layout, ghosts, policy, options);
  if (target.mode != LayoutPreviewMode::connected) {
    std::vector<LayoutBodyId> ids;
    for (const LayoutGhost& g : ghosts) ids.push_back(g.id);
    throw LayoutPolicyViolation("side move is blocked by placement policy", std::move(ids));
  }
  return detail::prepareResolvedSemanticEdit(staged, engine, kernel, projection, target);
}

}  // namespace velmor::timeline::layout
