#pragma once
// OrderedHandles: element handles without repeats, in first-added order (an insertion-ordered set).
// OrderedStorylines: the same for storyline handles.

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>

namespace velmor::timeline {

template <class H>
class BasicOrderedHandles {
 public:
  // Whether the handle was new.
  bool add(H h) {
    if (!seen_.insert(h.packedKey()).second) return false;
    items_.push_back(h);
    return true;
  }
  void add(std::span<const H> handles) {
    for (const H h : handles) add(h);
  }
  [[nodiscard]] bool contains(H h) const { return seen_.contains(h.packedKey()); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] const std::vector<H>& items() const noexcept { return items_; }
  [[nodiscard]] std::vector<H> take() { return std::move(items_); }

 private:
  std::vector<H> items_;
  std::unordered_set<std::int64_t> seen_;
};

using OrderedHandles = BasicOrderedHandles<ElementHandle>;
using OrderedStorylines = BasicOrderedHandles<StorylineHandle>;

}  // namespace velmor::timeline
