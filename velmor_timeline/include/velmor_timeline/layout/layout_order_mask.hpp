#pragma once
// LayoutOrderMask: a persistent sequence of booleans with fast counts of true values.
//
// Invariants: nodes are runs (length positions of one value, never empty) or branches of two nodes
// whose heights differ by at most 1. Adjacent runs of equal value merge only when two runs are
// joined directly. Nodes are immutable and shared: every operation returns a new mask sharing the
// untouched runs and subtrees; a mask of long equal stretches stays small.
//
// Cost: prefix visits one node per level; set costs two splits and two joins; reconciliation two
// splits per reuse segment and one node per run of an explicit segment.

#include <cstdint>
#include <functional>
#include <vector>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/layout/layout_order_segment.hpp>

namespace velmor::timeline::layout {

class LayoutOrderMask {
 public:
  struct Node : RefCounted {
    std::int64_t length = 0;
    std::int64_t trueCount = 0;
    std::int64_t height = 1;
    bool value = false;  // runs only
    Ref<const Node> left;
    Ref<const Node> right;
    [[nodiscard]] bool isRun() const noexcept { return !left; }
  };
  // The value of position index of an explicit segment.
  using ExplicitValue = std::function<bool(const LayoutOrderSegment&, std::int64_t)>;

  LayoutOrderMask() noexcept = default;
  [[nodiscard]] static LayoutOrderMask fromValues(const std::vector<bool>& values);

  [[nodiscard]] std::int64_t length() const noexcept { return root_ ? root_->length : 0; }
  [[nodiscard]] std::int64_t trueCount() const noexcept { return root_ ? root_->trueCount : 0; }
  // True positions among 0..n-1; a range error unless 0 <= n <= length.
  [[nodiscard]] std::int64_t prefix(std::int64_t n) const;
  // The mask with position index set; this same mask when it already holds value. RangeFailure
  // outside 0..length-1.
  [[nodiscard]] LayoutOrderMask set(std::int64_t index, bool value) const;
  // The mask of the order the recipe describes over this mask's order.
  [[nodiscard]] LayoutOrderMask reconciled(const std::vector<LayoutOrderSegment>& segments,
                                           const ExplicitValue& valueOf) const;

  [[nodiscard]] const Node* root() const noexcept { return root_.get(); }
  [[nodiscard]] bool isIdenticalTo(const LayoutOrderMask& other) const noexcept { return root_ == other.root_; }

 private:
  explicit LayoutOrderMask(Ref<const Node> root) noexcept : root_(std::move(root)) {}
  Ref<const Node> root_;
};

}  // namespace velmor::timeline::layout
