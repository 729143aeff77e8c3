#pragma once
// The synchronisation interval tree of a parallel storyline: a persistent AVL tree of its members'
// intervals [start, end) in ticks, ordered by (start, packed element handle).
//
// Every node caches its subtree's height, smallest start and largest end, so the storyline's span
// is read from the root in O(1) and range searches skip subtrees. Nodes are immutable and shared
// between versions; insert and remove copy one root-to-node path (O(log n) nodes plus a constant
// number for rotations); build from sorted entries makes one node per entry and no rotations. An
// empty tree is the absent root (a null SyncIntervalTree); remove of a missing entry returns the
// identical root.

#include <cstdint>
#include <span>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/ref.hpp>

namespace velmor::timeline {

class SyncIntervalEntry {
 public:
  // The caller checks that start + duration fits before making the entry.
  constexpr SyncIntervalEntry(ElementHandle element, std::int64_t start, std::int64_t end) noexcept
      : element_(element), start_(start), end_(end) {}

  [[nodiscard]] constexpr ElementHandle element() const noexcept { return element_; }
  // The member's parallel offset.
  [[nodiscard]] constexpr std::int64_t start() const noexcept { return start_; }
  [[nodiscard]] constexpr std::int64_t end() const noexcept { return end_; }

  friend constexpr bool operator==(SyncIntervalEntry, SyncIntervalEntry) noexcept = default;

 private:
  ElementHandle element_;
  std::int64_t start_;
  std::int64_t end_;
};

namespace detail {
// By start, then by packed handle; end takes no part, so (start, element) is the key.
[[nodiscard]] constexpr int compareSyncEntries(const SyncIntervalEntry& a, const SyncIntervalEntry& b) noexcept {
  if (a.start() != b.start()) return a.start() < b.start() ? -1 : 1;
  const std::int64_t ka = a.element().packedKey();
  const std::int64_t kb = b.element().packedKey();
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}
}  // namespace detail

class SyncIntervalNode;
using SyncIntervalTree = Ref<const SyncIntervalNode>;

class SyncIntervalNode final : public RefCounted {
 public:
  // A height-balanced tree of entries already sorted by detail::compareSyncEntries; absent when empty.
  [[nodiscard]] static SyncIntervalTree build(std::span<const SyncIntervalEntry> sorted);
  [[nodiscard]] static SyncIntervalTree leaf(const SyncIntervalEntry& entry);
  // The tree with entry added, or replacing the entry of equal key (its end may differ). An absent
  // root gives a leaf.
  [[nodiscard]] static SyncIntervalTree insert(const SyncIntervalTree& root, const SyncIntervalEntry& entry);
  // The tree without the entry of equal key; the identical root when there is none.
  [[nodiscard]] static SyncIntervalTree remove(const SyncIntervalTree& root, const SyncIntervalEntry& entry);

  [[nodiscard]] const SyncIntervalEntry& entry() const noexcept { return entry_; }
  [[nodiscard]] const SyncIntervalTree& left() const noexcept { return left_; }
  [[nodiscard]] const SyncIntervalTree& right() const noexcept { return right_; }
  // 1 + the larger child height; an absent child counts 0.
  [[nodiscard]] std::int64_t height() const noexcept { return height_; }
  [[nodiscard]] std::int64_t minStart() const noexcept { return minStart_; }
  [[nodiscard]] std::int64_t maxEnd() const noexcept { return maxEnd_; }

 private:
  SyncIntervalNode(const SyncIntervalEntry& entry, SyncIntervalTree left, SyncIntervalTree right) noexcept;
  // The first entry in order of the subtree.
  [[nodiscard]] static const SyncIntervalEntry& minimumEntry(const SyncIntervalNode& root) noexcept;
  // The only way nodes are made: the caches follow from the entry and the two children.
  [[nodiscard]] static SyncIntervalTree makeNode(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                                 SyncIntervalTree right);
  // The AVL-balanced node of entry over left and right, whose heights differ by at most 2.
  [[nodiscard]] static SyncIntervalTree balance(const SyncIntervalEntry& entry, SyncIntervalTree left,
                                                SyncIntervalTree right);

  SyncIntervalEntry entry_;
  std::int32_t height_;
  std::int64_t minStart_;
  std::int64_t maxEnd_;
  SyncIntervalTree left_;
  SyncIntervalTree right_;
};

}  // namespace velmor::timeline
