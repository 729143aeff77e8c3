#pragma once
// AnchorConnectionIndex: the connection records of one anchor in a small persistent B-tree ordered
// by packed target key, whose pages also carry the anchor's connection reach.
//
// Invariants:
// - Pages are immutable and shared by every index and version that reaches them; every edit copies
//   one root-to-leaf path and recomputes the aggregates on it.
// - A leaf holds 1 to 64 records in ascending packed target key with each record's contribution;
//   a branch holds 1 to 16 children in ascending firstKey. Pages are never merged; the tree grows
//   and shrinks only at the root.
// - A page's minReach and maxReach are the smallest contribution start and the largest
//   contribution end below it, so the root gives the anchor's reach in constant time.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/engine/persistent_index.hpp>
#include <velmor_timeline/engine/ref.hpp>

namespace velmor::timeline {

// Ticks relative to the anchor element's start; start may be negative, end past the anchor.
struct ConnectionReach {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend constexpr bool operator==(const ConnectionReach&, const ConnectionReach&) noexcept = default;
};

namespace detail {
// What one connection adds to its anchor's reach: the target's span placed at anchorTime -
// targetTime, widened by the target's own reach. tickOverflow on 64-bit overflow.
[[nodiscard]] ConnectionReach connectionContributionFrom(const ConnectionRecord& record, std::int64_t targetDuration,
                                                         const std::optional<ConnectionReach>& targetReach);
}  // namespace detail

// Every anchor's reach at import, memoised by slot, and the overall extremes (each bounded by 0).
struct ConnectionReachBuild {
  std::int64_t largestReachEnd = 0;
  std::int64_t smallestReachStart = 0;
  PersistentHandleIndex<ConnectionReach> reaches;
};

namespace detail {
// connectionsByAnchor: one entry per element slot (none at all without connections);
// elements: the element records by slot. structuralCycle "connection reach contains a
// cycle" when anchors reach each other.
[[nodiscard]] ConnectionReachBuild buildConnectionReach(
    std::span<const std::optional<std::vector<ConnectionRecord>>> connectionsByAnchor,
    std::span<const ElementRecord> elements);
// The same with the records read through `recordAt` (slot to record) for slots below `count`.
[[nodiscard]] ConnectionReachBuild buildConnectionReach(
    std::span<const std::optional<std::vector<ConnectionRecord>>> connectionsByAnchor, std::size_t count,
    const std::function<const ElementRecord&(std::size_t)>& recordAt);
}  // namespace detail

class AnchorConnectionPage : public RefCounted {
 public:
  static constexpr std::size_t kLeafCapacity = 64;
  static constexpr std::size_t kBranchCapacity = 16;

  virtual ~AnchorConnectionPage() = default;
  [[nodiscard]] bool isLeaf() const noexcept { return leaf_; }
  [[nodiscard]] std::int64_t firstKey() const noexcept { return firstKey_; }
  [[nodiscard]] std::int64_t count() const noexcept { return count_; }
  [[nodiscard]] std::int64_t minReach() const noexcept { return minReach_; }
  [[nodiscard]] std::int64_t maxReach() const noexcept { return maxReach_; }

 protected:
  AnchorConnectionPage(bool leaf, std::int64_t firstKey, std::int64_t count, std::int64_t minReach,
                       std::int64_t maxReach) noexcept
      : leaf_(leaf), firstKey_(firstKey), count_(count), minReach_(minReach), maxReach_(maxReach) {}

 private:
  bool leaf_;
  std::int64_t firstKey_;
  std::int64_t count_;
  std::int64_t minReach_;
  std::int64_t maxReach_;
};

using AnchorConnectionPageRef = Ref<AnchorConnectionPage>;

class AnchorConnectionLeaf final : public AnchorConnectionPage {
 public:
  // Non-empty lists of equal length, records in ascending packed target key.
  [[nodiscard]] static Ref<AnchorConnectionLeaf> make(std::vector<ConnectionRecord> records,
                                                      std::vector<std::int64_t> reachStarts,
                                                      std::vector<std::int64_t> reachEnds);
  [[nodiscard]] const std::vector<ConnectionRecord>& records() const noexcept { return records_; }
  [[nodiscard]] const std::vector<std::int64_t>& reachStarts() const noexcept { return reachStarts_; }
  [[nodiscard]] const std::vector<std::int64_t>& reachEnds() const noexcept { return reachEnds_; }

  AnchorConnectionLeaf(std::vector<ConnectionRecord> records, std::vector<std::int64_t> reachStarts,
                       std::vector<std::int64_t> reachEnds, std::int64_t minReach, std::int64_t maxReach) noexcept;

 private:
  std::vector<ConnectionRecord> records_;
  std::vector<std::int64_t> reachStarts_;
  std::vector<std::int64_t> reachEnds_;
};

class AnchorConnectionBranch final : public AnchorConnectionPage {
 public:
  // A non-empty list of children in ascending firstKey.
  [[nodiscard]] static Ref<AnchorConnectionBranch> make(std::vector<AnchorConnectionPageRef> children);
  [[nodiscard]] const std::vector<AnchorConnectionPageRef>& children() const noexcept { return children_; }

  AnchorConnectionBranch(std::vector<AnchorConnectionPageRef> children, std::int64_t count, std::int64_t minReach,
                         std::int64_t maxReach) noexcept;

 private:
  std::vector<AnchorConnectionPageRef> children_;
};

class AnchorConnectionIndex {
 public:
  using Contribution = std::function<ConnectionReach(const ConnectionRecord&)>;

  class iterator {
   public:
    using value_type = ConnectionRecord;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const AnchorConnectionPage* root);
    const ConnectionRecord& operator*() const noexcept { return leaf_->records()[position_]; }
    const ConnectionRecord* operator->() const noexcept { return &**this; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.leaf_ == b.leaf_ && a.position_ == b.position_;
    }

   private:
    void descend(const AnchorConnectionPage* page);
    std::vector<std::pair<const AnchorConnectionBranch*, std::size_t>> stack_;
    const AnchorConnectionLeaf* leaf_ = nullptr;
    std::size_t position_ = 0;
  };

  AnchorConnectionIndex() = default;
  explicit AnchorConnectionIndex(AnchorConnectionPageRef root) : root_(std::move(root)) {}

  // The shared empty index.
  [[nodiscard]] static const AnchorConnectionIndex& empty();
  // Sorts only when the records are out of order; duplicates are not checked here.
  [[nodiscard]] static AnchorConnectionIndex fromRecords(std::span<const ConnectionRecord> records,
                                                         const Contribution& contribution);

  [[nodiscard]] const AnchorConnectionPageRef& root() const noexcept { return root_; }
  [[nodiscard]] std::int64_t length() const noexcept { return root_ ? root_->count() : 0; }
  // The anchor's reach; absent for the empty index.
  [[nodiscard]] std::optional<ConnectionReach> reach() const noexcept;

  // State failure "duplicate connection target ..." when the target is present.
  [[nodiscard]] AnchorConnectionIndex insert(const ConnectionRecord& record, ConnectionReach contribution) const;
  // State failure "connection anchor index is inconsistent" when the target is absent.
  [[nodiscard]] AnchorConnectionIndex remove(ElementHandle target) const;
  [[nodiscard]] AnchorConnectionIndex replace(const ConnectionRecord& record, ConnectionReach contribution) const;
  [[nodiscard]] std::optional<ConnectionRecord> recordFor(ElementHandle target) const;

  [[nodiscard]] iterator begin() const { return iterator(root_.get()); }
  [[nodiscard]] iterator end() const { return {}; }

 private:
  AnchorConnectionPageRef root_;
};

}  // namespace velmor::timeline
