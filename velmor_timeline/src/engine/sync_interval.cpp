/*
 * Keeps sync entries in a height-balanced search tree whose nodes also carry the smallest start
 * and largest end of their subtree. Insert and remove leave the given tree as it was: they make
 * new nodes along the path to the entry, pass them through balance on the way back up, and share
 * the untouched subtrees. An empty tree is a null pointer of height 0.
 */
#include <velmor_timeline/engine/sync_interval.hpp>

#include <algorithm>

namespace velmor::timeline {

namespace {
std::int64_t heightOf(const SyncIntervalTree& tree) noexcept { return tree ? tree->height() : 0; }
}  // namespace

// The summaries read left and right, so the class must declare them ahead of left_ and right_,
// which move the pointers away. The smallest start is taken from the left alone, which relies on
// entries being ordered by start; an early entry may end last, so the largest end looks at both
// sides.
SyncIntervalNode::SyncIntervalNode(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                   SyncIntervalTree right) noexcept
    : entry_(entry),
      height_(static_cast<std::int32_t>(1 + std::max(heightOf(left), heightOf(right)))),
      minStart_(left ? left->minStart() : entry.start()),
      maxEnd_(std::max({entry.end(), left ? left->maxEnd() : entry.end(), right ? right->maxEnd() : entry.end()})),
      left_(std::move(left)),
      right_(std::move(right)) {}

SyncIntervalTree SyncIntervalNode::makeNode(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                            SyncIntervalTree right) {
  return SyncIntervalTree(new SyncIntervalNode(entry, std::move(left), std::move(right)));
}

SyncIntervalTree SyncIntervalNode::leaf(const SyncIntervalEntry& entry) { return makeNode(entry, nullptr, nullptr); }

// The entries must already be in compareSyncEntries order without equals. Taking the middle as
// root keeps the two halves within one entry of each other: four entries put two on the left and
// one on the right.
SyncIntervalTree SyncIntervalNode::build(std::span<const SyncIntervalEntry> sorted) {
  if (sorted.empty()) return nullptr;
  const std::size_t mid = sorted.size() >> 1;
  return makeNode(sorted[mid], build(sorted.first(mid)), build(sorted.subspan(mid + 1)));
}

// The rotations are applied to the parts (entry, left, right) of the node they would rotate, so no
// node is made only to be taken apart again.
SyncIntervalTree SyncIntervalNode::balance(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                           SyncIntervalTree right) {
  // Expects both sides to be balanced and at most two levels apart, which one insertion or removal
  // cannot exceed.
  const std::int64_t difference = heightOf(left) - heightOf(right);
  if (difference > 1) {
    // A taller inner grandchild would stay too deep after a single rotation, so it is lifted
    // first. Equal heights, possible after a removal, need only the single one.
    if (heightOf(left->left()) < heightOf(left->right())) {
      // Left rotation of the left child first.
      const SyncIntervalNode& pivot = *left->right();
      // The pivot lives inside the old left, which is released by this assignment only after the
      // new node has been built from its parts.
      left = makeNode(pivot.entry(), makeNode(left->entry(), left->left(), pivot.left()), pivot.right());
    }
    // Right rotation.
    return makeNode(left->entry(), left->left(), makeNode(entry, left->right(), std::move(right)));
  }
  if (difference < -1) {
    // Mirror image of the left-heavy case.
    if (heightOf(right->right()) < heightOf(right->left())) {
      const SyncIntervalNode& pivot = *right->left();
      right = makeNode(pivot.entry(), pivot.left(), makeNode(right->entry(), pivot.right(), right->right()));
    }
    return makeNode(right->entry(), makeNode(entry, std::move(left), right->left()), right->right());
  }
  return makeNode(entry, std::move(left), std::move(right));
}

SyncIntervalTree SyncIntervalNode::insert(const SyncIntervalTree& root, const SyncIntervalEntry& entry) {
  if (!root) return leaf(entry);
  const int order = detail::compareSyncEntries(entry, root->entry());
  // An entry that compares equal replaces the stored one; the height is unchanged, so no balancing
  // is needed.
  if (order == 0) return makeNode(entry, root->left(), root->right());
  if (order < 0) return balance(root->entry(), insert(root->left(), entry), root->right());
  return balance(root->entry(), root->left(), insert(root->right(), entry));
}

SyncIntervalTree SyncIntervalNode::remove(const SyncIntervalTree& root, const SyncIntervalEntry& entry) {
  if (!root) return root;
  const int order = detail::compareSyncEntries(entry, root->entry());
  if (order < 0) {
    SyncIntervalTree left = remove(root->left(), entry);
    // The same child pointer coming back means the entry was not found, so the original tree is
    // returned without new nodes.
    if (left == root->left()) return root;
    return balance(root->entry(), std::move(left), root->right());
  }
  if (order > 0) {
    SyncIntervalTree right = remove(root->right(), entry);
    if (right == root->right()) return root;
    return balance(root->entry(), root->left(), std::move(right));
  }
  if (!root->left()) return root->right();
  if (!root->right()) return root->left();
  // The smallest entry on the right can take the root's place without breaking the order. It is
  // held by value while the right subtree is rebuilt without it.
  const SyncIntervalEntry successor = minimumEntry(*root->right());
  return balance(successor, root->left(), remove(root->right(), successor));
}

const SyncIntervalEntry& SyncIntervalNode::minimumEntry(const SyncIntervalNode& root) noexcept {
  const SyncIntervalNode* node = &root;
  while (node->left()) node = node->left().get();
  return node->entry();
}

}  // namespace velmor::timeline
