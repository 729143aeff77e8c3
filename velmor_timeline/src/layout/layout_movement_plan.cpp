/*
 * Works out what a move of selected clips takes along: the roots that move, the bodies carried
 * with them, the root each carried body belongs to, and the bounds over the carried starts. The
 * selection is checked and split into primary and connected clips first. With no primary clip,
 * LayoutConnectionSelection supplies the roots, the carried bodies and the bounds; otherwise
 * connected clips already hanging from a selected primary clip give up being roots, and the kernel
 * query supplies the rest. The roots then determine the carried list, which in turn feeds the root
 * map and the bounds, so the steps depend on this order.
 */
#include <velmor_timeline/layout/layout_movement_plan.hpp>

#include <unordered_set>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {

namespace {

// The body carrying body's element: the element body of its connection's anchor.
std::optional<LayoutBodyId> anchorBodyOf(const TimelineQuery& query, const LayoutBodyId& body) {
  const auto connection = query.connectionForTarget(body.source());
  // No connection has this element as its target, so the anchor chain ends here; both chain walks
  // below stop on the empty result.
  if (!connection) return std::nullopt;
  return LayoutBodyId::element(connection->anchor());
}

// Splits the selection into primary roots and visible connected clips, checking each clip.
void classifySelection(const TimelineQuery& query, const LayoutScene& scene, std::span<const LayoutBodyId> selected,
                       StorylineHandle storyline, std::vector<LayoutBodyId>& primaryRoots,
                       std::vector<LayoutBodyId>& connected) {
  for (const LayoutBodyId& id : selected) {
    // The tests short-circuit, so localContext is asked only about an element body that has an
    // owner.
    if (!id.isElement() || !query.ownerOf(id.source()) || query.localContext(id.source()).storyline != storyline) {
      throw LayoutStructuralError("movement requires same-definition semantic clips");
    }
    // A clip that is not connected must also hold its own position in the storyline; a matching
    // local context is not enough to make it a primary root.
    if (!isLiveConnectedClip(query, id.source())) {
      if (query.positionOf(id.source()).storyline != storyline) {
        throw LayoutStructuralError("movement requires primary roots in the selected storyline");
      }
      primaryRoots.push_back(id);
      continue;
    }
    // Only connected clips must have a scene body. A primary root may lack one, and
    // carriedStartBounds then takes its start from the kernel.
    const LayoutSceneBodyRef body = scene.body(id);
    if (body == nullptr || body->partition().key.storyline != storyline) {
      throw LayoutStructuralError("movement requires visible connected clips");
    }
    connected.push_back(id);
  }
}

// The movement roots of the connected clips no selected primary root carries already.
std::vector<LayoutBodyId> freeConnectedRoots(const TimelineQuery& query, std::span<const LayoutBodyId> primaryRoots,
                                             std::span<const LayoutBodyId> connected) {
  std::unordered_set<LayoutBodyId> primarySet(primaryRoots.begin(), primaryRoots.end());
  // Follows the anchors up to a primary root; absent when a non-connected element comes first.
  const auto hasPrimaryAncestor = [&](const LayoutBodyId& start) {
    std::optional<LayoutBodyId> at = start;
    std::unordered_set<LayoutBodyId> visited;
    // The insert fails on a body already visited, so a circular anchor chain ends the walk with
    // false instead of looping.
    while (at && visited.insert(*at).second) {
      // This test has to precede the connected-clip test: a primary root is not a connected clip,
      // so the reverse order would return false on the very body being looked for. With C anchored
      // to B and B to the selected primary A, the walk passes C and B and returns true at A.
      if (primarySet.contains(*at)) return true;
      if (!isLiveConnectedClip(query, at->source())) return false;
      at = anchorBodyOf(query, *at);
    }
    return false;
  };
  std::vector<LayoutBodyId> connectedRoots;
  std::vector<ElementHandle> free;
  for (const LayoutBodyId& id : connected) {
    // A clip under a selected primary root must not become a root itself, or rootsOfCarried would
    // map it to itself instead of to that primary root.
    if (!hasPrimaryAncestor(id)) free.push_back(id.source());
  }
  if (!free.empty()) {
    for (const ElementHandle root : query.connectionMovementRoots(free)) {
      connectedRoots.push_back(LayoutBodyId::element(root));
    }
  }
  return connectedRoots;
}

// The roots, then every clip connected in their subtrees within the storyline, each once.
std::vector<LayoutBodyId> carriedByRoots(const TimelineQuery& query, const std::vector<LayoutBodyId>& roots,
                                         StorylineHandle storyline) {
  std::vector<LayoutBodyId> carried = roots;
  // Seeded with the roots, so a root that is also a connection target in another root's subtree is
  // not appended a second time.
  std::unordered_set<LayoutBodyId> seen(carried.begin(), carried.end());
  std::vector<ElementHandle> rootElements;
  for (const LayoutBodyId& r : roots) rootElements.push_back(r.source());
  const auto sameStoryline = [storyline](StorylineHandle local) { return local == storyline; };
  for (const ConnectionRecord& c : query.connectionsInElementSubtrees(rootElements, sameStoryline)) {
    const LayoutBodyId body = LayoutBodyId::element(c.target());
    if (seen.insert(body).second) carried.push_back(body);
  }
  return carried;
}

// Maps every carried body to the root whose anchor chain reaches it.
std::unordered_map<LayoutBodyId, LayoutBodyId> rootsOfCarried(const TimelineQuery& query,
                                                              std::span<const LayoutBodyId> roots,
                                                              std::span<const LayoutBodyId> carried) {
  std::unordered_map<LayoutBodyId, LayoutBodyId> rootOf;
  // Each root maps to itself before any walk begins, which makes a walk stop at the nearest root.
  for (const LayoutBodyId& r : roots) rootOf.emplace(r, r);
  for (const LayoutBodyId& body : carried) {
    std::vector<LayoutBodyId> path;
    std::optional<LayoutBodyId> at = body;
    // The map doubles as a memo. For a chain D, C, B up to root A, the walk from D collects all
    // three and files them under A; a later walk from C stops at once with an empty path.
    while (at && !rootOf.contains(*at)) {
      path.push_back(*at);
      at = anchorBodyOf(query, *at);
    }
    // A chain that runs out before meeting a root leaves its bodies without an entry, so a carried
    // body is not certain to be in the map.
    if (!at) continue;
    const LayoutBodyId root = rootOf.at(*at);
    for (const LayoutBodyId& passed : path) rootOf.emplace(passed, root);
  }
  return rootOf;
}

// Bounds over the carried bodies' starts: the scene's where visible, the kernel's otherwise.
LayoutMovementBounds carriedStartBounds(const TimelineQuery& query, const LayoutScene& scene,
                                        std::span<const LayoutBodyId> carried) {
  std::vector<std::int64_t> starts;
  for (const LayoutBodyId& id : carried) {
    const LayoutSceneBodyRef body = scene.body(id);
    starts.push_back(body != nullptr ? body->start() : query.localContext(id.source()).start);
  }
  // This function runs only when there is a primary root, and the carried list begins with the
  // roots, so starts is never empty here.
  return LayoutMovementBounds(starts);
}

}  // namespace

LayoutMovementPlan LayoutMovementPlan::build(const TimelineLayoutSceneProjection& projection,
                                             std::span<const LayoutBodyId> bodies, StorylineHandle storyline) {
  // The clips are checked against storyline while the scene comes from the projection, so both
  // must mean the same definition.
  if (projection.definition() != storyline) {
    throw LayoutStructuralError("movement storyline does not match the projection");
  }
  std::vector<LayoutBodyId> selected(bodies.begin(), bodies.end());
  std::unordered_set<LayoutBodyId> unique(selected.begin(), selected.end());
  // A repeat shows as a smaller set: A, B, A gives three entries but two unique ones.
  if (selected.empty() || unique.size() != selected.size()) {
    throw LayoutStructuralError("movement requires a unique nonempty selection");
  }
  const TimelineQuery& query = projection.version()->sharedQuery();
  const LayoutScene& scene = projection.scene();
  std::vector<LayoutBodyId> primaryRoots;
  std::vector<LayoutBodyId> connected;
  classifySelection(query, scene, selected, storyline, primaryRoots, connected);

  std::optional<LayoutConnectionSelection> selection;
  std::vector<LayoutBodyId> connectedRoots;
  // The selection is not empty, so without primary roots there is at least one connected clip to
  // build from.
  if (primaryRoots.empty()) {
    selection = LayoutConnectionSelection::build(projection, connected);
  } else {
    connectedRoots = freeConnectedRoots(query, primaryRoots, connected);
  }

  // At most one of the two lists appended below has entries, since connectedRoots is filled only
  // when selection is absent.
  std::vector<LayoutBodyId> roots = primaryRoots;
  roots.insert(roots.end(), connectedRoots.begin(), connectedRoots.end());
  if (selection) roots.insert(roots.end(), selection->roots().begin(), selection->roots().end());

  std::vector<LayoutBodyId> carried =
      selection ? selection->visibleCarriedBodies() : carriedByRoots(query, roots, storyline);
  std::unordered_map<LayoutBodyId, LayoutBodyId> rootOf = rootsOfCarried(query, roots, carried);
  LayoutMovementBounds bounds = selection ? selection->movementBounds() : carriedStartBounds(query, scene, carried);
  // The locals are moved out here, so everything that reads carried, the roots or selection has to
  // be finished above.
  return LayoutMovementPlan(std::move(selected), std::move(primaryRoots), std::move(connectedRoots),
                            std::move(selection), std::move(carried), std::move(rootOf), std::move(bounds));
}

}  // namespace velmor::timeline::layout
