#pragma once
// PersistentRadix<V>: the kernel's immutable map from non-negative 63-bit keys to values.
//
// Invariants and costs:
// - A radix trie with 6 key bits a level (64 slots a node). The root is at level `levels() - 1`,
//   leaves at level 0; `levels()` grows on demand (at most 11) and is never lowered, not even
//   when the map becomes empty. The empty map has no root and one level.
// - A node is a 64-bit occupancy bitmap plus a dense array of its occupied slots (child nodes
//   above level 0, values at level 0), in one allocation, so sparse nodes stay small. No node
//   is ever empty: a slot with nothing beneath it is simply unoccupied.
// - Nodes are shared, by intrusive counts, by every map that reaches them. An update copies the
//   nodes on the paths it touches and shares all others: `set` and `remove` allocate one node per
//   level (`set` also builds the levels it adds), the bulk operations copy each touched node once
//   per call, and reads allocate nothing.
// - One writer (a transaction) may hold a RadixOwner token. `setInPlace` and `removeInPlace` give
//   the results of `set` and `remove` but rewrite, instead of copying, every node on the path that
//   the same token built and that nothing else holds: the node's count is 1 and so is every count
//   above it on the path. A node that another map, node or frozen version can reach is copied as
//   ever, so a copy of the map taken at any time (a snapshot, a published version) never changes.
//   Many writes to nearby keys under one token thus copy each path once. Nodes built under a token
//   have room for a few more slots (at most twice their items), so inserts rarely reallocate;
//   `retire` ends a token: nothing it built is rewritten again.
// - A map itself is a small value (root, levels, length); copying it shares the root.
//   `isIdenticalTo` is "the same map object": an update that changes nothing returns a map
//   identical to the receiver, so callers see by identity that nothing changed. An in-place write
//   never rewrites a root that another map holds, so identity keeps that meaning across copies.
// - `visitChangesFrom` compares values with `==`, which for `Ref` values is identity; it skips
//   every subtree the two maps share by identity, so its cost follows the difference.
// - Keys go through a check first: a negative key is a RangeFailure ("key", "must be a
//   non-negative 63-bit value", key). Missing keys are absent results, never failures.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/ref.hpp>

namespace velmor::timeline {

template <class V>
struct RadixEntry {
  std::int64_t key;
  V value;

  RadixEntry(std::int64_t k, V v) : key(k), value(std::move(v)) {}
  template <class U>
    requires std::is_constructible_v<V, const U&>
  RadixEntry(const std::pair<std::int64_t, U>& p) : key(p.first), value(p.second) {}  // NOLINT
  friend bool operator==(const RadixEntry&, const RadixEntry&) = default;
};

// A stored entry seen in place; valid while a map holding its node lives (see `find`).
template <class V>
struct RadixEntryView {
  std::int64_t key;
  const V& value;
};

// The owner token of one writer. Nodes that in-place writes build carry its id; a fresh token, or
// one retired, owns nothing. Move-only: the moved-from token owns nothing afterwards.
class RadixOwner {
 public:
  RadixOwner() noexcept : id_(fresh()) {}
  RadixOwner(const RadixOwner&) = delete;
  RadixOwner& operator=(const RadixOwner&) = delete;
  RadixOwner(RadixOwner&& other) noexcept : id_(std::exchange(other.id_, fresh())) {}
  RadixOwner& operator=(RadixOwner&& other) noexcept {
    id_ = std::exchange(other.id_, fresh());
    return *this;
  }

  // Freezes everything built so far: later writes under this token copy it again.
  void retire() noexcept { id_ = fresh(); }
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

 private:
  // 0 is the id of nodes that no token owns.
  static std::uint64_t fresh() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  std::uint64_t id_;
};

namespace detail {

[[noreturn]] void throwRadixKeyFailure(std::int64_t key);
[[noreturn]] void throwRadixKeysNotIncreasing(std::int64_t key);

inline constexpr int kRadixBits = 6;
inline constexpr int kRadixMaxLevels = 11;

[[nodiscard]] constexpr int radixDigit(std::int64_t key, int level) noexcept {
  return static_cast<int>((static_cast<std::uint64_t>(key) >> (kRadixBits * level)) & 63U);
}

[[nodiscard]] constexpr std::uint64_t slotBit(int slot) noexcept { return std::uint64_t{1} << slot; }

// Slots strictly below / strictly above `slot`.
[[nodiscard]] constexpr std::uint64_t slotsBelow(int slot) noexcept { return slotBit(slot) - 1; }
[[nodiscard]] constexpr std::uint64_t slotsAbove(int slot) noexcept {
  return slot == 63 ? 0 : ~std::uint64_t{0} << (slot + 1);
}

template <class V>
class RadixNode final : public RefCounted {
 public:
  using Child = Ref<RadixNode>;

  RadixNode(const RadixNode&) = delete;
  RadixNode& operator=(const RadixNode&) = delete;

  // A node whose items are pushed next, in ascending slot order, one per bit of `bitmap`. A node
  // of an owner (not 0) has room for more: up to twice its items, at least one more, at most 64.
  [[nodiscard]] static Ref<RadixNode> allocate(bool leaf, std::uint64_t bitmap, std::uint64_t owner = 0) {
    const int n = std::popcount(bitmap);
    const int capacity = owner == 0 ? n : std::min(64, static_cast<int>(std::bit_ceil(static_cast<unsigned>(n) + 1)));
    void* memory =
        ::operator new(itemsOffset() + static_cast<std::size_t>(capacity) * (leaf ? sizeof(V) : sizeof(Child)));
    return Ref<RadixNode>(new (memory) RadixNode(leaf, bitmap, owner, static_cast<std::uint8_t>(capacity)));
  }
  static void operator delete(void* p) noexcept { ::operator delete(p); }

  ~RadixNode() {
    if (leaf_) {
      std::destroy_n(values(), built_);
    } else {
      std::destroy_n(children(), built_);
    }
  }

  template <class T>
  void push(T&& item) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Child>) {
      new (children() + built_) Child(std::forward<T>(item));
    } else {
      new (values() + built_) V(std::forward<T>(item));
    }
    ++built_;
  }

  [[nodiscard]] bool leaf() const noexcept { return leaf_; }
  [[nodiscard]] std::uint64_t bitmap() const noexcept { return bitmap_; }
  [[nodiscard]] int size() const noexcept { return built_; }
  // Whether a write under `owner` may rewrite this node: the owner built it and holds the only
  // reference (the caller checks the path above).
  [[nodiscard]] bool writableBy(std::uint64_t owner) const noexcept {
    return owner != 0 && owner_ == owner && unique();
  }
  [[nodiscard]] bool hasRoom() const noexcept { return built_ < capacity_; }
  [[nodiscard]] bool has(int slot) const noexcept { return (bitmap_ & slotBit(slot)) != 0; }
  [[nodiscard]] int indexOf(int slot) const noexcept { return std::popcount(bitmap_ & slotsBelow(slot)); }
  // indexOf for keys expected to be dense: a full node is indexed by the slot itself. That branch,
  // once predicted, keeps the bitmap load off the chain of loads from the root down to the item;
  // where fullness varies at random it costs mispredictions, so plain lookups do not take it.
  [[nodiscard]] int denseIndexOf(int slot) const noexcept {
    if (bitmap_ == ~std::uint64_t{0}) [[likely]]
      return slot;
    return indexOf(slot);
  }

  // Occupied slots only.
  [[nodiscard]] const Child& childAt(int slot) const noexcept { return children()[indexOf(slot)]; }
  [[nodiscard]] const V& valueAt(int slot) const noexcept { return values()[indexOf(slot)]; }
  // Any slot: absent gives null.
  [[nodiscard]] const RadixNode* child(int slot) const noexcept { return has(slot) ? childAt(slot).get() : nullptr; }
  [[nodiscard]] const V* value(int slot) const noexcept { return has(slot) ? &valueAt(slot) : nullptr; }
  [[nodiscard]] const RadixNode* denseChild(int slot) const noexcept {
    return has(slot) ? children()[denseIndexOf(slot)].get() : nullptr;
  }
  [[nodiscard]] const V* denseValue(int slot) const noexcept {
    return has(slot) ? &values()[denseIndexOf(slot)] : nullptr;
  }

  // In-place edits, for a node writableBy its owner. Occupied slots only:
  [[nodiscard]] Child& childSlot(int slot) noexcept { return children()[indexOf(slot)]; }
  [[nodiscard]] V& valueSlot(int slot) noexcept { return values()[indexOf(slot)]; }
  void replaceValue(int slot, V&& value) noexcept {
    V* p = values() + indexOf(slot);
    std::destroy_at(p);
    std::construct_at(p, std::move(value));
  }
  // A free slot, while hasRoom():
  template <class T>
  void insert(int slot, T&& item) noexcept {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Child>) {
      insertItem(children(), slot, Child(std::forward<T>(item)));
    } else {
      insertItem(values(), slot, V(std::forward<T>(item)));
    }
  }
  // An occupied slot; the node keeps at least one other.
  void erase(int slot) noexcept {
    if (leaf_) {
      eraseItem(values(), slot);
    } else {
      eraseItem(children(), slot);
    }
  }

 private:
  static constexpr std::size_t kAlign = std::max(alignof(V), alignof(Child));
  static_assert(alignof(V) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  RadixNode(bool leaf, std::uint64_t bitmap, std::uint64_t owner, std::uint8_t capacity) noexcept
      : leaf_(leaf), capacity_(capacity), bitmap_(bitmap), owner_(owner) {}

  // Items move one place up (or down) by relocation: move-construct, then destroy the source.
  template <class T>
  void insertItem(T* items, int slot, T&& item) noexcept {
    const int at = indexOf(slot);
    for (int i = built_; i > at; --i) {
      std::construct_at(items + i, std::move(items[i - 1]));
      std::destroy_at(items + i - 1);
    }
    std::construct_at(items + at, std::move(item));
    bitmap_ |= slotBit(slot);
    ++built_;
  }
  template <class T>
  void eraseItem(T* items, int slot) noexcept {
    const int at = indexOf(slot);
    std::destroy_at(items + at);
    for (int i = at + 1; i < built_; ++i) {
      std::construct_at(items + i - 1, std::move(items[i]));
      std::destroy_at(items + i);
    }
    bitmap_ &= ~slotBit(slot);
    --built_;
  }

  [[nodiscard]] std::byte* items() const noexcept {
    return reinterpret_cast<std::byte*>(const_cast<RadixNode*>(this)) + itemsOffset();
  }
  [[nodiscard]] static constexpr std::size_t itemsOffset() noexcept {
    return (sizeof(RadixNode) + kAlign - 1) / kAlign * kAlign;
  }
  [[nodiscard]] V* values() const noexcept { return std::launder(reinterpret_cast<V*>(items())); }
  [[nodiscard]] Child* children() const noexcept { return std::launder(reinterpret_cast<Child*>(items())); }

  // The flags fill the padding after the count; the items start 24 bytes in.
  bool leaf_;
  std::uint8_t built_ = 0;
  std::uint8_t capacity_;
  std::uint64_t bitmap_;
  std::uint64_t owner_;  // the RadixOwner id that built it, 0 for none
};

}  // namespace detail

template <class V>
class PersistentRadix {
  using Node = detail::RadixNode<V>;
  using NodeRef = Ref<Node>;

 public:
  using Entry = RadixEntry<V>;
  using EntryView = RadixEntryView<V>;
  class Range;
  class Cursor;

  static constexpr int kMaxLevels = detail::kRadixMaxLevels;

  // The empty map.
  PersistentRadix() noexcept = default;
  // The shared empty map of this value type.
  [[nodiscard]] static const PersistentRadix& empty() noexcept {
    static const PersistentRadix instance;
    return instance;
  }

  // Base-64 digits of a key, at least 1 (key 2^63 - 1 needs 11).
  [[nodiscard]] static constexpr std::int64_t requiredLevels(std::int64_t key) noexcept {
    const int bits = std::bit_width(static_cast<std::uint64_t>(key));
    return bits == 0 ? 1 : (bits + detail::kRadixBits - 1) / detail::kRadixBits;
  }

  [[nodiscard]] std::int64_t levels() const noexcept { return levels_; }
  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] bool isEmpty() const noexcept { return root_ == nullptr; }
  // "The same map object": same root node, levels and length.
  [[nodiscard]] bool isIdenticalTo(const PersistentRadix& other) const noexcept {
    return root_ == other.root_ && levels_ == other.levels_ && length_ == other.length_;
  }

  // The stored value in place, or null; valid while a map holding its node lives and no in-place
  // write changes the map it came from.
  [[nodiscard]] const V* find(std::int64_t key) const {
    checkKey(key);
    if (requiredLevels(key) > levels_) return nullptr;
    const Node* node = root_.get();
    for (int level = static_cast<int>(levels_) - 1; level > 0 && node != nullptr; --level) {
      node = node->child(detail::radixDigit(key, level));
    }
    return node == nullptr ? nullptr : node->value(detail::radixDigit(key, 0));
  }

  // A cursor for a run of lookups whose keys cluster (see Cursor).
  [[nodiscard]] Cursor cursor() const noexcept { return Cursor(*this); }

  [[nodiscard]] std::optional<V> operator[](std::int64_t key) const {
    const V* v = find(key);
    return v == nullptr ? std::nullopt : std::optional<V>(*v);
  }

  // A new map with the key bound to the value; a new path even for the value already stored.
  [[nodiscard]] PersistentRadix set(std::int64_t key, V value) const {
    checkKey(key);
    const std::int64_t target = std::max(levels_, requiredLevels(key));
    bool added = false;
    NodeRef root;
    if (target > levels_) {
      // The key's top digit is not 0, so its path never meets the old root below the new top.
      const int top = static_cast<int>(target) - 1;
      NodeRef lowered = grown(root_, levels_, target - 1, 0);
      const int digit = detail::radixDigit(key, top);
      root = Node::allocate(false, (lowered ? detail::slotBit(0) : 0) | detail::slotBit(digit));
      if (lowered) root->push(std::move(lowered));
      root->push(pathSet(nullptr, top - 1, key, std::move(value), 0, added));
    } else {
      root = pathSet(root_.get(), static_cast<int>(levels_) - 1, key, std::move(value), 0, added);
    }
    return PersistentRadix(std::move(root), target, length_ + (added ? 1 : 0));
  }

  // A new map without the key; this same map when the key is absent.
  [[nodiscard]] PersistentRadix remove(std::int64_t key) const {
    if (find(key) == nullptr) return *this;
    return PersistentRadix(pathRemove(*root_, static_cast<int>(levels_) - 1, key, 0), levels_, length_ - 1);
  }

  // As `*this = set(key, value)`, rewriting the nodes on the path that `owner` may write in place
  // (see the header); other maps sharing nodes with this one see no change.
  void setInPlace(std::int64_t key, V value, const RadixOwner& owner) {
    static_assert(std::is_nothrow_move_constructible_v<V>, "in-place writes relocate values");
    checkKey(key);
    const std::int64_t target = std::max(levels_, requiredLevels(key));
    // Wrapping a shared root adds nodes above it and leaves it untouched.
    root_ = grown(std::move(root_), levels_, target, owner.id());
    levels_ = target;
    bool added = false;
    writeInPlace(root_, static_cast<int>(levels_) - 1, key, std::move(value), owner.id(), added);
    if (added) ++length_;
  }

  // As `*this = remove(key)`, in place as setInPlace is; nothing happens when the key is absent.
  void removeInPlace(std::int64_t key, const RadixOwner& owner) {
    static_assert(std::is_nothrow_move_constructible_v<V>, "in-place writes relocate values");
    if (find(key) == nullptr) return;
    eraseInPlace(root_, static_cast<int>(levels_) - 1, key, owner.id());
    --length_;
  }

  // All pairs set (a key given twice keeps its last value); this same map when there are none.
  template <std::ranges::input_range R>
  [[nodiscard]] PersistentRadix setAll(R&& entries) const {
    return setAllList(collect(std::forward<R>(entries)));
  }
  [[nodiscard]] PersistentRadix setAll(std::initializer_list<Entry> entries) const {
    return setAllList(std::vector<Entry>(entries));
  }

  // All pairs written without any lookup, so `length` stays as it was even for new keys (the
  // freeze steps of editors write pages they own and never read the count); this same map when
  // there are none.
  template <std::ranges::input_range R>
  [[nodiscard]] PersistentRadix overwriteAll(R&& entries) const {
    return overwriteAllList(collect(std::forward<R>(entries)));
  }
  [[nodiscard]] PersistentRadix overwriteAll(std::initializer_list<Entry> entries) const {
    return overwriteAllList(std::vector<Entry>(entries));
  }

  // A map of pairs whose keys strictly increase; ArgumentFailure ("values", "keys must be strictly
  // increasing", key) otherwise.
  template <std::ranges::input_range R>
  [[nodiscard]] static PersistentRadix fromSortedUniqueEntries(R&& entries) {
    return fromSortedList(collect(std::forward<R>(entries)));
  }
  [[nodiscard]] static PersistentRadix fromSortedUniqueEntries(std::initializer_list<Entry> entries) {
    return fromSortedList(std::vector<Entry>(entries));
  }

  // Calls f(key, value) for every entry in ascending key order.
  template <class F>
  void forEach(F&& f) const {
    if (root_) visitAll(*root_, static_cast<int>(levels_) - 1, 0, f);
  }

  // The entries with start <= key <= end, ascending, produced on demand; both bounds are checked
  // when iteration begins.
  [[nodiscard]] Range entriesBetween(std::int64_t start, std::int64_t end) const { return Range(*this, start, end); }

  // The entry with the largest key not above `key` / the smallest key not below it.
  [[nodiscard]] std::optional<Entry> entryAtOrBefore(std::int64_t key) const { return nearest(key, true); }
  [[nodiscard]] std::optional<Entry> entryAtOrAfter(std::int64_t key) const { return nearest(key, false); }

  [[nodiscard]] std::optional<V> firstValue() const {
    if (!root_) return std::nullopt;
    auto e = extreme(*root_, static_cast<int>(levels_) - 1, 0, false);
    return e ? std::optional<V>(std::move(e->value)) : std::nullopt;
  }

  // Reports, on the newer map with the older one as `previous`, every key whose value differs:
  // callback(key, const V* before, const V* after), a null side being absent, keys ascending.
  // Returns the number of node pairs it had to open (shared subtrees are skipped unopened).
  template <class F>
  std::int64_t visitChangesFrom(const PersistentRadix& previous, F&& callback) const {
    std::int64_t opened = 0;
    const int top = static_cast<int>(std::max(levels_, previous.levels_)) - 1;
    diffLevel(root_.get(), levels_, previous.root_.get(), previous.levels_, top, 0, callback, opened);
    return opened;
  }

 private:
  PersistentRadix(NodeRef root, std::int64_t levels, std::int64_t length) noexcept
      : root_(std::move(root)), levels_(levels), length_(length) {}

  static void checkKey(std::int64_t key) {
    if (key < 0) detail::throwRadixKeyFailure(key);
  }

  template <class R>
  static std::vector<Entry> collect(R&& entries) {
    std::vector<Entry> list;
    if constexpr (std::ranges::sized_range<R>) list.reserve(std::ranges::size(entries));
    for (auto&& e : entries) list.emplace_back(Entry(std::forward<decltype(e)>(e)));
    return list;
  }

  // Raises the level count from `from` to `to` by putting the root into slot 0 of new nodes; an
  // absent root stays absent (there are no empty nodes).
  static NodeRef grown(NodeRef root, std::int64_t from, std::int64_t to, std::uint64_t owner) {
    for (std::int64_t l = from; l < to && root; ++l) {
      NodeRef wrapper = Node::allocate(false, detail::slotBit(0), owner);
      wrapper->push(std::move(root));
      root = std::move(wrapper);
    }
    return root;
  }

  // Copies `source` (null: an empty node) with `slot` bound to `item`; the copy is the owner's.
  template <class T>
  static NodeRef withSlot(const Node* source, bool leaf, int slot, T&& item, std::uint64_t owner) {
    const std::uint64_t old = source == nullptr ? 0 : source->bitmap();
    NodeRef copy = Node::allocate(leaf, old | detail::slotBit(slot), owner);
    for (std::uint64_t bits = old | detail::slotBit(slot); bits != 0; bits &= bits - 1) {
      const int s = std::countr_zero(bits);
      if (s == slot) {
        copy->push(std::forward<T>(item));
      } else if (leaf) {
        copy->push(source->valueAt(s));
      } else {
        copy->push(source->childAt(s));
      }
    }
    return copy;
  }

  // Copies `source` without `slot`; null when nothing would remain.
  static NodeRef withoutSlot(const Node& source, int slot, std::uint64_t owner) {
    const std::uint64_t bits = source.bitmap() & ~detail::slotBit(slot);
    if (bits == 0) return nullptr;
    NodeRef copy = Node::allocate(source.leaf(), bits, owner);
    for (std::uint64_t b = bits; b != 0; b &= b - 1) {
      const int s = std::countr_zero(b);
      if (source.leaf()) {
        copy->push(source.valueAt(s));
      } else {
        copy->push(source.childAt(s));
      }
    }
    return copy;
  }

  // Sets `added` when the key was not below `node`.
  static NodeRef pathSet(const Node* node, int level, std::int64_t key, V&& value, std::uint64_t owner, bool& added) {
    const int digit = detail::radixDigit(key, level);
    if (level == 0) {
      added = node == nullptr || !node->has(digit);
      return withSlot(node, true, digit, std::move(value), owner);
    }
    const Node* child = node == nullptr ? nullptr : node->child(digit);
    return withSlot(node, false, digit, pathSet(child, level - 1, key, std::move(value), owner, added), owner);
  }

  // The key is present below `node`.
  static NodeRef pathRemove(const Node& node, int level, std::int64_t key, std::uint64_t owner) {
    const int digit = detail::radixDigit(key, level);
    if (level == 0) return withoutSlot(node, digit, owner);
    NodeRef child = pathRemove(*node.childAt(digit), level - 1, key, owner);
    if (!child) return withoutSlot(node, digit, owner);
    return withSlot(&node, false, digit, std::move(child), owner);
  }

  // setInPlace below `ref`: rewrites while the nodes are the owner's alone, copies from the first
  // one that is not (everything below a copied node is shared with the original).
  static void writeInPlace(NodeRef& ref, int level, std::int64_t key, V&& value, std::uint64_t owner, bool& added) {
    Node* node = ref.get();
    if (node == nullptr || !node->writableBy(owner)) {
      ref = pathSet(node, level, key, std::move(value), owner, added);
      return;
    }
    const int digit = detail::radixDigit(key, level);
    if (node->has(digit)) {
      if (level == 0) return node->replaceValue(digit, std::move(value));
      return writeInPlace(node->childSlot(digit), level - 1, key, std::move(value), owner, added);
    }
    if (level == 0) {
      added = true;
      return insertInPlace(ref, digit, std::move(value), owner);
    }
    insertInPlace(ref, digit, pathSet(nullptr, level - 1, key, std::move(value), owner, added), owner);
  }

  // Binds a free slot of the owner's node at `ref`, moving its items to a larger node when full.
  template <class T>
  static void insertInPlace(NodeRef& ref, int slot, T&& item, std::uint64_t owner) {
    Node& node = *ref;
    if (node.hasRoom()) return node.insert(slot, std::forward<T>(item));
    NodeRef larger = Node::allocate(node.leaf(), node.bitmap() | detail::slotBit(slot), owner);
    for (std::uint64_t bits = larger->bitmap(); bits != 0; bits &= bits - 1) {
      const int s = std::countr_zero(bits);
      if (s == slot) {
        larger->push(std::forward<T>(item));
      } else if (node.leaf()) {
        larger->push(std::move(node.valueSlot(s)));
      } else {
        larger->push(std::move(node.childSlot(s)));
      }
    }
    ref = std::move(larger);
  }

  // removeInPlace below `ref`; the key is present. A node left empty disappears upwards.
  static void eraseInPlace(NodeRef& ref, int level, std::int64_t key, std::uint64_t owner) {
    Node* node = ref.get();
    if (!node->writableBy(owner)) {
      ref = pathRemove(*node, level, key, owner);
      return;
    }
    const int digit = detail::radixDigit(key, level);
    if (level > 0) {
      NodeRef& child = node->childSlot(digit);
      eraseInPlace(child, level - 1, key, owner);
      if (child) return;
    }
    if (node->size() == 1) {
      ref = nullptr;
    } else {
      node->erase(digit);
    }
  }

  // Builds `source` (null: empty) with the sorted entries [first, last) written; within a run of
  // equal keys the last one wins. Each touched node is copied once.
  static NodeRef mergeSorted(const Node* source, int level, Entry* first, Entry* last) {
    struct Run {
      Entry* first;
      Entry* last;
    };
    std::uint64_t runBits = 0;
    Run runs[64];
    for (Entry* e = first; e != last;) {
      const int digit = detail::radixDigit(e->key, level);
      Entry* runEnd = e;
      while (runEnd != last && detail::radixDigit(runEnd->key, level) == digit) ++runEnd;
      runs[digit] = Run{e, runEnd};
      runBits |= detail::slotBit(digit);
      e = runEnd;
    }
    const std::uint64_t old = source == nullptr ? 0 : source->bitmap();
    NodeRef node = Node::allocate(level == 0, old | runBits);
    for (std::uint64_t bits = old | runBits; bits != 0; bits &= bits - 1) {
      const int s = std::countr_zero(bits);
      if ((runBits & detail::slotBit(s)) == 0) {
        if (level == 0) {
          node->push(source->valueAt(s));
        } else {
          node->push(source->childAt(s));
        }
      } else if (level == 0) {
        node->push(std::move((runs[s].last - 1)->value));
      } else {
        node->push(mergeSorted(source == nullptr ? nullptr : source->child(s), level - 1, runs[s].first, runs[s].last));
      }
    }
    return node;
  }

  // Ascending keys, equal keys in input order (std::stable_sort is avoided: its buffer helper is
  // deprecated under C++23).
  static void sortStable(std::vector<Entry>& list) {
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return list[a].key < list[b].key || (list[a].key == list[b].key && a < b);
    });
    std::vector<Entry> sorted;
    sorted.reserve(list.size());
    for (std::size_t i : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
  }

  // Writes the sorted list into this map, growing it to fit the largest key.
  PersistentRadix merged(std::vector<Entry>& sorted, std::int64_t length) const {
    const std::int64_t target = std::max(levels_, requiredLevels(sorted.back().key));
    NodeRef base = grown(root_, levels_, target, 0);
    NodeRef root = mergeSorted(base.get(), static_cast<int>(target) - 1, sorted.data(), sorted.data() + sorted.size());
    return PersistentRadix(std::move(root), target, length);
  }

  PersistentRadix setAllList(std::vector<Entry> list) const {
    if (list.empty()) return *this;
    for (const Entry& e : list) checkKey(e.key);
    sortStable(list);
    std::int64_t added = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const bool repeat = i > 0 && list[i - 1].key == list[i].key;
      if (!repeat && find(list[i].key) == nullptr) ++added;
    }
    return merged(list, length_ + added);
  }

  PersistentRadix overwriteAllList(std::vector<Entry> list) const {
    if (list.empty()) return *this;
    sortStable(list);
    for (const Entry& e : list) checkKey(e.key);
    return merged(list, length_);
  }

  static PersistentRadix fromSortedList(std::vector<Entry> list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      checkKey(list[i].key);
      if (i > 0 && list[i - 1].key >= list[i].key) detail::throwRadixKeysNotIncreasing(list[i].key);
    }
    if (list.empty()) return PersistentRadix();
    return PersistentRadix().merged(list, static_cast<std::int64_t>(list.size()));
  }

  template <class F>
  static void visitAll(const Node& node, int level, std::int64_t prefix, F& f) {
    for (std::uint64_t bits = node.bitmap(); bits != 0; bits &= bits - 1) {
      const int s = std::countr_zero(bits);
      const std::int64_t key = prefix | (static_cast<std::int64_t>(s) << (detail::kRadixBits * level));
      if (level == 0) {
        f(key, node.valueAt(s));
      } else {
        visitAll(*node.childAt(s), level - 1, key, f);
      }
    }
  }

  // The largest (or smallest) entry below a node.
  static std::optional<Entry> extreme(const Node& node, int level, std::int64_t prefix, bool largest) {
    for (std::uint64_t bits = node.bitmap(); bits != 0;) {
      const int s = largest ? 63 - std::countl_zero(bits) : std::countr_zero(bits);
      bits &= ~detail::slotBit(s);
      const std::int64_t key = prefix | (static_cast<std::int64_t>(s) << (detail::kRadixBits * level));
      if (level == 0) return Entry(key, node.valueAt(s));
      if (auto e = extreme(*node.childAt(s), level - 1, key, largest)) return e;
    }
    return std::nullopt;
  }

  static std::optional<Entry> search(const Node& node, int level, std::int64_t prefix, std::int64_t key, bool before) {
    const int digit = detail::radixDigit(key, level);
    const auto keyOf = [&](int s) { return prefix | (static_cast<std::int64_t>(s) << (detail::kRadixBits * level)); };
    if (node.has(digit)) {
      if (level == 0) return Entry(keyOf(digit), node.valueAt(digit));
      if (auto e = search(*node.childAt(digit), level - 1, keyOf(digit), key, before)) return e;
    }
    std::uint64_t bits = node.bitmap() & (before ? detail::slotsBelow(digit) : detail::slotsAbove(digit));
    while (bits != 0) {
      const int s = before ? 63 - std::countl_zero(bits) : std::countr_zero(bits);
      bits &= ~detail::slotBit(s);
      if (level == 0) return Entry(keyOf(s), node.valueAt(s));
      if (auto e = extreme(*node.childAt(s), level - 1, keyOf(s), before)) return e;
    }
    return std::nullopt;
  }

  std::optional<Entry> nearest(std::int64_t key, bool before) const {
    checkKey(key);
    if (!root_) return std::nullopt;
    const int top = static_cast<int>(levels_) - 1;
    if (requiredLevels(key) > levels_) return before ? extreme(*root_, top, 0, true) : std::nullopt;
    return search(*root_, top, 0, key, before);
  }

  // Reports every entry below `node` as added (newer side) or removed (older side).
  template <class F>
  static void reportAll(const Node& node, int level, std::int64_t prefix, bool added, F& callback,
                        std::int64_t& opened) {
    ++opened;
    for (std::uint64_t bits = node.bitmap(); bits != 0; bits &= bits - 1) {
      const int s = std::countr_zero(bits);
      const std::int64_t key = prefix | (static_cast<std::int64_t>(s) << (detail::kRadixBits * level));
      if (level > 0) {
        reportAll(*node.childAt(s), level - 1, key, added, callback, opened);
      } else if (added) {
        callback(key, static_cast<const V*>(nullptr), &node.valueAt(s));
      } else {
        callback(key, &node.valueAt(s), static_cast<const V*>(nullptr));
      }
    }
  }

  template <class F>
  static void diffNodes(const Node* now, const Node* before, int level, std::int64_t prefix, F& callback,
                        std::int64_t& opened) {
    if (now == before) return;
    if (now == nullptr) return reportAll(*before, level, prefix, false, callback, opened);
    if (before == nullptr) return reportAll(*now, level, prefix, true, callback, opened);
    ++opened;
    for (std::uint64_t bits = now->bitmap() | before->bitmap(); bits != 0; bits &= bits - 1) {
      const int s = std::countr_zero(bits);
      const std::int64_t key = prefix | (static_cast<std::int64_t>(s) << (detail::kRadixBits * level));
      if (level > 0) {
        diffNodes(now->child(s), before->child(s), level - 1, key, callback, opened);
        continue;
      }
      const V* a = now->value(s);
      const V* b = before->value(s);
      if (a != nullptr && b != nullptr && *a == *b) continue;
      callback(key, b, a);
    }
  }

  // Compares at `level`, where a side with fewer levels is seen with its root in slot 0 of empty
  // nodes above it (the shape growing would give it).
  template <class F>
  static void diffLevel(const Node* now, std::int64_t nowLevels, const Node* before, std::int64_t beforeLevels,
                        int level, std::int64_t prefix, F& callback, std::int64_t& opened) {
    const bool nowVirtual = level >= nowLevels;
    const bool beforeVirtual = level >= beforeLevels;
    if (!nowVirtual && !beforeVirtual) return diffNodes(now, before, level, prefix, callback, opened);
    const Node* real = nowVirtual ? before : now;
    const Node* lowerRoot = nowVirtual ? now : before;
    // Slot 0 holds the lower side's root one level down.
    const Node* realZero = real == nullptr ? nullptr : real->child(0);
    if (nowVirtual) {
      diffLevel(lowerRoot, nowLevels, realZero, beforeLevels, level - 1, prefix, callback, opened);
    } else {
      diffLevel(realZero, nowLevels, lowerRoot, beforeLevels, level - 1, prefix, callback, opened);
    }
    if (real == nullptr) return;
    ++opened;
    for (std::uint64_t bits = real->bitmap() & ~detail::slotBit(0); bits != 0; bits &= bits - 1) {
      const int s = std::countr_zero(bits);
      const std::int64_t key = prefix | (static_cast<std::int64_t>(s) << (detail::kRadixBits * level));
      reportAll(*real->childAt(s), level - 1, key, !nowVirtual, callback, opened);
    }
  }

  NodeRef root_;
  std::int64_t levels_ = 1;
  std::int64_t length_ = 0;
};

// Lookups that remember the two lowest nodes of the last one's path: a key in the same block of 64
// (or of 4096) as the previous key starts from the node at level 0 (or 1) instead of the root.
// Made for walks whose keys are dense and cluster, such as a chain of parent records over page
// ids, and indexes full nodes by slot (denseIndexOf). Holds
// pointers into the map, which must outlive the cursor and take no in-place write meanwhile;
// reads only.
template <class V>
class PersistentRadix<V>::Cursor {
 public:
  explicit Cursor(const PersistentRadix& map) noexcept : map_(&map) {}

  // As PersistentRadix::find. Always inlined: the walks that use a cursor make one call a step.
  [[nodiscard, gnu::always_inline]] const V* find(std::int64_t key) {
    checkKey(key);
    if ((key >> detail::kRadixBits) == block0_) return node0_->denseValue(detail::radixDigit(key, 0));
    if ((key >> (2 * detail::kRadixBits)) == block1_) return fromLevel1(key);
    return descend(key);
  }

 private:
  const V* fromLevel1(std::int64_t key) {
    const Node* node = node1_->denseChild(detail::radixDigit(key, 1));
    if (node == nullptr) return nullptr;
    node0_ = node;
    block0_ = key >> detail::kRadixBits;
    return node->denseValue(detail::radixDigit(key, 0));
  }

  const V* descend(std::int64_t key) {
    if (requiredLevels(key) > map_->levels_ || map_->levels_ < 2) return map_->find(key);
    const Node* node = map_->root_.get();
    for (int level = static_cast<int>(map_->levels_) - 1; level > 1 && node != nullptr; --level) {
      node = node->denseChild(detail::radixDigit(key, level));
    }
    if (node == nullptr) return nullptr;
    node1_ = node;
    block1_ = key >> (2 * detail::kRadixBits);
    return fromLevel1(key);
  }

  const PersistentRadix* map_;
  // No key has a negative block, so -1 never matches.
  const Node* node0_ = nullptr;
  std::int64_t block0_ = -1;
  const Node* node1_ = nullptr;
  std::int64_t block1_ = -1;
};

// The lazily produced entries of `entriesBetween`. The range holds the map, so its nodes live as
// long as the range; iterators point into it.
template <class V>
class PersistentRadix<V>::Range {
 public:
  class iterator {
   public:
    using value_type = EntryView;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    [[nodiscard]] EntryView operator*() const noexcept { return EntryView{key_, *value_}; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return it.done_; }

   private:
    friend class Range;
    struct Frame {
      const Node* node = nullptr;
      std::uint64_t remaining = 0;
      std::int64_t prefix = 0;
    };

    iterator(const PersistentRadix& map, std::int64_t start, std::int64_t end) : start_(start), end_(end) {
      checkKey(start);
      checkKey(end);
      if (end < start || !map.root_ || requiredLevels(start) > map.levels_) return;
      top_ = static_cast<int>(map.levels_) - 1;
      level_ = top_;
      frames_[level_] = Frame{map.root_.get(), map.root_->bitmap() & ~detail::slotsBelow(digitOfStart(level_)), 0};
      done_ = false;
      advance();
    }

    [[nodiscard]] int digitOfStart(int level) const noexcept { return detail::radixDigit(start_, level); }

    void advance() {
      while (!done_) {
        Frame& f = frames_[level_];
        if (f.remaining == 0) {
          if (level_ == top_) {
            done_ = true;
            return;
          }
          ++level_;
          bounded_ = false;  // the parent's remaining slots all lie above the start's digit
          continue;
        }
        const int s = std::countr_zero(f.remaining);
        f.remaining &= f.remaining - 1;
        const std::int64_t key = f.prefix | (static_cast<std::int64_t>(s) << (detail::kRadixBits * level_));
        if (bounded_ && s != digitOfStart(level_)) bounded_ = false;
        // Everything below this slot, and everything after it, lies beyond the end.
        if ((key >> (detail::kRadixBits * level_)) > (end_ >> (detail::kRadixBits * level_))) {
          done_ = true;
          return;
        }
        if (level_ == 0) {
          key_ = key;
          value_ = &f.node->valueAt(s);
          return;
        }
        const Node* child = f.node->childAt(s).get();
        --level_;
        const std::uint64_t mask = bounded_ ? ~detail::slotsBelow(digitOfStart(level_)) : ~std::uint64_t{0};
        frames_[level_] = Frame{child, child->bitmap() & mask, key};
      }
    }

    Frame frames_[detail::kRadixMaxLevels];
    std::int64_t start_ = 0;
    std::int64_t end_ = -1;
    std::int64_t key_ = 0;
    const V* value_ = nullptr;
    int top_ = 0;
    int level_ = 0;
    bool bounded_ = true;
    bool done_ = true;
  };

  [[nodiscard]] iterator begin() const { return iterator(map_, start_, end_); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

 private:
  friend class PersistentRadix;
  Range(PersistentRadix map, std::int64_t start, std::int64_t end) : map_(std::move(map)), start_(start), end_(end) {}

  PersistentRadix map_;
  std::int64_t start_;
  std::int64_t end_;
};

}  // namespace velmor::timeline
