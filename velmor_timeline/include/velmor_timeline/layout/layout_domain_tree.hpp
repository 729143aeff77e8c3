#pragma once
// LayoutDomainTree: the extents of a stack's domains in a small persistent balanced tree.
//
// Invariants: the leaves, left to right, are the domains of the stack policy's domainOrder; each
// branch has both children, a count of its leaves, its span (the extents plus one domainGap between
// each two consecutive domains) and its occupied depth (from its start to the outer edge of its last
// non-zero domain, none when all are zero). Nodes are immutable and shared between trees; a tree
// whose outer edge would leave the 64-bit range is never made.
//
// Cost: rankOf is O(log d); originOf and extentOf are O(depth); outerBoundary is O(1);
// updatedExtents rebuilds only the nodes on the paths to changed leaves.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_solve_metrics.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>

namespace velmor::timeline::layout {

// The extent of domain in stack key changed by delta, moving every outer domain by delta.
struct LayoutDomainShift {
  LayoutStackKey key;
  LayoutDomainId domain;
  std::int64_t delta;

  // The same shift with the negated delta ("inverse domain shift").
  [[nodiscard]] LayoutDomainShift inverse() const;
  friend bool operator==(const LayoutDomainShift&, const LayoutDomainShift&) = default;
};

class LayoutDomainTree {
 public:
  struct Node : RefCounted {
    std::int64_t count = 1;
    std::int64_t span = 0;
    std::optional<std::int64_t> occupied;
    Ref<const Node> left;
    Ref<const Node> right;
    [[nodiscard]] bool isLeaf() const noexcept { return !left; }
  };

  // One extent per domain of the policy's domain order, in that order.
  LayoutDomainTree(const std::vector<std::int64_t>& extents, LayoutStackPolicy stackPolicy);

  [[nodiscard]] const LayoutStackPolicy& stackPolicy() const noexcept { return stackPolicy_; }
  // Position in the policy's order; LayoutStructuralError "unknown domain" for another domain.
  [[nodiscard]] std::int64_t rankOf(const LayoutDomainId& domain) const;
  // Depth at which the domain starts, outward from the stack's boundary.
  [[nodiscard]] std::int64_t originOf(const LayoutDomainId& domain) const;
  [[nodiscard]] std::int64_t extentOf(const LayoutDomainId& domain, LayoutSolveMetrics* metrics = nullptr) const;
  // The tree with those extents replaced; this same tree for no changes.
  [[nodiscard]] LayoutDomainTree updatedExtents(const std::map<LayoutDomainId, std::int64_t>& changes,
                                                LayoutSolveMetrics* metrics = nullptr) const;
  // World depth of the stack's outer edge; the boundary itself when every extent is 0.
  [[nodiscard]] std::int64_t outerBoundary() const;
  // Fails with LayoutNumericOverflow when the outer edge leaves the 64-bit range.
  void validateGeometry() const { (void)outerBoundary(); }

  [[nodiscard]] const Node* root() const noexcept { return root_.get(); }
  [[nodiscard]] bool isIdenticalTo(const LayoutDomainTree& other) const noexcept {
    return root_ == other.root_ && stackPolicy_.key() == other.stackPolicy_.key();
  }

 private:
  LayoutDomainTree(LayoutStackPolicy stackPolicy, PersistentLayoutMap<LayoutDomainId, std::int64_t> ranks,
                   Ref<const Node> root)
      : stackPolicy_(std::move(stackPolicy)), ranks_(std::move(ranks)), root_(std::move(root)) {}

  LayoutStackPolicy stackPolicy_;
  PersistentLayoutMap<LayoutDomainId, std::int64_t> ranks_;
  Ref<const Node> root_;
};

}  // namespace velmor::timeline::layout
