#pragma once
// OrderedHandles: element handles without repeats, in first-added order (an insertion-ordered set).

#include <velmor_timeline/engine/handles.hpp>

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace velmor::timeline {

class OrderedHandles {
 public:
  // Whether the handle was new.
  bool add(ElementHandle h) {
    if (!seen_.insert(h.packedKey()).second) return false;
    items_.push_back(h);
    return true;
  }
  void add(std::span<const ElementHandle> handles) {
    for (const ElementHandle h : handles) add(h);
  }
  [[nodiscard]] const std::vector<ElementHandle>& items() const noexcept { return items_; }
  [[nodiscard]] std::vector<ElementHandle> take() { return std::move(items_); }

 private:
  std::vector<ElementHandle> items_;
  std::unordered_set<std::int64_t> seen_;
};

}  // namespace velmor::timeline
