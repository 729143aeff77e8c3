#pragma once
// The kernel connection-order edits that realise a resolved group target, and the checks that the
// prepared scene holds exactly the promised order and footprint.
//
// The kernel keeps one connection order per anchor scope and side; a layout stack maps onto one of
// them. A slot refill becomes a permutation of the slots its moved members hold, a sparse move a
// sparse connection move to a lifted boundary. A disagreement between the prepared scene and the
// promise is reported, never repaired.

#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {

// Connections of one scope and side, in the order in which they take the slots they hold now.
struct LayoutConnectionPermutation {
  std::vector<ConnectionId> connections;
};

// Connections, in their current order, moved to a boundary of the destination side.
struct LayoutSparseConnectionMove {
  std::vector<ConnectionId> connections;
  ConnectionSide side = ConnectionSide::above;
  ConnectionOrderBoundary boundary;
};

using LayoutConnectionOrderEdit = std::variant<LayoutConnectionPermutation, LayoutSparseConnectionMove>;

namespace detail {

void applyOrderEdit(const LayoutConnectionOrderEdit& edit, TimelineTransaction& transaction);

// Runs the target's order edits on the staged version and prepares the verified preview.
[[nodiscard]] LayoutConnectionEditPreview prepareResolvedSemanticEdit(
    const TimelineLayoutSceneProjection& stagedProjection, TimelineLayoutEngine& engine, TimelineKernel& kernel,
    const TimelineLayoutSceneProjection& projection, const LayoutResolvedGroupTarget& target);

// Permutations first, then sparse moves; equal sparse moves compile once.
[[nodiscard]] std::vector<LayoutConnectionOrderEdit> compileResolvedOrderEdits(const TimelineQuery& query,
                                                                               const LayoutResolvedGroupTarget& target);

[[nodiscard]] std::vector<LayoutConnectionPermutation> compileSlotPermutations(
    const LayoutVersion& baseLayout, const PersistentLayoutMap<LayoutStackKey, LayoutStackOrder>* stagedOrders,
    const std::vector<LayoutStackOrder>& refillOrders, const TimelineQuery& query);

// A layout boundary as a kernel boundary: from the following body backwards past moved elements.
[[nodiscard]] ConnectionOrderBoundary liftGroupBoundary(const TimelineQuery& query, const LayoutOrderBoundary& boundary,
                                                        const std::unordered_set<std::int64_t>& moved);

// The expanded owners the target touches, each once, that the components depend on.
[[nodiscard]] std::vector<LayoutBodyId> targetComponentOwners(const LayoutResolvedGroupTarget& target);

void verifyResolvedFootprint(const LayoutResolvedGroupTarget& target, const LayoutScene& scene);
void verifyResolvedOrder(const LayoutResolvedGroupTarget& target, const LayoutScene& scene);

}  // namespace detail
}  // namespace velmor::timeline::layout
