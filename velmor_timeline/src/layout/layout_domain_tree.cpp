/*
 * Stacks domains one after another with a fixed gap and answers where each starts, how large it is
 * and where the occupied part ends. Extents sit in the leaves of a balanced binary tree, and each
 * branch stores the leaf count, span and occupied reach of its subtree, so lookups walk a single
 * path by rank. Nodes are not changed once built: an update makes new branches along the affected
 * paths and shares the remaining subtrees with the earlier tree. Ranks come from the policy's
 * domain order.
 */
#include <velmor_timeline/layout/layout_domain_tree.hpp>

#include <algorithm>
#include <utility>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace {

using DomainNode = LayoutDomainTree::Node;
using DomainNodeRef = Ref<const DomainNode>;
constexpr std::int64_t kGap = LayoutStackPolicy::kDomainGap;

std::int64_t requireDomainExtent(std::int64_t extent) {
  extent = checkLayoutInt64(extent, "domain extent");
  if (extent < 0) throw ArgumentFailure("domain extent must be non-negative");
  return extent;
}

DomainNodeRef domainLeaf(std::int64_t extent) {
  auto node = makeRef<DomainNode>();
  node->span = requireDomainExtent(extent);
  // A zero extent leaves occupied unset, so empty domains at the far end do not push the outer
  // boundary out, although they still count in the span.
  if (extent != 0) node->occupied = extent;
  return node;
}

// Joins two neighbouring runs of domains. If the gap were 10, a left span of 30 and a right span
// of 20 would give a right start of 40 and a span of 60. When nothing on the right is occupied,
// the reach is the left side's own, without the gap.
DomainNodeRef domainBranch(DomainNodeRef left, DomainNodeRef right) {
  auto node = makeRef<DomainNode>();
  node->count = checked::add_or_throw(left->count, right->count, LayoutOverflow{"domain count"});
  const std::int64_t rightStart = checked::add_or_throw(left->span, kGap, LayoutOverflow{"domain gap"});
  node->span = checked::add_or_throw(rightStart, right->span, LayoutOverflow{"domain span"});
  node->occupied =
      right->occupied
          ? std::optional(checked::add_or_throw(rightStart, *right->occupied, LayoutOverflow{"occupied domain span"}))
          : left->occupied;
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

// Builds the half-open range [lo, hi) by halving. The range must hold at least one extent: an
// empty one would split into itself without end, which is why the constructor skips the call for
// an empty list.
DomainNodeRef buildDomainNodes(const std::vector<std::int64_t>& extents, std::size_t lo, std::size_t hi) {
  if (hi - lo == 1) return domainLeaf(extents[lo]);
  const std::size_t mid = lo + (hi - lo) / 2;
  return domainBranch(buildDomainNodes(extents, lo, mid), buildDomainNodes(extents, mid, hi));
}

using ExtentChange = std::pair<std::int64_t, std::int64_t>;  // position, extent

// Rebuilds the branches above the given changes. Here offset is the position of the node's first
// leaf, and [first, last) must be sorted by position and lie inside this node. A subtree without
// changes is returned as it is, and so is a leaf whose extent stays the same.
DomainNodeRef replace(const DomainNodeRef& node, std::int64_t offset, const ExtentChange* first,
                      const ExtentChange* last, LayoutSolveMetrics* metrics) {
  if (first == last) return node;
  if (metrics != nullptr) ++metrics->domainNodeVisits;
  if (node->isLeaf()) return node->span == first->second ? node : domainLeaf(first->second);
  const std::int64_t split = offset + node->left->count;
  // Splits the changes at the first position of the right child. With offset 0 and two leaves on
  // the left, a change at 1 goes left and one at 2 goes right.
  const ExtentChange* mid =
      std::lower_bound(first, last, split, [](const ExtentChange& c, std::int64_t p) { return c.first < p; });
  return domainBranch(replace(node->left, offset, first, mid, metrics),
                      replace(node->right, split, mid, last, metrics));
}

}  // namespace

LayoutDomainShift LayoutDomainShift::inverse() const {
  return LayoutDomainShift{key, domain, checked::sub_or_throw(0, delta, LayoutOverflow{"inverse domain shift"})};
}

LayoutDomainTree::LayoutDomainTree(const std::vector<std::int64_t>& extents, LayoutStackPolicy stackPolicy)
    : stackPolicy_(std::move(stackPolicy)) {
  std::int64_t position = 0;
  // A domain's place in the policy order becomes its rank, which must match the index of its
  // extent; hence the count check below.
  for (const auto& domain : stackPolicy_.domainOrder()) ranks_ = ranks_.updated(domain, position++);
  if (!extents.empty()) root_ = buildDomainNodes(extents, 0, extents.size());
  if (static_cast<std::int64_t>(extents.size()) != position) {
    throw ArgumentFailure("one extent is required for each policy domain");
  }
  validateGeometry();
}

std::int64_t LayoutDomainTree::rankOf(const LayoutDomainId& domain) const {
  const std::int64_t* rank = ranks_.find(domain);
  if (rank == nullptr) throw LayoutStructuralError("unknown domain");
  return *rank;
}

// Sums the spans and gaps that lie before the domain. For extents 30, 20 and 10 the root splits
// into 30 and the pair 20, 10; rank 2 steps right twice, adding 30 and 20 plus two gaps. A step
// right also subtracts the left count, so rank stays relative to the subtree.
std::int64_t LayoutDomainTree::originOf(const LayoutDomainId& domain) const {
  std::int64_t rank = rankOf(domain);
  std::int64_t origin = 0;
  for (const DomainNode* node = root_.get(); node != nullptr && !node->isLeaf();) {
    if (rank < node->left->count) {
      node = node->left.get();
      continue;
    }
    origin = checked::add_or_throw(origin, checked::add_or_throw(node->left->span, kGap, LayoutOverflow{"domain gap"}),
                                   LayoutOverflow{"domain prefix"});
    rank -= node->left->count;
    node = node->right.get();
  }
  return origin;
}

std::int64_t LayoutDomainTree::extentOf(const LayoutDomainId& domain, LayoutSolveMetrics* metrics) const {
  // An unknown domain throws here, so an empty tree, which has no ranks, does not reach the
  // dereference of the root below.
  std::int64_t rank = rankOf(domain);
  const DomainNode* node = root_.get();
  while (true) {
    if (metrics != nullptr) ++metrics->domainNodeVisits;
    if (node->isLeaf()) return node->span;
    if (rank < node->left->count) {
      node = node->left.get();
    } else {
      rank -= node->left->count;
      node = node->right.get();
    }
  }
}

LayoutDomainTree LayoutDomainTree::updatedExtents(const std::map<LayoutDomainId, std::int64_t>& changes,
                                                  LayoutSolveMetrics* metrics) const {
  if (changes.empty()) return *this;
  std::vector<ExtentChange> pairs;
  pairs.reserve(changes.size());
  for (const auto& [domain, extent] : changes) {
    requireDomainExtent(extent);
    pairs.emplace_back(rankOf(domain), extent);
  }
  // The map is ordered by domain id, while replace needs the changes in order of position.
  std::sort(pairs.begin(), pairs.end());
  LayoutDomainTree next(stackPolicy_, ranks_, replace(root_, 0, pairs.data(), pairs.data() + pairs.size(), metrics));
  next.validateGeometry();
  return next;
}

// Uses the occupied reach and not the full span, so trailing empty domains and their gaps are left
// out. Stacks above the primary grow towards smaller coordinates, hence the subtraction.
std::int64_t LayoutDomainTree::outerBoundary() const {
  const std::int64_t occupied = root_ && root_->occupied ? *root_->occupied : 0;
  if (stackPolicy_.isAbove()) {
    return checked::sub_or_throw(stackPolicy_.primaryBoundary(), occupied, LayoutOverflow{"domain outer top"});
  }
  return checked::add_or_throw(stackPolicy_.primaryBoundary(), occupied, LayoutOverflow{"domain outer bottom"});
}

}  // namespace velmor::timeline::layout
