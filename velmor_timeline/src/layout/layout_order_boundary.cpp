/*
 * Names boundary kinds and move directions as text, and hands out the shared begin and end
 * boundaries.
 */
#include <velmor_timeline/layout/layout_order_boundary.hpp>

namespace velmor::timeline::layout {

std::string toString(LayoutBoundaryKind kind) {
  switch (kind) {
    case LayoutBoundaryKind::begin:
      return "_LayoutBoundaryKind.begin";
    case LayoutBoundaryKind::between:
      return "_LayoutBoundaryKind.between";
    case LayoutBoundaryKind::end:
      return "_LayoutBoundaryKind.end";
  }
  // Reached by any value the switch does not name.
  return "_LayoutBoundaryKind.unknown";
}

std::string toString(LayoutMoveDirection direction) {
  return direction == LayoutMoveDirection::inward ? "LayoutMoveDirection.inward" : "LayoutMoveDirection.outward";
}

const LayoutOrderBoundary& LayoutOrderBoundary::begin() {
  // Built on the first call and shared afterwards, so callers may keep the reference; C++
  // guarantees a single initialisation even when threads race here.
  static const LayoutOrderBoundary boundary(LayoutBoundaryKind::begin);
  return boundary;
}

const LayoutOrderBoundary& LayoutOrderBoundary::end() {
  static const LayoutOrderBoundary boundary(LayoutBoundaryKind::end);
  return boundary;
}

}  // namespace velmor::timeline::layout
