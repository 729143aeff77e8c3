/*
 * Previews moving connected clips as one rigid group, in which visible bodies shift by a single
 * time delta and keep their height and relative order. One path takes anchor placements and order
 * edits directly. A second starts from a resolved drop target, proves that it describes exactly
 * the carried bodies, derives placements and edits from it, and then runs the first path. A
 * movement already made in another timeline version is instead staged on top of a projection and
 * resolved as a group target. A shared walk over connected subtrees records which root carries
 * which element.
 */
#include <velmor_timeline/layout/layout_connected_movement.hpp>

#include <algorithm>
#include <map>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/layout/layout_update.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::layout {

namespace {

// Start and end that a carried body must have once the delta is applied.
struct Extent {
  std::int64_t start;
  std::int64_t end;
};

// The scene a prepared preview shows: its components' composed scene, else its projection's.
const LayoutScene& preparedScene(const LayoutConnectionEditPreview& preview) {
  const TimelineLayoutComponentsRef& components = preview.prepared().components();
  return components ? components->solvedScene() : preview.projected().scene();
}

}  // namespace

// Turns one placement per root into connection edits and lets the shared preparation step run them
// together with a check of the outcome. The selection may constrain the requested delta, and the
// check uses the constrained value, so the caller's placements must fit that value or the preview
// is rejected.
LayoutConnectionEditPreview LayoutRigidConnectionMove::preview(
    TimelineLayoutEngine& engine, TimelineKernel& kernel, const std::vector<LayoutConnectionOrderEdit>& orderEdits,
    const std::vector<LayoutConnectionAnchorPlacement>& placements, const LayoutConnectionSelection& selection,
    std::int64_t timeDelta, const std::vector<LayoutBodyId>& componentInvalidated) const {
  const std::int64_t delta = selection.constrainTimeDelta(checkLayoutInt64(timeDelta, "rigid time delta"));
  const std::vector<LayoutBodyId>& roots = selection.roots();
  std::unordered_set<LayoutBodyId> placed;
  std::vector<ElementHandle> elements;
  // Keyed by element, not by body: several roots can be occurrences of the same element, which has
  // one connection to place.
  std::unordered_map<std::int64_t, LayoutConnectionAnchorPlacement> byElement;
  for (const LayoutConnectionAnchorPlacement& p : placements) {
    // Rejects a placement for a body that is not a root, and a second placement for the same root.
    if (std::find(roots.begin(), roots.end(), p.body) == roots.end() || !placed.insert(p.body).second) {
      throw LayoutStructuralError("placements must uniquely cover movement roots");
    }
    const std::int64_t key = p.body.source().packedKey();
    // Occurrences of one element must ask for the same thing. Two bodies of an element that both
    // want anchor time 100 produce one step; if the second wants 120, the call throws, because one
    // connection cannot satisfy both.
    const auto earlier = byElement.find(key);
    if (earlier == byElement.end()) {
      elements.push_back(p.body.source());
    } else if (earlier->second.anchor != p.anchor || earlier->second.anchorTime != p.anchorTime ||
               earlier->second.targetTime != p.targetTime) {
      throw LayoutStructuralError("shared occurrences request conflicting anchor placements");
    }
    byElement.insert_or_assign(key, p);
  }
  // Placed bodies are all distinct roots at this point, so a smaller count means that some root
  // was given no placement.
  if (placed.size() < roots.size()) throw LayoutStructuralError("missing movement-root placement");

  const LayoutScene& oldScene = selection.projection().scene();
  // Computed from the old scene before the edit runs, as the yardstick for the check below. A body
  // at 100 to 150 moved by -30 must end up at 70 to 120; a sum outside the integer range throws.
  std::vector<std::pair<LayoutBodyId, Extent>> expected;
  for (const LayoutBodyId& id : selection.visibleCarriedBodies()) {
    const LayoutSceneBodyRef b = oldScene.body(id);
    expected.emplace_back(id, Extent{checked::add_or_throw(b.start(), delta, LayoutOverflow{"rigid expected start"}),
                                     checked::add_or_throw(b.end(), delta, LayoutOverflow{"rigid expected end"})});
  }

  const TimelineQuery& query = selection.projection().version()->sharedQuery();
  std::vector<std::pair<ConnectionId, LayoutConnectionAnchorPlacement>> steps;
  // Walks the vector rather than the hash map, so the steps follow the order in which the
  // placements first named each element.
  for (const ElementHandle element : elements) {
    const auto connection = query.connectionForTarget(element);
    if (!connection) throw LayoutStructuralError("movement root has no live connection");
    steps.emplace_back(connection->id(), byElement.at(element.packedKey()));
  }
  // Connections are re-anchored first and reordered afterwards, so the order edits act on
  // connections that already have their new placement. The lambda refers to locals and parameters
  // of this call and must not outlive it.
  const auto edit = [&steps, &orderEdits](TimelineTransaction& t) {
    for (const auto& [id, p] : steps) {
      t.setConnectionPlacement(p.anchor, TimelineClock::fromTicks(p.anchorTime), id,
                               TimelineClock::fromTicks(p.targetTime));
    }
    for (const LayoutConnectionOrderEdit& e : orderEdits) detail::applyOrderEdit(e, t);
  };
  // Compares the projected scene with the expected extents, then checks order. Moving an anchor
  // can have effects beyond the requested shift, so the outcome is tested rather than inferred
  // from the placements.
  const auto validate = [&expected, &oldScene](const TimelineLayoutSceneProjection& projected) {
    const LayoutScene& newScene = projected.scene();
    // Pairs of old and new rank, grouped by the stack a body left and the stack it reached. Ranks
    // are positions within one stack, so only bodies sharing both stacks can be compared.
    std::map<std::pair<LayoutStackKey, LayoutStackKey>, std::vector<std::pair<std::int64_t, std::int64_t>>> ranks;
    for (const auto& [id, extent] : expected) {
      const LayoutSceneBodyRef now = newScene.body(id);
      const LayoutSceneBodyRef old = oldScene.body(id);
      if (now == nullptr || now->start() != extent.start || now->end() != extent.end || now->height() != old.height()) {
        throw LayoutPolicyViolation("anchor plan does not realize the requested rigid visible time transform", {id});
      }
      const LayoutStackKey& from = old.partition().key;
      const LayoutStackKey& to = now->partition().key;
      ranks[{from, to}].emplace_back(oldScene.orders().find(from)->order.rankOf(id),
                                     newScene.orders().find(to)->order.rankOf(id));
    }
    // After sorting by old rank, the new ranks must strictly rise. Pairs (2,5) and (4,7) pass,
    // since gaps may change; (2,7) and (4,5) fail, because the second body has overtaken the
    // first. The violation then names all the expected bodies, not just the pair that swapped.
    for (auto& [stacks, pairs] : ranks) {
      std::sort(pairs.begin(), pairs.end());
      for (std::size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i].second <= pairs[i - 1].second) {
          std::vector<LayoutBodyId> all;
          for (const auto& [id, extent] : expected) all.push_back(id);
          throw LayoutPolicyViolation("rigid placement changed internal group order", std::move(all));
        }
      }
    }
  };
  LayoutConnectionEditOptions options;
  options.componentInvalidated = componentInvalidated;
  options.validate = validate;
  return detail::prepareConnectionEdit(edit, engine, kernel, selection.projection(), options);
}

// Commits to a target that was resolved earlier, so it first proves that the target still belongs
// to the current state and covers the carried group exactly. Only then does it derive order edits
// and placements and hand them to preview.
LayoutConnectionEditPreview LayoutRigidConnectionMove::previewResolved(TimelineLayoutEngine& engine,
                                                                       TimelineKernel& kernel,
                                                                       const LayoutConnectionSelection& selection,
                                                                       const LayoutResolvedGroupTarget& target,
                                                                       std::int64_t timeDelta) const {
  const std::optional<LayoutVersion> layout = engine.current();
  const TimelineLayoutComponentsRef components = engine.currentComponents();
  const TimelineLayoutSceneProjection& projection = selection.projection();
  // With components, the target must hold the identical ones and they must stem from the
  // selection's projection. Without them, the target must have none either, and its base scene
  // must be the projection's own.
  const bool sameComponents = components ? target.components && target.components->isIdenticalTo(*components) &&
                                               components->sceneProjection().isIdenticalTo(projection)
                                         : !target.components && target.base.scene().isIdenticalTo(projection.scene());
  // Guards against a stale target: a layout published or a timeline version made current since the
  // target was resolved breaks one of these identities. A target whose mode is not connected is
  // refused here too.
  if (!layout || !layout->isIdenticalTo(target.base) || !sameComponents || kernel.current() != projection.version() ||
      target.mode != LayoutPreviewMode::connected) {
    throw StateFailure("resolved drop requires the exact connected group base");
  }
  if (!target.orderOverride) throw LayoutStructuralError("resolved drop requires an existing order proof");
  target.orderOverride->validateBase(target.base);
  const std::int64_t delta = selection.constrainTimeDelta(timeDelta);

  // The full set the target has to describe: visible carried bodies and, where components exist,
  // the bodies inside them.
  std::unordered_set<LayoutBodyId> carried;
  // Counts each insertion, repeats included, so that a difference from the set's size reveals a
  // shared identity. If A contains a1 and a2 while B contains a2, five are listed but four are
  // kept, and the call throws.
  std::size_t listed = 0;
  for (const LayoutBodyId& id : selection.visibleCarriedBodies()) {
    carried.insert(id);
    ++listed;
    if (components) {
      for (const LayoutBodyId& body : components->componentBodies(id)) {
        carried.insert(body);
        ++listed;
      }
    }
  }
  if (listed != carried.size()) throw LayoutStructuralError("carried component identities must be globally unique");

  const LayoutScene& baseScene = target.base.scene();
  std::unordered_set<LayoutBodyId> seen;
  for (const LayoutGhost& ghost : target.ghosts) {
    const LayoutSceneBodyRef b = baseScene.body(ghost.id);
    // The order of these tests matters. A ghost counts as seen only if it is carried, a repeated
    // ghost fails at the insertion, and the null test comes before the base body is read. The
    // partition key must be unchanged, so this path accepts no change of stack.
    const bool rigid =
        carried.contains(ghost.id) && seen.insert(ghost.id).second && b != nullptr &&
        ghost.body.start() == checked::add_or_throw(b->start(), delta, LayoutOverflow{"resolved drop start"}) &&
        ghost.body.end() == checked::add_or_throw(b->end(), delta, LayoutOverflow{"resolved drop end"}) &&
        ghost.body.height() == b->height() && ghost.body.partition().key == b->partition().key;
    if (!rigid) throw LayoutStructuralError("resolved target must describe the exact rigid carried group");
  }
  // Only carried ids enter the seen set, so a smaller size means that at least one carried body
  // has no ghost.
  if (seen.size() < carried.size()) throw LayoutStructuralError("resolved target omits carried bodies");

  const std::vector<LayoutConnectionOrderEdit> edits =
      detail::compileResolvedOrderEdits(TimelineQuery(projection.version()), target);
  // Placements come from the selection and the same delta the ghosts were checked against, while
  // the order edits come from the target. Both must lead to one scene, which is verified after
  // preparation.
  const std::vector<LayoutConnectionAnchorPlacement> placements =
      kLayoutConnectionAnchorResolver.resolve(selection, delta);
  LayoutConnectionEditPreview result =
      preview(engine, kernel, edits, placements, selection, delta, detail::targetComponentOwners(target));
  // So far the target was compared with the base only; here it is compared with the scene the
  // prepared edit yields. On a mismatch the preview is cancelled before the exception travels on,
  // so no prepared edit is left pending without an owner.
  try {
    const LayoutScene& scene = preparedScene(result);
    detail::verifyResolvedFootprint(target, scene);
    detail::verifyResolvedOrder(target, scene);
  } catch (...) {
    result.cancel();
    throw;
  }
  return result;
}

namespace detail {

// Previews a movement whose result already exists as a timeline version. The projection is
// advanced to that version, the moved bodies become ghosts at the requested tops, and the resolver
// decides whether the group can be placed there.
LayoutConnectionEditPreview preparePrimaryMovement(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                   const TimelineLayoutSceneProjection& projection,
                                                   const std::vector<std::pair<LayoutBodyId, std::int64_t>>& tops,
                                                   const TimelineVersionRef& version, bool audioOutsideOverlaps,
                                                   const LayoutConnectionEditPreview* previousEdit) {
  const std::optional<LayoutVersion> layout = engine.current();
  if (!layout) throw StateFailure("Primary movement requires a published layout");
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(kernel, projection.version(), version);
  const TimelineLayoutSceneProjection staged = kTimelineLayoutSceneBuilder.updateProjection(projection, update);
  const TimelineLayoutComponentsRef components = engine.currentComponents();
  // Components, when present, are advanced by the same update as the projection, so both describe
  // one version. Their solved scene then takes precedence over the plain staged scene.
  std::optional<TimelineLayoutComponents> stagedComponents;
  if (components) stagedComponents = components->advance(staged, update);
  const LayoutScene& scene = stagedComponents ? stagedComponents->solvedScene() : staged.scene();

  std::vector<LayoutGhost> ghosts;
  ghosts.reserve(tops.size());
  // Each ghost takes its time extent and shape from the staged body and only its top from the
  // caller. A body missing from the staged scene cannot be shown and is refused by name.
  for (const auto& [id, top] : tops) {
    const LayoutSceneBodyRef body = scene.body(id);
    if (body == nullptr) throw LayoutPolicyViolation("move requires visible carried bodies", {id});
    ghosts.push_back(LayoutGhost{id, body.value(), top});
  }
  LayoutGroupTargetOptions options;
  options.audioOutsideOverlaps = audioOutsideOverlaps;
  options.previousEdit = previousEdit;
  options.stagedProjection = staged;
  options.stagedComponents = stagedComponents;
  // Every other body the movement changed only follows it in time (a ripple behind the moved clips).
  options.passiveStagedChanges = true;
  const LayoutResolvedGroupTarget target = kTimelineLayoutTargetResolver.resolveConnectedGroup(
      *layout, components, *layout, ghosts, layout->policy(), options);
  // A mode other than connected means the resolver could not keep the group at these tops, which
  // is reported as a policy violation naming the moved bodies.
  if (target.mode != LayoutPreviewMode::connected) {
    std::vector<LayoutBodyId> ids;
    for (const auto& [id, top] : tops) ids.push_back(id);
    throw LayoutPolicyViolation("Primary movement is blocked by placement policy", std::move(ids));
  }
  return prepareResolvedSemanticEdit(staged, engine, kernel, projection, target);
}

// Finds what moves along with the selected roots. Roots are grouped by storyline, and the visitor
// is called once per group with its elements, roots included and without repeats. The two output
// containers are added to, not cleared, so callers should pass them empty.
void populateConnectedMovementClosure(const std::function<void(const std::vector<ElementHandle>&)>& visit,
                                      const TimelineQuery& query,
                                      std::unordered_map<std::int64_t, ElementHandle>& carriedBy,
                                      const LayoutConnectionSelection& selection,
                                      std::unordered_set<std::int64_t>& all) {
  if (selection.roots().empty()) throw LayoutStructuralError("connected movement requires selected roots");
  const LayoutScene& scene = selection.projection().scene();
  std::vector<std::pair<StorylineHandle, std::vector<ElementHandle>>> groups;
  for (const LayoutBodyId& root : selection.roots()) {
    const LayoutSceneBodyRef body = scene.body(root);
    if (body == nullptr) throw LayoutStructuralError("connected movement root is absent from its projection");
    const StorylineHandle storyline = body->partition().key.storyline;
    // The linear search keeps groups in the order their storylines first appear among the roots,
    // which makes the visiting order repeatable.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == storyline; });
    if (group == groups.end()) group = groups.insert(groups.end(), {storyline, {}});
    group->second.push_back(root.source());
  }
  for (const auto& [storyline, roots] : groups) {
    std::vector<ElementHandle> members;
    std::unordered_set<std::int64_t> inGroup;
    // Passed to the subtree query as its storyline filter, so that the walk is tied to the group's
    // own storyline.
    const auto sameStoryline = [s = storyline](StorylineHandle local) { return local == s; };
    for (const ElementHandle root : roots) {
      std::vector<ElementHandle> reach = {root};
      const ElementHandle one[] = {root};
      for (const ConnectionRecord& c : query.connectionsInElementSubtrees(one, sameStoryline)) {
        reach.push_back(c.target());
      }
      for (const ElementHandle element : reach) {
        // An element may have one carrying root only. If A and B are both roots and B hangs in A's
        // subtree, B is first recorded under A, then claimed by itself, and the call throws. Two
        // occurrences of one root element agree on the carrier and pass.
        const auto [entry, fresh] = carriedBy.try_emplace(element.packedKey(), root);
        if (!fresh && entry->second != root) {
          throw LayoutStructuralError("carried body belongs to conflicting movement roots");
        }
        // Skips elements already listed for this group, as happens when a root element occurs
        // twice in the selection.
        if (inGroup.insert(element.packedKey()).second) members.push_back(element);
      }
    }
    // The group's keys are recorded before the visitor runs, so the visitor already finds them in
    // both containers.
    for (const ElementHandle element : members) all.insert(element.packedKey());
    visit(members);
  }
}

}  // namespace detail
}  // namespace velmor::timeline::layout
