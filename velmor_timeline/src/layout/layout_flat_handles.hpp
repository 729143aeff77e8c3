#pragma once
// FlatOrderedHandles: element handles without repeats, in first-added order, seen through one
// open-addressed table. The owner indexes add every owner a ripple reaches, some of them twice:
// a hash node a handle costs more than the walk that found it.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/layout/layout_types.hpp>

namespace velmor::timeline::layout {

class FlatOrderedHandles {
 public:
  // Whether the handle was new.
  bool add(ElementHandle h) {
    if (2 * (items_.size() + 1) > table_.size()) grow();
    std::uint64_t& slot = table_[at(keyOf(h))];
    if (slot != kEmpty) return false;
    slot = keyOf(h);
    items_.push_back(h);
    return true;
  }
  // A batch (a range walk's finds) makes room for itself once.
  void add(std::span<const ElementHandle> handles) {
    reserve(items_.size() + handles.size());
    for (const ElementHandle h : handles) add(h);
  }
  // A few fit the table the first add makes: no room is made ahead for them (most edits add none).
  static constexpr std::size_t kFew = 16;
  // Room for n handles without a regrowth: a ripple adds thousands, each doubling placing all again.
  void reserve(std::size_t n) {
    if (n < kFew) return;
    if (2 * n > table_.size()) {
      std::size_t size = std::max<std::size_t>(32, table_.size());
      while (2 * n > size) size *= 2;
      rehash(size);
    }
    // Batch after batch still grows the list geometrically.
    if (n > items_.capacity()) items_.reserve(std::max(n, 2 * items_.capacity()));
  }
  [[nodiscard]] bool contains(ElementHandle h) const { return !table_.empty() && table_[at(keyOf(h))] != kEmpty; }
  [[nodiscard]] const std::vector<ElementHandle>& items() const noexcept { return items_; }
  // The handles; nothing may be added after.
  [[nodiscard]] std::vector<ElementHandle> take() { return std::move(items_); }

 private:
  // No handle has slot -1.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  // The whole handle, generation and all.
  static std::uint64_t keyOf(ElementHandle h) noexcept {
    return (std::uint64_t{static_cast<std::uint32_t>(h.slot())} << 32) | static_cast<std::uint32_t>(h.generation());
  }
  // The key's entry, or the empty one where it would go.
  [[nodiscard]] std::size_t at(std::uint64_t key) const noexcept {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = mixLayoutHash(key) & mask;
    while (table_[i] != kEmpty && table_[i] != key) i = (i + 1) & mask;
    return i;
  }
  // Twice the size, at most half full.
  void grow() { rehash(table_.empty() ? 32 : 2 * table_.size()); }
  void rehash(std::size_t size) {
    table_.assign(size, kEmpty);
    for (const ElementHandle h : items_) table_[at(keyOf(h))] = keyOf(h);
  }

  std::vector<std::uint64_t> table_;
  std::vector<ElementHandle> items_;
};

}  // namespace velmor::timeline::layout
