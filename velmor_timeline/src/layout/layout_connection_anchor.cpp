/*
 * Works out where the roots of a connection selection attach once the selection is shifted in
 * time. The delta is constrained for the selection as a whole, then converted per storyline. A
 * root keeps its anchor if the shifted attachment still falls on it, and otherwise takes one found
 * in the same storyline. A root with no legal anchor throws, so the caller gets placements for the
 * whole selection, in root order, or none.
 */
#include <velmor_timeline/layout/layout_connection_anchor.hpp>

#include <unordered_map>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout {

std::vector<LayoutConnectionAnchorPlacement> LayoutConnectionAnchorResolver::resolve(
    const LayoutConnectionSelection& selection, std::int64_t delta) const {
  delta = selection.constrainTimeDelta(checkLayoutInt64(delta, "anchor project delta"));
  const TimelineQuery query = selection.projection().version()->query();
  const LayoutScene& scene = selection.projection().scene();
  std::unordered_map<std::int64_t, std::int64_t> scopeDeltas;
  std::vector<LayoutConnectionAnchorPlacement> placements;
  placements.reserve(selection.roots().size());
  for (const LayoutBodyId& root : selection.roots()) {
    const StorylineHandle storyline = scene.body(root)->partition().key.storyline;
    // Roots in one storyline share a converted delta, so the conversion runs once per packed
    // storyline key.
    auto scope = scopeDeltas.find(storyline.packedKey());
    if (scope == scopeDeltas.end()) {
      scope = scopeDeltas.emplace(storyline.packedKey(), query.definitionDeltaInContext(delta, storyline)).first;
    }
    const std::int64_t scopeDelta = scope->second;
    const ConnectionRecord connection = *query.connectionForTarget(root.source());
    const LocalContext local = query.localContext(root.source());
    if (local.storyline != storyline) throw LayoutStructuralError("anchor selection scope mismatch");

    const std::int64_t targetStart =
        checked::add_or_throw(local.start, scopeDelta, LayoutOverflow{"anchor target start"});
    const std::int64_t targetEnd = checked::add_or_throw(targetStart, query.element(root.source()).duration(),
                                                         LayoutOverflow{"anchor target end"});
    const std::int64_t preferred =
        checked::add_or_throw(targetStart, connection.targetTime(), LayoutOverflow{"preferred attachment"});
    const std::int64_t anchorStart = query.localContext(connection.anchor()).start;
    const std::int64_t anchorEnd = checked::add_or_throw(anchorStart, query.element(connection.anchor()).duration(),
                                                         LayoutOverflow{"original anchor end"});
    // The anchor is read at its unshifted position, and its range is half-open. With an anchor
    // over 100 to 200, a target moved to 150 and a target time of 10, the preferred point is 160
    // and 60 is stored relative to the anchor. A point at 200 is kept only for a zero delta, so an
    // end-edge attachment survives an unmoved drop.
    const bool onAnchor = anchorStart <= preferred && preferred < anchorEnd;
    if (onAnchor || (preferred == anchorEnd && scopeDelta == 0)) {
      placements.push_back({root, connection.anchor(),
                            checked::sub_or_throw(preferred, anchorStart, LayoutOverflow{"retained anchor point"}),
                            connection.targetTime()});
      continue;
    }
    const auto found = query.storylineAnchorPoint(storyline, targetStart, targetEnd, preferred);
    if (!found) {
      throw LayoutPolicyViolation(
          "drop has no legal same-scope anchor; a Storyline extension or migration plan is required", {root});
    }
    // The found tick may differ from the preferred one. The target keeps its shifted start, and
    // its attachment point is recomputed against that start.
    placements.push_back({root, found->anchor, found->anchorTime,
                          checked::sub_or_throw(found->tick, targetStart, LayoutOverflow{"resolved target point"})});
  }
  return placements;
}

}  // namespace velmor::timeline::layout
