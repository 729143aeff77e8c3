/*
 * Computes trial layouts for a group of bodies being dragged, against a base version that stays
 * fixed. Each carried body yields a ghost, which holds the requested position, and a reservation,
 * which takes the body's place in the scene. The target resolver proposes an order for the group;
 * the group is then checked for rigidity, the sources are swapped for the reservations, and the
 * new scene is solved. The latest preview is kept as shared state: its reservations are input to
 * the next target resolution, so the order of calls can affect the result.
 */
#include <velmor_timeline/layout/layout_preview.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_incremental_solver.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout {

namespace {

// Distance outward from the stack's primary boundary.
std::int64_t stackDepth(const LayoutPolicy& policy, const LayoutStackKey& key, std::int64_t top) {
  const LayoutStackPolicy* stack = policy.stacks().find(key);
  if (stack == nullptr) throw LayoutStructuralError("layout policy has no stack for the body");
  // Tops shrink going outward above the boundary and grow below it, so the operands swap: with the
  // boundary at 100, a top of 60 above and a top of 140 below are both 40 deep.
  if (stack->isAbove()) {
    return checked::sub_or_throw(stack->primaryBoundary(), top, LayoutOverflow{"above ghost depth"});
  }
  return checked::sub_or_throw(top, stack->primaryBoundary(), LayoutOverflow{"below ghost depth"});
}

}  // namespace

LayoutPreviewVersion::LayoutPreviewVersion(LayoutVersion base, LayoutVersion version, LayoutPreviewMode mode,
                                           std::vector<LayoutGhost> ghosts, std::vector<LayoutReservation> reservations,
                                           std::optional<LayoutResolvedGroupTarget> groupTarget) {
  if (!base.policy().isIdenticalTo(version.policy())) {
    throw LayoutStructuralError("preview policy must match its base version");
  }
  if (mode == LayoutPreviewMode::primaryInsert || mode == LayoutPreviewMode::primaryOverwrite ||
      mode == LayoutPreviewMode::primaryReplace) {
    throw LayoutStructuralError("Primary preview requires an exact target");
  }
  data_ = std::make_shared<const Data>(Data{std::move(base), std::move(version), mode, std::move(ghosts),
                                            std::move(reservations), std::move(groupTarget)});
}

TimelineLayoutPreview::TimelineLayoutPreview(LayoutVersion base, std::optional<TimelineLayoutComponents> components,
                                             LayoutPolicy policy)
    : base_(base),
      components_(std::move(components)),
      policy_(std::move(policy)),
      current_(base, base, LayoutPreviewMode::invalid) {
  if (!policy_.isIdenticalTo(base_.policy())) throw LayoutStructuralError("preview policy must match its base version");
  // Components are optional, but when given they must describe this very scene, since the body ids
  // they return are looked up in the base scene later.
  if (components_ &&
      (components_->version() != base_.kernel() || !components_->solvedScene().isIdenticalTo(base_.scene()))) {
    throw LayoutStructuralError("preview components must own the exact base scene and Kernel version");
  }
}

LayoutPreviewVersion TimelineLayoutPreview::invalid() {
  // Base stands in for the result and no reservations are kept, so the next target resolution
  // starts without any current preview bodies.
  current_ = LayoutPreviewVersion(base_, base_, LayoutPreviewMode::invalid);
  return current_;
}

LayoutPreviewVersion TimelineLayoutPreview::blockedByMediaPrecedence() {
  current_ = LayoutPreviewVersion(base_, base_, LayoutPreviewMode::blockedByMediaPrecedence);
  return current_;
}

// Both deltas count from the base, not from the last preview: if the selection does not constrain
// them, time deltas of 5 and then 8 put a body that starts at 100 at 108, not 113. The resolver's
// mode decides the outcome, and only a connected target leads to a solve.
LayoutPreviewVersion TimelineLayoutPreview::connectedSelection(const LayoutConnectionSelection& selection,
                                                               std::int64_t timeDelta, std::int64_t depthDelta,
                                                               bool audioOutsideOverlaps) {
  const TimelineLayoutSceneProjection& projection = selection.projection();
  // With components, the selection must use the very projection they hold; without them, a
  // projection of the base scene is enough.
  const bool ownsSelection = components_ ? components_->sceneProjection().isIdenticalTo(projection)
                                         : projection.scene().isIdenticalTo(base_.scene());
  if (projection.version() != base_.kernel() || !ownsSelection) {
    throw LayoutStructuralError("selection belongs to another preview base");
  }
  // The delta is constrained once for the whole selection, before a body moves, so the bodies keep
  // their relative times as validateGroup demands.
  const std::int64_t delta = selection.constrainTimeDelta(checkLayoutInt64(timeDelta, "selection time delta"));
  (void)checkLayoutInt64(depthDelta, "selection depth delta");

  // Visible bodies are each followed by the bodies of their component. An id listed twice would
  // make validateGroup throw, as it compares list lengths with the number of distinct ids.
  std::vector<LayoutBodyId> carried;
  for (const LayoutBodyId& id : selection.visibleCarriedBodies()) {
    carried.push_back(id);
    if (components_) {
      const std::vector<LayoutBodyId>& bodies = components_->componentBodies(id);
      carried.insert(carried.end(), bodies.begin(), bodies.end());
    }
  }

  const LayoutScene& scene = base_.scene();
  std::vector<LayoutGhost> ghosts;
  std::vector<LayoutReservation> reservations;
  std::vector<std::pair<LayoutBodyId, LayoutBodyId>> replacements;
  ghosts.reserve(carried.size());
  reservations.reserve(carried.size());
  for (std::size_t i = 0; i < carried.size(); ++i) {
    const LayoutBodyId& id = carried[i];
    const LayoutSceneBodyRef b = scene.body(id);
    if (b == nullptr) throw StateFailure("body is not present in this layout version");
    const LayoutBody moved(id, checked::add_or_throw(b->start(), delta, LayoutOverflow{"selection start"}),
                           checked::add_or_throw(b->end(), delta, LayoutOverflow{"selection end"}), b->height(),
                           b->partition(), b->placementClass());
    const LayoutPlacementRef p = base_.placementOf(id);
    // A positive depth delta moves outward on both sides: from a top of 40, a delta of 10 requests
    // 30 above and 50 below.
    const std::int64_t requestedTop =
        b->partition().key.side == ConnectionSide::above
            ? checked::sub_or_throw(p->top, depthDelta, LayoutOverflow{"selection above top"})
            : checked::add_or_throw(p->top, depthDelta, LayoutOverflow{"selection below top"});
    // The position in the carried list is the ordinal, which keeps the reservation ids apart even
    // where several bodies have the same source().
    const std::int64_t ordinal =
        checked::add_or_throw(std::int64_t{0}, checkLayoutInt64(i, "selection reservation ordinal"),
                              LayoutOverflow{"selection reservation ordinal"});
    const LayoutBodyId reservation = LayoutBodyId::reservation(id.source(), ordinal, 1);
    replacements.emplace_back(id, reservation);
    // Ghost and reservation share interval, height, partition and class. Only the ghost has a
    // requested top; where the reservation lands is left to the solver.
    ghosts.push_back(LayoutGhost{id, moved, requestedTop});
    reservations.push_back(LayoutReservation{id, LayoutBody(reservation, moved.start(), moved.end(), moved.height(),
                                                            moved.partition(), moved.placementClass())});
  }

  // What the user sees now stands for the moved bodies: the reservations of the last version.
  std::unordered_set<LayoutBodyId> sources(carried.begin(), carried.end());
  LayoutGroupTargetOptions options;
  options.audioOutsideOverlaps = audioOutsideOverlaps;
  for (const LayoutReservation& r : current_.reservations()) {
    // The last preview may have been made for another selection, so reservations of bodies not
    // carried now are passed over.
    if (sources.contains(r.source)) options.currentPreviewBodies.emplace_back(r.source, r.body.id());
  }
  LayoutResolvedGroupTarget group = kTimelineLayoutTargetResolver.resolveConnectedGroup(
      base_, components_, current_.version(), ghosts, policy_, options);
  switch (group.mode) {
    case LayoutPreviewMode::connected: {
      if (!group.orderOverride) throw LayoutStructuralError("connected target requires an order proposal");
      // The target was resolved in terms of the source ids, but the scene to be solved holds the
      // reservations, so the proposed order has to name those instead.
      const LayoutOrderOverride override = group.orderOverride->replaceMembers(base_, replacements);
      return connected(std::move(ghosts), std::move(group), override, std::move(reservations));
    }
    case LayoutPreviewMode::blockedByMediaPrecedence:
      return blockedByMediaPrecedence();
    default:
      return invalid();
  }
}

LayoutPreviewVersion TimelineLayoutPreview::connected(std::vector<LayoutGhost> ghosts, LayoutResolvedGroupTarget group,
                                                      const LayoutOrderOverride& override,
                                                      std::vector<LayoutReservation> reservations) {
  // An override that names no base is accepted; one that names a base must name this one.
  if (override.base() && !override.base()->isIdenticalTo(base_)) {
    throw LayoutStructuralError("order proposal belongs to another layout version");
  }
  validateGroup(ghosts, reservations);
  const LayoutVersion version = solveScene(detail::previewSceneWithoutSources(base_, override, reservations));
  LayoutPreviewVersion result(base_, version, LayoutPreviewMode::connected, std::move(ghosts), std::move(reservations),
                              std::move(group));
  // Assigned last, so a throw from the checks or the solve leaves the previous preview current.
  current_ = result;
  return result;
}

// Accepts only a rigid drag: one ghost and one reservation per source, one time shift for the
// whole group, and one depth shift per source stack. It changes nothing and throws on the first
// violation.
void TimelineLayoutPreview::validateGroup(const std::vector<LayoutGhost>& ghosts,
                                          const std::vector<LayoutReservation>& reservations) const {
  std::unordered_map<LayoutBodyId, const LayoutGhost*> ghostOf;
  for (const LayoutGhost& g : ghosts) ghostOf.emplace(g.id, &g);
  std::unordered_set<LayoutBodyId> sources;
  for (const LayoutReservation& r : reservations) sources.insert(r.source);
  // Comparing each set with its list exposes duplicates: ghosts A, A collapse to one entry against
  // a length of 2. With equal sizes, finding every source among the ghosts proves the two groups
  // equal.
  bool sameGroup =
      ghostOf.size() == ghosts.size() && sources.size() == reservations.size() && ghostOf.size() == sources.size();
  for (const LayoutBodyId& s : sources) sameGroup = sameGroup && ghostOf.contains(s);
  if (!sameGroup) throw LayoutStructuralError("ghost and reservation sources must form the same unique group");

  const LayoutScene& scene = base_.scene();
  std::unordered_set<LayoutBodyId> ids;
  for (const LayoutReservation& r : reservations) {
    // An id already in the base scene would make the upsert collide with an existing body instead
    // of adding one.
    if (!ids.insert(r.body.id()).second || scene.body(r.body.id()) != nullptr) {
      throw LayoutStructuralError("reservation identities must be unique and transient");
    }
  }

  std::optional<std::int64_t> timeShift;
  std::map<LayoutStackKey, std::int64_t> depthShifts;
  for (const LayoutReservation& r : reservations) {
    const LayoutSceneBodyRef s = scene.body(r.source);
    if (s == nullptr) throw LayoutStructuralError("reservation source is absent from base");
    if (!r.body.id().isReservation()) throw LayoutStructuralError("reservation body has a non-reservation id");
    const LayoutGhost& g = *ghostOf.at(r.source);
    (void)checked::add_or_throw(g.requestedTop, g.body.height(), LayoutOverflow{"ghost bottom"});
    if (g.body.start() != r.body.start() || g.body.end() != r.body.end() || g.body.height() != r.body.height() ||
        g.body.partition().key != r.body.partition().key || g.body.placementClass() != r.body.placementClass()) {
      throw LayoutStructuralError("ghost and reservation must describe the same transformed body");
    }
    const std::int64_t shift = checked::sub_or_throw(g.body.start(), s->start(), LayoutOverflow{"drag time delta"});
    const std::int64_t endShift = checked::sub_or_throw(g.body.end(), s->end(), LayoutOverflow{"drag end delta"});
    // Equal shifts at both ends keep the duration, and equality with the earlier bodies keeps
    // their spacing: once 100-150 has moved to 110-160, every other body must move by 10 as well.
    if (shift != endShift || (timeShift && *timeShift != shift)) {
      throw LayoutStructuralError("rigid drag must preserve relative time and duration");
    }
    timeShift = shift;
    // Depths are compared rather than tops, each from the boundary of its own stack, so the check
    // also works for a ghost that changes stack. Above a boundary of 100, going from top 80 to top
    // 60 is a shift from 20 to 40, that is 20.
    const std::int64_t depthShift = checked::sub_or_throw(
        stackDepth(policy_, g.body.partition().key, g.requestedTop),
        stackDepth(policy_, s->partition().key, base_.placementOf(r.source)->top), LayoutOverflow{"drag depth delta"});
    // The first body of a source stack records the shift and the later ones must match it; bodies
    // from different stacks may shift by different amounts.
    const auto [entry, fresh] = depthShifts.try_emplace(s->partition().key, depthShift);
    if (!fresh && entry->second != depthShift) {
      throw LayoutStructuralError("rigid drag must preserve relative requested depth");
    }
  }
}

namespace detail {

// Derives the scene to solve from the base: sources out, reservations in. A stack with an order in
// the override uses it as given; in any other source stack, a reservation that stays takes the
// rank of its source.
LayoutScene previewSceneWithoutSources(const LayoutVersion& base, const LayoutOrderOverride& override,
                                       const std::vector<LayoutReservation>& reservations) {
  const LayoutScene& scene = base.scene();
  LayoutOrderMetrics metrics;
  std::vector<LayoutStackOrder> orders = override.orders();
  const auto hasOrder = [&](const LayoutStackKey& key) { return override.orderFor(key) != nullptr; };

  LayoutSceneDelta delta;
  std::vector<LayoutStackKey> stacks;
  std::map<LayoutStackKey, std::vector<std::pair<std::int64_t, const LayoutReservation*>>> slotsOf;
  for (const LayoutReservation& r : reservations) {
    delta.removedBodies.push_back(r.source);
    delta.upsertBodies.push_back(r.body);
    const LayoutStackKey& key = scene.body(r.source)->partition().key;
    if (hasOrder(key)) continue;
    const LayoutStackOrder* order = scene.orders().find(key);
    // A missing stack order is given rank -1, so it ends in the same error as a source that its
    // order does not contain.
    const std::int64_t rank = order != nullptr ? order->order.rankOf(r.source, &metrics) : -1;
    if (rank < 0) throw LayoutStructuralError("reservation source is absent from its stack order");
    auto [entry, fresh] = slotsOf.try_emplace(key);
    // Keys are kept in the order first met, so the orders appended below follow the reservations
    // rather than the map's sorting.
    if (fresh) stacks.push_back(key);
    entry->second.emplace_back(rank, &r);
  }
  for (const LayoutStackKey& key : stacks) {
    auto& list = slotsOf.at(key);
    // Sorted high to low and then walked from the back, the ranks come out ascending: 5, 2, 9 is
    // stored as 9, 5, 2 and read as 2, 5, 9.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::int64_t> slots;
    std::vector<LayoutBodyId> refills;
    std::vector<std::int64_t> erase;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const LayoutReservation& r = *it->second;
      if (r.body.partition().key == key) {
        slots.push_back(it->first);
        refills.push_back(r.body.id());
      } else if (hasOrder(r.body.partition().key)) {
        // The destination's own order already places this reservation, so here the source's rank
        // only has to be vacated.
        erase.push_back(it->first);
      } else {
        throw LayoutStructuralError("cross-stack reservation requires an explicit destination order");
      }
    }
    // Refilling comes before erasing because the slots are ranks in the base order, which an erase
    // would shift.
    LayoutOrderSequence sequence = scene.orders().find(key)->order.refillSlotsInternal(slots, refills, &metrics, true);
    // Highest rank first, so the ranks still to be erased stay valid: with 2 and 5 to go, erasing
    // 2 first would move the member at 5 to 4.
    for (auto rank = erase.rbegin(); rank != erase.rend(); ++rank) sequence = sequence.erased(*rank, *rank + 1);
    orders.push_back(LayoutStackOrder{key, std::move(sequence), nullptr});
  }
  delta.upsertOrders = std::move(orders);
  return scene.delta(delta);
}

}  // namespace detail

LayoutVersion TimelineLayoutPreview::solveScene(const LayoutScene& scene) const {
  // A scene without changed stacks needs no solve, and the base version itself is the answer.
  if (scene.changedStacks().isEmpty()) return base_;
  if (kTimelineIncrementalLayoutSolver.canApply(policy_, base_, scene)) {
    // The engine's switch: past it, re-placing body by body costs more than solving the changed
    // stacks afresh (a drop near the start of a long stack, a dense overlap); a reflow that
    // cascades further than it looked is given up for the same solve.
    if (!detail::reflowFavoursFullSolve(base_, scene)) {
      // No budget, or a reflow that returns nothing within it, falls through to solving the
      // changed stacks below.
      if (const auto budget = kTimelineIncrementalLayoutSolver.reflowBudget(base_, scene)) {
        if (auto reflowed =
                kTimelineIncrementalLayoutSolver.reflowWithin(*budget, base_.kernel(), policy_, base_, scene)) {
          return reflowed->layout;
        }
      }
    }
    return kTimelineLayoutSolver.solveChangedStacks(base_.kernel(), policy_, base_, scene);
  }
  // Reached when the incremental solver cannot build on the base: the whole scene is solved, and
  // the metrics are dropped.
  LayoutSolveMetrics metrics;
  return kTimelineLayoutSolver.solve(base_.kernel(), &metrics, policy_, scene);
}

}  // namespace velmor::timeline::layout
