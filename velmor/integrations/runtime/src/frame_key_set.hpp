#pragma once
// The keys one paint asked for: an insertion-ordered set cleared every frame without freeing
// anything. Open addressing over a power-of-two table of slots stamped with the frame they belong
// to, so clearing is one increment; the table doubles when half full. No erase.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velmor::integrations::runtime::detail {

template <class Key, class Hash = std::hash<Key>>
class FrameKeySet {
 public:
  explicit FrameKeySet(std::size_t capacity = 64) : slots_(roundUp(capacity)) {}

  void clear() noexcept {
    order_.clear();
    if (++stamp_ != 0) return;
    for (Slot& slot : slots_) slot.stamp = 0;
    stamp_ = 1;
  }

  [[nodiscard]] bool contains(const Key& key) const noexcept { return slots_[find(key)].stamp == stamp_; }

  // False when the key was already there.
  bool insert(const Key& key) {
    if ((order_.size() + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[find(key)];
    if (slot.stamp == stamp_) return false;
    slot = Slot{key, stamp_};
    order_.push_back(key);
    return true;
  }

  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }
  [[nodiscard]] bool empty() const noexcept { return order_.empty(); }
  // In insertion order.
  [[nodiscard]] const std::vector<Key>& keys() const noexcept { return order_; }

 private:
  struct Slot {
    Key key{};
    std::uint32_t stamp = 0;
  };

  static std::size_t roundUp(std::size_t n) {
    std::size_t size = 16;
    while (size < n) size *= 2;
    return size;
  }

  // The key's slot, or the free slot where it would go.
  [[nodiscard]] std::size_t find(const Key& key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = Hash{}(key)&mask;
    while (slots_[at].stamp == stamp_ && !(slots_[at].key == key)) at = (at + 1) & mask;
    return at;
  }

  void grow() {
    slots_.assign(slots_.size() * 2, Slot{});
    const std::uint32_t kept = stamp_;
    for (const Key& key : order_) slots_[find(key)] = Slot{key, kept};
  }

  std::vector<Slot> slots_;
  std::vector<Key> order_;
  std::uint32_t stamp_ = 1;
};

}  // namespace velmor::integrations::runtime::detail
