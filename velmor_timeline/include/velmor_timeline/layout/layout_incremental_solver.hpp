#pragma once
// TimelineIncrementalLayoutSolver: certificate-local reflow.
//
// Derives the layout of a scene from the layout of its direct predecessor scene under the same
// policy object, placing again only the bodies the change can reach: a body that changed, one that
// rested on a body that changed or moved, or a later one that an overlapping body which changed or
// moved now equals or passes a support of (a body that passes no support of its later neighbours
// leaves them where they are). Every body gets the placement, certificate included, that the full
// solver gives it for the new scene. The work is proportional to the changed bodies, the bodies
// their new footprints meet and the bodies that actually move, each a logarithmic persistent-map or
// treap step; the placements made are written to the placement map and the interval indexes in one
// pass at the end (a partition where a third of the bodies take a new depth is indexed afresh).
// Every structure the change does not touch is shared with the previous layout, which is never
// changed.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_timeline/layout/layout_changed_body_list.hpp>
#include <velmor_timeline/layout/layout_domain_tree.hpp>
#include <velmor_timeline/layout/layout_solve_metrics.hpp>
#include <velmor_timeline/layout/layout_version.hpp>

namespace velmor::timeline::layout {

struct IncrementalLayoutResult {
  LayoutVersion layout;
  // Ascending: every changed body of the scene (removed ones too) and every body the solve moved;
  // a solve afresh shares the scene's runs for their members.
  LayoutChangedBodyList changedBodies;
  LayoutSolveMetrics metrics;
  // By stack key, then by the domain's rank in its stack's domain tree.
  std::vector<LayoutDomainShift> domainShifts;
};

class TimelineIncrementalLayoutSolver {
 public:
  // Whether scene may be laid out from previous by reflow; pure.
  [[nodiscard]] bool canApply(const LayoutPolicy& policy, const LayoutVersion& previous,
                              const LayoutScene& scene) const;
  // The layout of scene, never much dearer than solving its changed stacks afresh: a delta that
  // counts say would cost more is solved afresh at once, and a reflow that outgrows
  // reflowBudget(previous, scene) is abandoned for that solve. Either way the same result as reflow
  // (metrics aside).
  // LayoutStructuralError "scene delta is not eligible for certificate-local reflow" unless canApply;
  // the placement rule's, interval index's and domain tree's failures propagate. No partial layout.
  [[nodiscard]] IncrementalLayoutResult solve(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                              const LayoutVersion& previous, const LayoutScene& scene) const;
  // Reflow alone, however far it reaches; the same checks and failures.
  [[nodiscard]] IncrementalLayoutResult reflow(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                               const LayoutVersion& previous, const LayoutScene& scene) const;
  // Reflow given up (none) once its work passes budget; the same checks and failures.
  [[nodiscard]] std::optional<IncrementalLayoutResult> reflowWithin(std::int64_t budget, LayoutKernelVersion kernel,
                                                                    const LayoutPolicy& policy,
                                                                    const LayoutVersion& previous,
                                                                    const LayoutScene& scene) const;
  // Reflow's result by a full solve of the changed stacks: the same layout, changed bodies and
  // domain shifts, with empty metrics. The same checks and failures.
  [[nodiscard]] IncrementalLayoutResult solveAfresh(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                                    const LayoutVersion& previous, const LayoutScene& scene) const;
  // What a reflow of scene from previous may spend before it is given up for a fresh solve of the
  // changed stacks, in reflow work (each body re-placed counts kReflowPlaceWork, each candidate an
  // interval query yields one, each body moved the writing of its new place): half a fresh solve,
  // or up to a whole one where bodies that lose their place shed dependants and the later bodies of
  // their stacks cannot cost more than two thirds of one (past that a reflow saves nothing), or their
  // dependants, followed, do not; where one body's later bodies can cost more than a whole one, its
  // dependants are followed: half a fresh solve while the cascade they make stays within a quarter
  // of one, none once it passes that. None also where a body enters its stack early in the order
  // of a stretch it meets more of than a fresh solve affords re-placing. None sends the solve
  // afresh at once.
  [[nodiscard]] std::optional<std::int64_t> reflowBudget(const LayoutVersion& previous, const LayoutScene& scene) const;

  static constexpr std::int64_t kReflowPlaceWork = 32;
  // A fresh solve of one body of the changed stacks, in the same units.
  static constexpr std::int64_t kFreshSolveWork = 40;
  // Small scenes always reflow to the end: below this much work nothing is worth abandoning.
  static constexpr std::int64_t kReflowBudgetFloor = 4096;
};

inline constexpr TimelineIncrementalLayoutSolver kTimelineIncrementalLayoutSolver{};

// The map with body's certificate moved from oldSupport to newSupport; an emptied set leaves the
// map. The same map when the supports are equal.
namespace detail {
// Whether reflowing scene from previous would cost more than solving it afresh: past a share of
// changed bodies. Reads counts only.
[[nodiscard]] bool reflowFavoursFullSolve(const LayoutVersion& previous, const LayoutScene& scene);
}  // namespace detail

[[nodiscard]] LayoutReverseSupports replaceLayoutReverseSupport(const LayoutReverseSupports& map,
                                                                const LayoutBodyId& body,
                                                                const std::optional<LayoutBodyId>& newSupport,
                                                                const std::optional<LayoutBodyId>& oldSupport);

}  // namespace velmor::timeline::layout
