#pragma once
// Moves of connected clips that end in a committable LayoutConnectionEditPreview.
//
// LayoutRigidConnectionMove shifts a connection selection in time on its side as one block: the
// roots are re-anchored, the stack orders edited, and the prepared scene is checked to show exactly
// the requested rigid transform. The primary movement helpers turn a finished private kernel
// version that already holds a movement of primary clips into a resolved, verified preview, and
// find the connected clips each moved root carries.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <velmor_timeline/layout/layout_connection_anchor.hpp>
#include <velmor_timeline/layout/layout_connection_order_edit.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {

class LayoutRigidConnectionMove {
 public:
  // The committable edit behind a connected layout preview's group target. State error "resolved
  // drop requires the exact connected group base" unless target, components, projection and kernel
  // version are the published ones; LayoutStructuralError "order proposal belongs to another layout
  // version", "carried component identities must be globally unique", "resolved target must
  // describe the exact rigid carried group", "resolved target omits carried bodies"; the
  // verifications cancel the preview and rethrow.
  [[nodiscard]] LayoutConnectionEditPreview previewResolved(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                            const LayoutConnectionSelection& selection,
                                                            const LayoutResolvedGroupTarget& target,
                                                            std::int64_t timeDelta) const;
  // Re-anchors every root as placed, then runs the order edits. LayoutStructuralError "placements
  // must uniquely cover movement roots", "shared occurrences request conflicting anchor placements",
  // "missing movement-root placement"; LayoutPolicyViolation "anchor plan does not realize the
  // requested rigid visible time transform", "rigid placement changed internal group order".
  [[nodiscard]] LayoutConnectionEditPreview preview(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                    const std::vector<LayoutConnectionOrderEdit>& orderEdits,
                                                    const std::vector<LayoutConnectionAnchorPlacement>& placements,
                                                    const LayoutConnectionSelection& selection, std::int64_t timeDelta,
                                                    const std::vector<LayoutBodyId>& componentInvalidated = {}) const;
};

inline constexpr LayoutRigidConnectionMove kLayoutRigidConnectionMove{};

namespace detail {

// Stages version (a finished private version based on projection's), builds the ghosts of the
// bodies in tops at their requested tops, resolves their target and prepares the verified preview.
// LayoutPolicyViolation "move requires visible carried bodies", "Primary movement is blocked by
// placement policy".
[[nodiscard]] LayoutConnectionEditPreview preparePrimaryMovement(
    TimelineLayoutEngine& engine, TimelineKernel& kernel, const TimelineLayoutSceneProjection& projection,
    const std::vector<std::pair<LayoutBodyId, std::int64_t>>& tops, const TimelineVersionRef& version,
    bool audioOutsideOverlaps = false, const LayoutConnectionEditPreview* previousEdit = nullptr);

// For each storyline group of the selection's roots, the roots and the clips connected anywhere
// inside them; carriedBy maps each carried element (by packed key) to its root. LayoutStructuralError
// "connected movement requires selected roots", "connected movement root is absent from its
// projection", "carried body belongs to conflicting movement roots".
void populateConnectedMovementClosure(const std::function<void(const std::vector<ElementHandle>&)>& visit,
                                      const TimelineQuery& query,
                                      std::unordered_map<std::int64_t, ElementHandle>& carriedBy,
                                      const LayoutConnectionSelection& selection,
                                      std::unordered_set<std::int64_t>& all);

}  // namespace detail
}  // namespace velmor::timeline::layout
