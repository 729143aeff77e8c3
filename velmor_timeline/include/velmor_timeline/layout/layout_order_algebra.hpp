#pragma once
// LayoutOrderAlgebra: the rewrites of stack orders that edit planning proposes.
//
// Each rewrite takes a stack order and returns one, never touching bodies outside the rewrite, and
// raises every failure before building anything. A sparse move cuts bodies out at their ranks and
// puts them back as one block (two splits and two concatenations per body); a group refill writes
// new bodies into the ranks the group and its frontier hold (only the leaves of written slots are
// copied). Each body's rank is read once; nothing scans a whole order.

#include <vector>

#include <velmor_timeline/layout/layout_order_boundary.hpp>
#include <velmor_timeline/layout/layout_order_sequence.hpp>

namespace velmor::timeline::layout {

class LayoutOrderAlgebra {
 public:
  // Moves element and reservation bodies to the boundary as one block in their present order.
  // Always a new stack order object except for no bodies or a boundary between two moved bodies.
  [[nodiscard]] LayoutStackOrder moveSparse(const LayoutOrderBoundary& boundary,
                                            const std::vector<LayoutBodyId>& bodies,
                                            const LayoutStackOrder& stackOrder) const;
  // The same move for element and derived bodies: an attachment group following its owner.
  [[nodiscard]] LayoutStackOrder moveAttachmentGroup(const LayoutOrderBoundary& boundary,
                                                     const std::vector<LayoutBodyId>& bodies,
                                                     const LayoutStackOrder& stackOrder) const;
  // The group trades places with its frontier within the ranks both hold: inward the group takes
  // the lowest of them, outward the highest. The same stack order when nothing moves.
  [[nodiscard]] LayoutStackOrder refillGroup(LayoutMoveDirection direction, const std::vector<LayoutBodyId>& frontier,
                                             const std::vector<LayoutBodyId>& group,
                                             const LayoutStackOrder& stackOrder) const;
};

inline constexpr LayoutOrderAlgebra kLayoutOrderAlgebra{};

}  // namespace velmor::timeline::layout
