/*
 * Stores one boolean per position as runs of equal values in a height-balanced tree of const
 * nodes, where null is the empty mask. Each node carries its length and its number of true
 * positions, so prefix counts come from one walk down. Edits cut the tree with split and glue the
 * pieces with join, sharing the nodes they don't touch, and leave the old mask as it was.
 */
#include <velmor_timeline/layout/layout_order_mask.hpp>

#include <algorithm>
#include <utility>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace {

using Node = LayoutOrderMask::Node;
using NodeRef = Ref<const Node>;

NodeRef run(std::int64_t length, bool value) {
  auto node = makeRef<Node>();
  node->length = length;
  node->trueCount = value ? length : 0;
  node->value = value;
  return node;
}

NodeRef branch(NodeRef left, NodeRef right) {
  auto node = makeRef<Node>();
  node->length = left->length + right->length;
  node->trueCount = left->trueCount + right->trueCount;
  node->height = 1 + std::max(left->height, right->height);
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

NodeRef rebalance(const NodeRef& l, const NodeRef& r) {
  if (l->height > r->height + 1) {
    // If the inner child is the taller one, moving it whole would keep the tree lopsided, so the
    // other case divides it between the two new branches.
    if (l->left->height >= l->right->height) return branch(l->left, branch(l->right, r));
    return branch(branch(l->left, l->right->left), branch(l->right->right, r));
  }
  if (r->height > l->height + 1) {
    if (r->right->height >= r->left->height) return branch(branch(l, r->left), r->right);
    return branch(branch(l, r->left->left), branch(r->left->right, r->right));
  }
  return branch(l, r);
}

NodeRef join(const NodeRef& a, const NodeRef& b) {
  if (!a) return b;
  if (!b) return a;
  // Equal runs merge just when both operands are bare runs, so equal neighbours may still sit side
  // by side deeper in the tree.
  if (a->isRun() && b->isRun() && a->value == b->value) return run(a->length + b->length, a->value);
  if (a->height > b->height + 1) return rebalance(a->left, join(a->right, b));
  if (b->height > a->height + 1) return rebalance(join(a, b->left), b->right);
  return branch(a, b);
}

// Needs k between 0 and the node's length. With 4 positions on the left, k = 6 cuts the right
// child at 2 and joins the whole left child to the first part. An empty side comes back as null,
// which join accepts.
std::pair<NodeRef, NodeRef> split(const NodeRef& node, std::int64_t k) {
  if (!node || k == 0) return {nullptr, node};
  if (k == node->length) return {node, nullptr};
  if (node->isRun()) return {run(k, node->value), run(node->length - k, node->value)};
  const std::int64_t d = node->left->length;
  if (k < d) {
    auto [x, y] = split(node->left, k);
    return {std::move(x), join(y, node->right)};
  }
  auto [x, y] = split(node->right, k - d);
  return {join(node->left, x), std::move(y)};
}

// The position that ends one run is asked for again as the start of the next, so valueAt must give
// the same answer both times.
template <class ValueAt>
NodeRef runsOf(std::int64_t count, const ValueAt& valueAt) {
  NodeRef result;
  for (std::int64_t i = 0; i < count;) {
    const bool value = valueAt(i);
    std::int64_t j = i + 1;
    while (j < count && valueAt(j) == value) ++j;
    result = join(result, run(j - i, value));
    i = j;
  }
  return result;
}

}  // namespace

LayoutOrderMask LayoutOrderMask::fromValues(const std::vector<bool>& values) {
  return LayoutOrderMask(runsOf(static_cast<std::int64_t>(values.size()),
                                [&](std::int64_t i) { return values[static_cast<std::size_t>(i)]; }));
}

std::int64_t LayoutOrderMask::prefix(std::int64_t n) const {
  if (n < 0 || n > length()) throw RangeFailure("Invalid value: not in inclusive range", "n", 0, length());
  std::int64_t count = 0;
  for (const Node* node = root_.get(); node != nullptr;) {
    if (node->isRun()) return count + (node->value ? n : 0);
    const std::int64_t c = node->left->length;
    // With 5 positions and 3 trues on the left, n = 6 adds 3 and leaves 1 position to count on the
    // right.
    if (c < n) {
      count += node->left->trueCount;
      n -= c;
      node = node->right.get();
    } else {
      node = node->left.get();
    }
  }
  return count;
}

LayoutOrderMask LayoutOrderMask::set(std::int64_t index, bool value) const {
  if (index < 0 || index >= length()) {
    throw RangeFailure("Invalid value: not in inclusive range", "index", 0, length() - 1);
  }
  if ((prefix(index + 1) - prefix(index) == 1) == value) return *this;
  auto [x, y] = split(root_, index);
  auto [dropped, z] = split(y, 1);
  return LayoutOrderMask(join(join(x, run(1, value)), z));
}

LayoutOrderMask LayoutOrderMask::reconciled(const std::vector<LayoutOrderSegment>& segments,
                                            const ExplicitValue& valueOf) const {
  NodeRef result;
  for (const auto& segment : segments) {
    if (!segment.isReuse()) {
      result = join(result, runsOf(segment.count, [&](std::int64_t i) { return valueOf(segment, i); }));
      continue;
    }
    const std::int64_t start = *segment.start;
    // Comparing count with length() - start avoids forming start + count, which could overflow.
    if (start < 0 || segment.count < 0 || start > length() || segment.count > length() - start) {
      throw RangeFailure("Invalid value: not in inclusive range", "segment", 0, length());
    }
    // Cuts come from root_ and not from the growing result, so start is a rank in the old mask
    // whatever the segment order.
    auto [before, rest] = split(root_, start);
    auto [kept, after] = split(rest, segment.count);
    result = join(result, kept);
  }
  return LayoutOrderMask(std::move(result));
}

}  // namespace velmor::timeline::layout
