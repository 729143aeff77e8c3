#pragma once
// TimelineLayoutSolver: the full depth solver, and the placement rule both solvers share.
//
// Gravity towards the primary storyline in semantic order: within one partition each body goes just
// outside every earlier body that overlaps it in time (lane one above their highest, near edge one
// inter-body gap beyond their farthest far edge, never nearer than the primary gap); a later body
// never fills a hole. Each partition costs O(n log n): coordinate compression and three lazy
// range-maximum trees (lane, depth, audio) sized by the partition's own coordinates.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_scene.hpp>
#include <velmor_timeline/layout/layout_solve_metrics.hpp>
#include <velmor_timeline/layout/layout_version.hpp>

namespace velmor::timeline::layout {

// A body's far depth (local, from the stack's boundary) and its unprojected placement.
struct LayoutResolvedPlacement {
  std::int64_t farDepth;
  LayoutPlacement placement;
};

// The placement of body given what the earlier overlapping bodies of its partition amount to: the
// earliest audio-only one (audioNeighbour), the one with the highest lane (laneSupport, lane), the
// one with the largest far depth (topSupport, reach); none, 0 and 0 when there are none.
// LayoutPolicyViolation "audio-only connected bodies are not admitted above Primary" and
// "time-overlapping audio is inward of visual content"; LayoutNumericOverflow.
[[nodiscard]] LayoutResolvedPlacement resolveLayoutPlacement(const std::optional<LayoutBodyId>& audioNeighbour,
                                                             const LayoutBody& body,
                                                             const std::optional<LayoutBodyId>& laneSupport,
                                                             std::int64_t reach, std::int64_t lane,
                                                             const LayoutStackPolicy& stackPolicy,
                                                             const std::optional<LayoutBodyId>& topSupport);

class TimelineLayoutSolver {
 public:
  // The complete layout of scene under policy, stamped with kernel; metrics may be null. Nothing is
  // returned in part: every failure aborts the solve.
  [[nodiscard]] LayoutVersion solve(LayoutKernelVersion kernel, LayoutSolveMetrics* metrics, const LayoutPolicy& policy,
                                    const LayoutScene& scene) const;
  // The layout solve would give, for a scene made by one delta of previous's scene under previous's
  // policy (anything else is solved whole): the stacks the delta left alone are shared with
  // previous, the others checked and solved afresh, except that a partition's bodies from some tick
  // on that are its previous ones moved by one time delta (a ripple's later bodies), once they meet
  // the previous skyline moved by one lane and depth delta, keep their placements so moved and
  // their interval index entries as one shift. Where differing is given and the stacks were
  // solved against previous, it receives, ascending, the bodies whose stored placement differs from
  // previous's (gone, new or not equal), leaving out the members of the scene's runs (the scene
  // names them changed); it is left alone where the scene was solved whole.
  [[nodiscard]] LayoutVersion solveChangedStacks(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                                 const LayoutVersion& previous, const LayoutScene& scene,
                                                 std::optional<std::vector<LayoutBodyId>>* differing = nullptr) const;
};

inline constexpr TimelineLayoutSolver kTimelineLayoutSolver{};

}  // namespace velmor::timeline::layout
