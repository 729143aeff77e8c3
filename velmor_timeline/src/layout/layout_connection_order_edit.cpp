/*
 * Translates the resolved outcome of a group drop into semantic connection-order edits and checks
 * that the resulting scene agrees with what was resolved. Slot refills become permutations and
 * sparse moves become moves to a boundary. prepareResolvedSemanticEdit applies them in one fork of
 * the staged version, composes the two and passes the result on for preparation. The verifiers
 * then compare body geometry and stack ranks with the target, and a mismatch throws before a
 * preview is returned.
 */
#include <velmor_timeline/layout/layout_connection_order_edit.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>

#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout::detail {

namespace {

// Staged components take precedence over a staged projection, the same preference
// verifyResolvedFootprint uses for its reference scene. Null tells compileSlotPermutations to fall
// back to the base layout's orders.
const PersistentLayoutMap<LayoutStackKey, LayoutStackOrder>* stagedOrdersOf(const LayoutResolvedGroupTarget& target) {
  if (target.stagedComponents) return &target.stagedComponents->solvedScene().orders();
  if (target.stagedProjection) return &target.stagedProjection->scene().orders();
  return nullptr;
}

ConnectionId connectionIdOf(const TimelineQuery& query, ElementHandle target) {
  const auto connection = query.connectionForTarget(target);
  // Skipping such an element would produce an edit with a member missing, so it is an error.
  if (!connection) throw LayoutStructuralError("resolved order names an element without a live connection");
  return connection->id();
}

std::string listText(const LayoutOrderSequence& sequence) {
  std::string text = "[";
  bool first = true;
  for (const LayoutBodyId& id : sequence) {
    if (!first) text += ", ";
    text += id.toString();
    first = false;
  }
  return text + "]";
}

// Counts the semantic entries ahead of a rank for the error text. A missing sequence or a negative
// rank, which marks an absent body, gives 0, so a body present on one side only can still be
// reported.
std::int64_t semanticBefore(const LayoutOrderSequence* sequence, std::int64_t rank) {
  return sequence == nullptr || rank <= 0 ? 0 : sequence->semanticPrefixCount(rank);
}

}  // namespace

void applyOrderEdit(const LayoutConnectionOrderEdit& edit, TimelineTransaction& transaction) {
  if (const auto* permutation = std::get_if<LayoutConnectionPermutation>(&edit)) {
    transaction.permuteConnectionOrder(permutation->connections);
    return;
  }
  const auto& move = std::get<LayoutSparseConnectionMove>(edit);
  transaction.moveSparseConnectionOrder(move.boundary, move.connections, move.side);
}

// Expresses refilled stack orders as permutations over the semantic slots their moved bodies
// already occupy. Suppose A, B and C sit at semantic indexes 2, 5 and 7 and the new order ranks
// them C, A, B. The sorted slots 2, 5, 7 then receive C, A, B, and that is the sequence emitted.
// Bodies that did not move are left out.
std::vector<LayoutConnectionPermutation> compileSlotPermutations(
    const LayoutVersion& baseLayout, const PersistentLayoutMap<LayoutStackKey, LayoutStackOrder>* stagedOrders,
    const std::vector<LayoutStackOrder>& refillOrders, const TimelineQuery& query) {
  std::vector<LayoutStackKey> scopes;
  std::map<LayoutStackKey, std::map<std::int64_t, ElementHandle>> slots;
  for (const LayoutStackOrder& refill : refillOrders) {
    const auto& orders = stagedOrders != nullptr ? *stagedOrders : baseLayout.scene().orders();
    const LayoutStackOrder* old = orders.find(refill.key);
    // The change list exists only if the refill derives from the order now in force, staged or
    // base. A stack without an old order ends in the same error.
    const LayoutOrderChangeRef change = old != nullptr ? refill.order.changesSince(old->order) : nullptr;
    if (!change) throw LayoutStructuralError("slot refill does not descend from its stack order");
    std::vector<LayoutBodyId> moved = change->moved.toVector();
    std::sort(moved.begin(), moved.end(),
              [&](const auto& a, const auto& b) { return refill.order.rankOf(a) < refill.order.rankOf(b); });
    std::vector<std::int64_t> indexes;
    for (const LayoutBodyId& id : moved) {
      if (!id.isElement())
        throw LayoutStructuralError("semantic publication cannot contain transient or derived bodies");
      const auto location = query.connectionOrderLocation(id.source());
      // A permutation can only rearrange connections within one storyline and side, so a body
      // whose connection lives elsewhere cannot be expressed here.
      if (!location || location->storyline != refill.key.storyline || location->side != refill.key.side) {
        throw LayoutStructuralError("projection order scope mismatch");
      }
      indexes.push_back(location->index);
    }
    // Sorted apart from the bodies: the set of slots stays fixed and only the occupants change.
    // Pairing each body with its own index would reproduce the old order.
    std::sort(indexes.begin(), indexes.end());
    // Refills of the same stack share one slot map, and scopes keeps the order in which stacks
    // first appear, which the sorted map would lose.
    auto [scope, fresh] = slots.try_emplace(refill.key);
    if (fresh) scopes.push_back(refill.key);
    for (std::size_t i = 0; i < moved.size(); ++i) {
      const ElementHandle element = moved[i].source();
      auto [slot, placed] = scope->second.try_emplace(indexes[i], element);
      // Repeating the same element for a slot is harmless. If index 5 is claimed by A and later by
      // B, no single semantic order can satisfy both.
      if (!placed && slot->second != element) {
        throw LayoutStructuralError("shared occurrences request conflicting semantic permutations");
      }
    }
  }
  std::vector<LayoutConnectionPermutation> result;
  for (const LayoutStackKey& key : scopes) {
    LayoutConnectionPermutation permutation;
    // The map runs in ascending slot index, which gives the permutation its sequence.
    for (const auto& [index, element] : slots.at(key))
      permutation.connections.push_back(connectionIdOf(query, element));
    result.push_back(std::move(permutation));
  }
  return result;
}

// Converts a layout boundary into one between connections that stay put, with edge -1 for the
// beginning, 1 for the end and 0 for a place between two neighbours. In the order P, A, B, N with
// A and B moving and the boundary before N, the walk passes B and A and returns P and N. A moved
// element as neighbour would make the boundary depend on the block itself.
ConnectionOrderBoundary liftGroupBoundary(const TimelineQuery& query, const LayoutOrderBoundary& boundary,
                                          const std::unordered_set<std::int64_t>& moved) {
  if (boundary.kind() == LayoutBoundaryKind::begin) return {std::nullopt, std::nullopt, -1};
  if (boundary.kind() == LayoutBoundaryKind::end) return {std::nullopt, std::nullopt, 1};
  const ElementHandle after = boundary.after()->source();
  ElementHandle at = after;
  while (true) {
    const ConnectionOrderBoundary before = query.connectionOrderBoundaryBefore(at);
    // Nothing but moved elements lay ahead, so the place is the beginning.
    if (!before.previous) return {std::nullopt, std::nullopt, -1};
    if (!moved.contains(before.previous->packedKey())) return {before.previous, after, 0};
    at = *before.previous;
  }
}

// Emits the permutations first, then the sparse moves in action order. Positions and boundaries
// are read from the given query, so the edits describe changes to that version.
std::vector<LayoutConnectionOrderEdit> compileResolvedOrderEdits(const TimelineQuery& query,
                                                                 const LayoutResolvedGroupTarget& target) {
  std::vector<LayoutStackOrder> refills;
  for (const LayoutGroupOrderAction& action : target.actions) {
    if (const auto* refill = std::get_if<LayoutGroupSlotRefill>(&action)) refills.push_back(refill->order);
  }
  std::vector<LayoutConnectionOrderEdit> result;
  for (LayoutConnectionPermutation& p : compileSlotPermutations(target.base, stagedOrdersOf(target), refills, query)) {
    result.emplace_back(std::move(p));
  }
  std::set<std::vector<std::int64_t>> seen;
  for (const LayoutGroupOrderAction& action : target.actions) {
    const auto* move = std::get_if<LayoutGroupSparseMove>(&action);
    if (move == nullptr) continue;
    std::vector<LayoutBodyId> elements;
    for (const LayoutBodyId& id : move->members) {
      // Other members have no place in the semantic order; they matter again below, where the
      // boundary is chosen.
      if (id.isElement()) elements.push_back(id);
    }
    std::map<std::int64_t, std::pair<std::int64_t, ElementHandle>> indexOf;
    for (const LayoutBodyId& id : elements) {
      const auto location = query.connectionOrderLocation(id.source());
      if (!location || location->storyline != move->stack.storyline || location->side != move->stack.side) {
        throw LayoutStructuralError("resolved sparse move changed its semantic scope");
      }
      // Keyed by source element, so one that is named twice enters the block once.
      indexOf.insert_or_assign(id.source().packedKey(), std::pair{location->index, id.source()});
    }
    // A move of purely non-semantic bodies changes no connection order and yields no edit.
    if (indexOf.empty()) continue;
    std::vector<std::pair<std::int64_t, ElementHandle>> sorted;
    for (const auto& [key, entry] : indexOf) sorted.push_back(entry);
    // The connections are listed in their current semantic order, so the members keep their
    // relative order within the block.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    LayoutOrderBoundary layoutBoundary = move->boundary;
    // With non-semantic members in the block, the boundary is derived from the resulting order
    // instead. Take P, x, A, B, N where x, A and B moved and x is not semantic. The lowest element
    // rank is 2, one semantic entry precedes it, and m is 1 + 2 = 3 of 4, so the boundary lies
    // between semantic entries 0 and 3, P and N. This relies on the moved elements being adjacent
    // among the semantic entries.
    if (elements.size() != move->members.size()) {
      // The boundary between the semantic neighbours of the moved block in the resulting order.
      const LayoutOrderSequence& s = move->order.order;
      std::int64_t low = s.length();
      for (const LayoutBodyId& id : elements) {
        const std::int64_t rank = s.rankOf(id);
        if (rank < 0) throw LayoutStructuralError("resolved sparse proposal omits a semantic member");
        low = std::min(low, rank);
      }
      const std::int64_t count = s.semanticPrefixCount(low);
      const std::int64_t m = count + static_cast<std::int64_t>(elements.size());
      // No semantic entry ahead means the beginning. This test comes first, so a block that makes
      // up the entire semantic order also resolves to the beginning.
      if (count == 0) {
        layoutBoundary = LayoutOrderBoundary::begin();
      } else if (m == s.semanticCount()) {
        layoutBoundary = LayoutOrderBoundary::end();
      } else {
        layoutBoundary = LayoutOrderBoundary::between(s.semanticAt(count - 1), s.semanticAt(m));
      }
    }
    std::unordered_set<std::int64_t> moved;
    for (const auto& [index, element] : sorted) moved.insert(element.packedKey());
    const ConnectionOrderBoundary boundary = liftGroupBoundary(query, layoutBoundary, moved);
    // Identifies the move by storyline, side, edge, neighbours and members, with -1 for an absent
    // neighbour. Several visible occurrences can ask for the same semantic move, and it is then
    // emitted once.
    std::vector<std::int64_t> key = {move->stack.storyline.packedKey(), static_cast<std::int64_t>(move->stack.side),
                                     boundary.edge, boundary.previous ? boundary.previous->packedKey() : -1,
                                     boundary.next ? boundary.next->packedKey() : -1};
    for (const auto& [index, element] : sorted) key.push_back(element.packedKey());
    if (!seen.insert(key).second) continue;
    LayoutSparseConnectionMove sparse{{}, move->stack.side, boundary};
    for (const auto& [index, element] : sorted) sparse.connections.push_back(connectionIdOf(query, element));
    result.emplace_back(std::move(sparse));
  }
  return result;
}

// Collects the bodies whose components must be invalidated: component roots first, then the
// ghosts, with a non-element ghost standing for its source element. Bodies unknown to the
// dependencies and repeats are dropped. A non-empty result makes prepareConnectionVersion prepare
// the components again rather than reuse the staged ones.
std::vector<LayoutBodyId> targetComponentOwners(const LayoutResolvedGroupTarget& target) {
  std::vector<LayoutBodyId> owners;
  if (!target.components) return owners;
  const LayoutComponentDependencies& dependencies = target.components->dependencies();
  std::unordered_set<LayoutBodyId> seen;
  const auto offer = [&](const LayoutBodyId& id) {
    if (dependencies.contains(id) && seen.insert(id).second) owners.push_back(id);
  };
  for (const LayoutBodyId& id : target.componentRoots) offer(id);
  for (const LayoutGhost& ghost : target.ghosts)
    offer(ghost.id.isElement() ? ghost.id : LayoutBodyId::element(ghost.id.source()));
  return owners;
}

// Checks that the new scene places bodies where the drop was resolved to place them. A ghost
// defines the expected body, and without one the staged scene does, or the base scene if nothing
// was staged.
void verifyResolvedFootprint(const LayoutResolvedGroupTarget& target, const LayoutScene& scene) {
  const LayoutScene& baseScene = target.base.scene();
  // The change lists used below are meaningful only relative to the base. A body in none of them
  // and without a ghost is the base body on both sides and needs no comparison.
  if (!scene.isDirectSuccessorOf(baseScene)) throw LayoutStructuralError("resolved drop needs an exact scene delta");
  const LayoutScene& reference = target.stagedComponents   ? target.stagedComponents->solvedScene()
                                 : target.stagedProjection ? target.stagedProjection->scene()
                                                           : baseScene;
  // The ghosts by identity, the last of a repeated identity counting; a ripple brings a ghost for
  // nearly every body, so everything below is a merge of sorted lists rather than hashing.
  std::vector<const LayoutGhost*> ghosts;
  ghosts.reserve(target.ghosts.size());
  for (const LayoutGhost& ghost : target.ghosts) ghosts.push_back(&ghost);
  std::ranges::stable_sort(ghosts, {}, &LayoutGhost::id);
  const auto ghostFor = [&](const LayoutBodyId& id) -> const LayoutGhost* {
    // The stable sort keeps equal ids in target order, so the entry before the upper bound is the
    // last of them. With ids a, b, b, c, a search for b lands on c and steps back to the second b.
    const auto after = std::ranges::upper_bound(ghosts, id, {}, &LayoutGhost::id);
    return after != ghosts.begin() && (*std::prev(after))->id == id ? *std::prev(after) : nullptr;
  };
  const auto check = [&](const LayoutBodyId& id) {
    const LayoutGhost* ghost = ghostFor(id);
    const LayoutSceneBodyRef expected = ghost != nullptr ? LayoutSceneBodyRef(&ghost->body, 0) : reference.body(id);
    const LayoutSceneBodyRef actual = scene.body(id);
    // A body absent from both scenes agrees; one that is absent from just one of them does not.
    const bool agree = (expected == nullptr && actual == nullptr) ||
                       (expected != nullptr && actual != nullptr && expected->start() == actual->start() &&
                        expected->end() == actual->end() && expected->height() == actual->height() &&
                        expected->partition().key == actual->partition().key &&
                        expected->placementClass() == actual->placementClass());
    if (!agree) {
      throw LayoutPolicyViolation(
          "semantic drop changes an occurrence outside the resolved footprint; replan the group", {id});
    }
  };
  std::vector<const LayoutBodyId*> ghostIds;
  for (const LayoutGhost* ghost : ghosts) {
    // Equal ids are adjacent after the sort, so comparing with the last one kept is enough to drop
    // repeats. The union below would otherwise keep them.
    if (ghostIds.empty() || *ghostIds.back() != ghost->id) ghostIds.push_back(&ghost->id);
  }
  // The reference itself prepared (its components reused): every other identity reads the very
  // same body on both sides.
  if (scene.isIdenticalTo(reference)) {
    for (const LayoutBodyId* id : ghostIds) check(*id);
    return;
  }
  // Every identity of the scene's changes, the reference's and the ghosts, once, in ascending order.
  std::vector<const LayoutBodyId*> ids;
  for (const LayoutBodyId& id : scene.changedBodies()) ids.push_back(&id);
  const auto byValue = [](const LayoutBodyId* a, const LayoutBodyId* b) { return *a < *b; };
  const auto merge = [&](std::vector<const LayoutBodyId*> more) {
    std::vector<const LayoutBodyId*> merged;
    merged.reserve(ids.size() + more.size());
    // Both inputs have to be ascending by value, so changedBodies must deliver its ids in that
    // order. An id found in both lists is kept once.
    std::ranges::set_union(ids, more, std::back_inserter(merged), byValue);
    ids = std::move(merged);
  };
  // A body the staged scene changed but the new scene left alone appears only in the reference's
  // list, and it has to be compared too.
  if (&reference != &baseScene) {
    std::vector<const LayoutBodyId*> more;
    for (const LayoutBodyId& id : reference.changedBodies()) more.push_back(&id);
    merge(std::move(more));
  }
  merge(std::move(ghostIds));
  for (const LayoutBodyId* id : ids) check(*id);
}

// Checks that the new scene stacks the connections in the resolved order. Stacks come from the
// scene's changes and from the override, so a proposed reorder that the scene did not carry out is
// examined as well.
void verifyResolvedOrder(const LayoutResolvedGroupTarget& target, const LayoutScene& scene) {
  if (!target.orderOverride) throw LayoutStructuralError("resolved drop requires an existing order proof");
  std::vector<LayoutStackKey> keys;
  std::set<LayoutStackKey> seenKeys;
  for (const LayoutStackKey& key : scene.changedStacks()) {
    if (seenKeys.insert(key).second) keys.push_back(key);
  }
  for (const LayoutStackOrder& order : target.orderOverride->orders()) {
    if (seenKeys.insert(order.key).second) keys.push_back(order.key);
  }
  const LayoutScene& baseScene = target.base.scene();
  for (const LayoutStackKey& key : keys) {
    const LayoutStackOrder* baseOrder = baseScene.orders().find(key);
    const LayoutStackOrder* proposed = target.orderOverride->orderFor(key);
    const LayoutStackOrder* actualOrder = scene.orders().find(key);
    const LayoutOrderSequence* base = baseOrder ? &baseOrder->order : nullptr;
    // A stack without a proposal is expected to keep its base order.
    const LayoutOrderSequence* expected = proposed ? &proposed->order : base;
    const LayoutOrderSequence* actual = actualOrder ? &actualOrder->order : nullptr;
    // An absent order counts as empty, so a stack may appear or vanish as long as it holds
    // nothing.
    if ((expected ? expected->length() : 0) != (actual ? actual->length() : 0)) {
      throw LayoutStructuralError("semantic drop changed the resolved visible membership");
    }
    // Identical sequences need no rank check. An empty actual order has, after the length test,
    // nothing to compare either.
    if ((expected && actual && expected->isIdenticalTo(*actual)) || actual == nullptr || actual->isEmpty()) continue;
    if (base == nullptr || expected == nullptr)
      throw LayoutStructuralError("resolved drop requires an existing order proof");
    const LayoutOrderChangeRef proposal = expected->changesSince(*base);
    const LayoutOrderChangeRef sceneChange = scene.orderChangeFor(key);
    if (!proposal) throw LayoutStructuralError("resolved drop proposal has no incremental order proof");
    if (!sceneChange) throw LayoutStructuralError("resolved drop scene has no incremental order proof");
    // Only bodies named by either change are compared. The others keep their base order on both
    // sides, so with equal lengths and equal ranks for the touched ones, the rest must fill the
    // same places. From A, B, C, D a proposal of D, A, B, C against an actual A, D, B, C fails on
    // D, expected at rank 0 and found at 1.
    std::vector<LayoutBodyId> touched;
    std::unordered_set<LayoutBodyId> seen;
    const auto add = [&](const LayoutBodyId& id) {
      if (seen.insert(id).second) touched.push_back(id);
    };
    for (const LayoutOrderChangeRef& change : {proposal, sceneChange}) {
      change->moved.forEach(add);
      for (const LayoutBodyId& id : change->inserted) add(id);
      change->removed.forEach(add);
    }
    for (const LayoutBodyId& id : touched) {
      const std::int64_t expectedRank = expected->rankOf(id);
      const std::int64_t actualRank = actual->rankOf(id);
      // A body removed on both sides has no rank in either, which counts as agreement.
      if (expectedRank == actualRank) continue;
      std::string message = "shared semantic edit disagrees with the resolved occurrence order: " + id.toString() +
                            " expected rank " + std::to_string(expectedRank) + " (semantic " +
                            std::to_string(semanticBefore(expected, expectedRank)) + "), actual rank " +
                            std::to_string(actualRank) + " (semantic " +
                            std::to_string(semanticBefore(actual, actualRank)) + ")";
      // Long stacks are left out of the text to keep the message bounded.
      if (expected->length() <= 64) message += "; expected " + listText(*expected) + ", actual " + listText(*actual);
      throw LayoutPolicyViolation(std::move(message), {id});
    }
  }
}

// Builds the commit-ready preview for a resolved drop. The edits are compiled against the staged
// version, while the update is prepared from the published projection, so staged changes and
// reordering reach the layout as one step.
LayoutConnectionEditPreview prepareResolvedSemanticEdit(const TimelineLayoutSceneProjection& stagedProjection,
                                                        TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                        const TimelineLayoutSceneProjection& projection,
                                                        const LayoutResolvedGroupTarget& target) {
  const TimelineVersionRef version = stagedProjection.version();
  const std::vector<LayoutConnectionOrderEdit> edits = compileResolvedOrderEdits(TimelineQuery(version), target);
  TimelineVersionRef preview = version;
  if (!edits.empty()) {
    // All edits share one transaction, so if one throws, runForkedEdit rolls back the ones before
    // it.
    const TimelineVersionRef ordered = runForkedEdit(kernel, version, [&](TimelineTransaction& transaction) {
      for (const LayoutConnectionOrderEdit& edit : edits) applyOrderEdit(edit, transaction);
    });
    // The ordered version was forked from the staged one, and commit accepts only a preview based
    // on the kernel's current revision. Composing merges the two steps into one preview for that
    // purpose.
    preview = kernel.composePreview(version, ordered);
  }
  LayoutConnectionVersionOptions options;
  // Without reordering, the staged projection already describes this version and is passed on.
  // After a reorder it would be outdated, so the options stay unset and the projection is derived
  // again.
  if (preview == version) {
    options.projected = stagedProjection;
    options.advancedComponents = target.stagedComponents;
  }
  options.componentInvalidated = targetComponentOwners(target);
  const auto verify = [target](const LayoutScene& scene) {
    verifyResolvedFootprint(target, scene);
    verifyResolvedOrder(target, scene);
  };
  // With components, final positions exist only in the solved scene, so the check waits for the
  // prepared update. Without them the projected scene is final and can be checked before anything
  // is prepared.
  if (engine.currentComponents()) {
    options.validatePrepared = verify;
  } else {
    options.validate = [verify](const TimelineLayoutSceneProjection& projected) { verify(projected.scene()); };
  }
  return prepareConnectionVersion(engine, kernel, projection, preview, options);
}

}  // namespace velmor::timeline::layout::detail
