#pragma once
// LayoutIntervalIndex: the solved bodies of one partition in two persistent treaps.
//
// The interval treap is keyed by (start, id) and carries maxEnd and maxFarDepth per subtree; the
// depth treap is keyed by (near depth, id) and carries minStart, maxEnd and maxFarDepth. Both hold
// exactly the same bodies, and both take a body's priority from its identity and start alone, so
// the same body has the same priority in every version and both treaps. Depths are local: distances
// from the stack's boundary, away from the primary storyline, before domain projection.
//
// Cost: query and queryRectangleBodiesInto are O(log n + k) expected and allocate only the result
// (the rectangle query appends to a caller-owned list); construction is O(n log n); updated and
// withFarDepth rebuild O(log n) nodes per treap and share the rest. The body pointers the rectangle
// query hands out stay valid while any index sharing their nodes lives.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_solve_metrics.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>

namespace velmor::timeline::layout {

// The arguments of LayoutIntervalIndex::updated: take oldBody out, put newBody in at farDepth.
struct LayoutIntervalUpdate {
  std::optional<LayoutBody> oldBody = std::nullopt;
  std::optional<LayoutBody> newBody = std::nullopt;
  std::optional<std::int64_t> farDepth = std::nullopt;
};

class LayoutIntervalIndex {
 public:
  struct IntervalNode : RefCounted {
    IntervalNode(LayoutBody b, std::int64_t far, std::uint32_t p, Ref<const IntervalNode> l, Ref<const IntervalNode> r);
    LayoutBody body;
    std::uint32_t priority;
    std::int64_t maxEnd;
    std::int64_t farDepth;
    std::int64_t maxFarDepth;
    Ref<const IntervalNode> left;
    Ref<const IntervalNode> right;
  };
  struct DepthNode : RefCounted {
    DepthNode(LayoutBody b, std::int64_t near, std::int64_t far, std::uint32_t p, Ref<const DepthNode> l,
              Ref<const DepthNode> r);
    LayoutBody body;
    std::int64_t nearDepth;
    std::int64_t farDepth;
    std::uint32_t priority;
    std::int64_t minStart;
    std::int64_t maxEnd;
    std::int64_t maxFarDepth;
    Ref<const DepthNode> left;
    Ref<const DepthNode> right;
  };

  LayoutIntervalIndex() noexcept = default;
  // The index of one partition: every identity needs a body and an unprojected placement.
  LayoutIntervalIndex(const std::vector<LayoutBodyId>& ids, const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies,
                      const PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>& placements,
                      const LayoutStackPolicy& stackPolicy);

  // Identities of the bodies meeting [start, end), in (start, id) order.
  [[nodiscard]] std::vector<LayoutBodyId> query(std::int64_t start, std::int64_t end) const;
  // Clears output and appends the bodies meeting [start, end) whose depth interval meets the open
  // interval (nearLimit, farLimit), in (near depth, id) order.
  void queryRectangleBodiesInto(std::int64_t start, std::int64_t end, double nearLimit, double farLimit,
                                std::vector<const LayoutBody*>& output) const;
  // The index with oldBody taken out (with the geometry the index holds for it) and newBody put in.
  [[nodiscard]] LayoutIntervalIndex updated(const LayoutIntervalUpdate& update) const;
  // The index with a held body's far depth changed; this same index when it is unchanged.
  [[nodiscard]] LayoutIntervalIndex withFarDepth(const LayoutBody& body, std::int64_t farDepth,
                                                 LayoutSolveMetrics* metrics = nullptr) const;

  [[nodiscard]] bool isEmpty() const noexcept { return !intervalRoot_; }
  [[nodiscard]] bool isIdenticalTo(const LayoutIntervalIndex& other) const noexcept {
    return intervalRoot_ == other.intervalRoot_ && depthRoot_ == other.depthRoot_;
  }
  [[nodiscard]] const IntervalNode* intervalRoot() const noexcept { return intervalRoot_.get(); }
  [[nodiscard]] const DepthNode* depthRoot() const noexcept { return depthRoot_.get(); }

 private:
  LayoutIntervalIndex(Ref<const IntervalNode> intervals, Ref<const DepthNode> depths)
      : intervalRoot_(std::move(intervals)), depthRoot_(std::move(depths)) {}

  Ref<const IntervalNode> intervalRoot_;
  Ref<const DepthNode> depthRoot_;
};

}  // namespace velmor::timeline::layout
