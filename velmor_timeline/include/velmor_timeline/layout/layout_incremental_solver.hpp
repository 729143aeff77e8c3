#pragma once
// TimelineIncrementalLayoutSolver: certificate-local reflow.
//
// Derives the layout of a scene from the layout of its direct predecessor scene under the same
// policy object, placing again only the bodies the change can reach: a body that changed, one that
// rested on a body that moved, or one that an earlier overlapping body (before or after the change)
// changed or moved. Every body gets the placement, certificate included, that the full solver gives
// it for the new scene. The work is proportional to the changed bodies, the bodies overlapping their
// old and new footprints and the bodies that actually move, each a logarithmic persistent-map or
// treap step; every structure the change does not touch is shared with the previous layout, which
// is never changed.

#include <vector>

#include <velmor_timeline/layout/layout_domain_tree.hpp>
#include <velmor_timeline/layout/layout_solve_metrics.hpp>
#include <velmor_timeline/layout/layout_version.hpp>

namespace velmor::timeline::layout {

struct IncrementalLayoutResult {
  LayoutVersion layout;
  // Ascending: every changed body of the scene (removed ones too) and every body the solve moved.
  std::vector<LayoutBodyId> changedBodies;
  LayoutSolveMetrics metrics;
  // By stack key, then by the domain's rank in its stack's domain tree.
  std::vector<LayoutDomainShift> domainShifts;
};

class TimelineIncrementalLayoutSolver {
 public:
  // Whether scene may be laid out from previous by reflow; pure.
  [[nodiscard]] bool canApply(const LayoutPolicy& policy, const LayoutVersion& previous,
                              const LayoutScene& scene) const;
  // LayoutStructuralError "scene delta is not eligible for certificate-local reflow" unless canApply;
  // the placement rule's, interval index's and domain tree's failures propagate. No partial layout.
  [[nodiscard]] IncrementalLayoutResult solve(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                              const LayoutVersion& previous, const LayoutScene& scene) const;
};

inline constexpr TimelineIncrementalLayoutSolver kTimelineIncrementalLayoutSolver{};

// The map with body's certificate moved from oldSupport to newSupport; an emptied set leaves the
// map. The same map when the supports are equal.
[[nodiscard]] LayoutReverseSupports replaceLayoutReverseSupport(const LayoutReverseSupports& map,
                                                                const LayoutBodyId& body,
                                                                const std::optional<LayoutBodyId>& newSupport,
                                                                const std::optional<LayoutBodyId>& oldSupport);

}  // namespace velmor::timeline::layout
