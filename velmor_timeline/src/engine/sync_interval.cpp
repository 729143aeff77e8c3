#include <velmor_timeline/engine/sync_interval.hpp>

#include <algorithm>

namespace velmor::timeline {

namespace {
std::int64_t heightOf(const SyncIntervalTree& tree) noexcept { return tree ? tree->height() : 0; }
}  // namespace

SyncIntervalNode::SyncIntervalNode(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                   SyncIntervalTree right) noexcept
    : entry_(entry),
      height_(static_cast<std::int32_t>(1 + std::max(heightOf(left), heightOf(right)))),
      minStart_(left ? left->minStart() : entry.start()),
      maxEnd_(std::max({entry.end(), left ? left->maxEnd() : entry.end(), right ? right->maxEnd() : entry.end()})),
      left_(std::move(left)),
      right_(std::move(right)) {}

SyncIntervalTree SyncIntervalNode::_build(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                          SyncIntervalTree right) {
  return SyncIntervalTree(new SyncIntervalNode(entry, std::move(left), std::move(right)));
}

SyncIntervalTree SyncIntervalNode::leaf(const SyncIntervalEntry& entry) { return _build(entry, nullptr, nullptr); }

SyncIntervalTree SyncIntervalNode::build(std::span<const SyncIntervalEntry> sorted) {
  if (sorted.empty()) return nullptr;
  const std::size_t mid = sorted.size() >> 1;
  return _build(sorted[mid], build(sorted.first(mid)), build(sorted.subspan(mid + 1)));
}

// The rotations are applied to the parts (entry, left, right) of the node they would rotate, so no
// node is made only to be taken apart again.
SyncIntervalTree SyncIntervalNode::_balance(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                            SyncIntervalTree right) {
  const std::int64_t difference = heightOf(left) - heightOf(right);
  if (difference > 1) {
    if (heightOf(left->left()) < heightOf(left->right())) {
      // Left rotation of the left child first.
      const SyncIntervalNode& pivot = *left->right();
      left = _build(pivot.entry(), _build(left->entry(), left->left(), pivot.left()), pivot.right());
    }
    // Right rotation.
    return _build(left->entry(), left->left(), _build(entry, left->right(), std::move(right)));
  }
  if (difference < -1) {
    if (heightOf(right->right()) < heightOf(right->left())) {
      const SyncIntervalNode& pivot = *right->left();
      right = _build(pivot.entry(), pivot.left(), _build(right->entry(), pivot.right(), right->right()));
    }
    return _build(right->entry(), _build(entry, std::move(left), right->left()), right->right());
  }
  return _build(entry, std::move(left), std::move(right));
}

SyncIntervalTree SyncIntervalNode::insert(const SyncIntervalTree& root, const SyncIntervalEntry& entry) {
  if (!root) return leaf(entry);
  const int order = _compareSyncEntries(entry, root->entry());
  if (order == 0) return _build(entry, root->left(), root->right());
  if (order < 0) return _balance(root->entry(), insert(root->left(), entry), root->right());
  return _balance(root->entry(), root->left(), insert(root->right(), entry));
}

SyncIntervalTree SyncIntervalNode::remove(const SyncIntervalTree& root, const SyncIntervalEntry& entry) {
  if (!root) return root;
  const int order = _compareSyncEntries(entry, root->entry());
  if (order < 0) {
    SyncIntervalTree left = remove(root->left(), entry);
    if (left == root->left()) return root;
    return _balance(root->entry(), std::move(left), root->right());
  }
  if (order > 0) {
    SyncIntervalTree right = remove(root->right(), entry);
    if (right == root->right()) return root;
    return _balance(root->entry(), root->left(), std::move(right));
  }
  if (!root->left()) return root->right();
  if (!root->right()) return root->left();
  const SyncIntervalEntry successor = _minimumEntry(*root->right());
  return _balance(successor, root->left(), remove(root->right(), successor));
}

const SyncIntervalEntry& SyncIntervalNode::_minimumEntry(const SyncIntervalNode& root) noexcept {
  const SyncIntervalNode* node = &root;
  while (node->left()) node = node->left().get();
  return node->entry();
}

}  // namespace velmor::timeline
