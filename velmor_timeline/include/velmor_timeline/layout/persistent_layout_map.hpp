#pragma once
// PersistentLayoutMap: the immutable ordered map of every layout structure.
//
// Invariants: a treap ordered by the keys' <=> (a binary search tree with no equal keys) whose
// priorities, derived from the key's hash alone, form a min-heap (the root holds the smallest), so
// the shape depends only on the set of keys, not on the order of updates. Every node's size is
// exact. Nodes are immutable and shared between maps through intrusive counts; a map is one
// reference to its root and copying it is O(1).
//
// Cost: find, updated, updatedIfAbsent and removed are O(depth), expected O(log n), and allocate
// only the nodes of one root-to-key path plus the nodes rotations and merges rebuild; length is
// O(1); iteration allocates only its stack (as deep as the tree). A tree made whole at once (a
// build from sorted pairs, a copy in shape of a tree whose values nearly all change) is one
// allocation, freed when the last of its nodes goes: where few of them outlive the rest, the block
// keeps the memory of the whole tree it was made for, never more. A union's new nodes fill a few
// such blocks, each half as large as all before it.
//
// "No change returns self": an update that changes nothing returns a map with the identical root
// (isIdenticalTo). A value counts as unchanged when it is the identical object: pointer equality for
// pointer-like values (Ref, shared_ptr), a member isIdenticalTo where the type has one, and equality
// for plain values, which have no identity of their own.

#include <algorithm>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/engine/value_identity.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

// The priority of a key hash: its low 32 bits through a 32-bit integer mixer.
[[nodiscard]] constexpr std::uint32_t layoutPriority(std::uint64_t hash) noexcept {
  auto x = static_cast<std::uint32_t>(hash);
  x ^= x >> 16;
  x *= 0x7FEB352DU;
  x ^= x >> 15;
  x *= 0x846CA68BU;
  x ^= x >> 16;
  return x;
}

// The Cartesian tree of a sequence on its priorities (the smallest on top, an equal priority below
// the earlier one): each position's children, -1 for none, and the root. O(n) with one stack.
struct CartesianLinks {
  std::vector<std::ptrdiff_t> left;
  std::vector<std::ptrdiff_t> right;
  std::ptrdiff_t root = -1;
};
[[nodiscard]] inline CartesianLinks cartesianLinks(const std::vector<std::uint32_t>& priorities) {
  const std::size_t n = priorities.size();
  CartesianLinks links{std::vector<std::ptrdiff_t>(n, -1), std::vector<std::ptrdiff_t>(n, -1), -1};
  std::vector<std::ptrdiff_t> stack;
  for (std::size_t i = 0; i < n; ++i) {
    std::ptrdiff_t popped = -1;
    while (!stack.empty() && priorities[static_cast<std::size_t>(stack.back())] > priorities[i]) {
      popped = stack.back();
      stack.pop_back();
    }
    links.left[i] = popped;
    if (!stack.empty()) links.right[static_cast<std::size_t>(stack.back())] = static_cast<std::ptrdiff_t>(i);
    stack.push_back(static_cast<std::ptrdiff_t>(i));
  }
  if (!stack.empty()) links.root = stack.front();
  return links;
}

template <class E>
class PersistentLayoutSet;

template <class K, class V>
class PersistentLayoutMap {
  template <class, class>
  friend class PersistentLayoutMap;
  template <class>
  friend class PersistentLayoutSet;

 public:
  struct Node : RefCounted {
    Node(K k, V v, std::uint32_t p, Ref<const Node> l, Ref<const Node> r)
        : key(std::move(k)), value(std::move(v)), priority(p), left(std::move(l)), right(std::move(r)) {
      size = 1 + sizeOf(left.get()) + sizeOf(right.get());
    }
    // A copy of n's pair over other children: the pair is copied once, not through parameters.
    Node(const Node& n, Ref<const Node> l, Ref<const Node> r)
        : key(n.key), value(n.value), priority(n.priority), left(std::move(l)), right(std::move(r)) {
      size = 1 + sizeOf(left.get()) + sizeOf(right.get());
    }
    // A leaf, its pair made in place.
    template <class KK, class VV>
    Node(std::in_place_t, KK&& k, VV&& v, std::uint32_t p)
        : key(std::forward<KK>(k)), value(std::forward<VV>(v)), priority(p), size(1) {}
    // A node of a copy in shape, its left child in place and its size that of the node it copies
    // (the right child is linked once it is made).
    template <class KK, class VV>
    Node(std::in_place_t, KK&& k, VV&& v, std::uint32_t p, const Node* l, std::int64_t s)
        : key(std::forward<KK>(k)), value(std::forward<VV>(v)), priority(p), size(s), left(l) {}

    static constexpr std::uint32_t kAlone = UINT32_MAX;
    // Its place in the block of nodes it was made with, or kAlone for a node allocated by itself.
    // First, so that it fills the padding after the count.
    std::uint32_t slot = kAlone;
    K key;
    V value;
    std::uint32_t priority;
    std::int64_t size;
    Ref<const Node> left;
    Ref<const Node> right;

    static void* operator new(std::size_t bytes) { return ::operator new(bytes); }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
    // A node of a block gives its memory back with the block, once the last of them is gone.
    static void operator delete(Node* n, std::destroying_delete_t) noexcept {
      if (n->slot == kAlone) {
        n->~Node();
        ::operator delete(static_cast<void*>(n));
        return;
      }
      BlockHeader* block = blockOf(n);
      n->~Node();
      releaseBlock(block, 1);
    }
  };
  using NodeRef = Ref<const Node>;

  // In-order walk with an explicit stack: its first levels in place (as deep as a treap of some
  // ten thousand keys mostly goes), the rest in a vector, so a step costs no capacity check.
  class Iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const Node* root) { descend(root); }
    const Node& operator*() const noexcept { return *top(); }
    const Node* operator->() const noexcept { return top(); }
    Iterator& operator++() {
      const Node* n = top();
      if (depth_-- > kInPlace) deeper_.pop_back();
      descend(n->right.get());
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t) noexcept { return a.depth_ == 0; }

    // Forward to the first key not below key (the end where none is); one at or past key stays.
    // Up the stack past the nodes below key with their right subtrees, then down the right subtree
    // of the last one passed that may hold it: about twice the levels between here and key, not a
    // search from the root.
    void seek(const K& key) {
      while (depth_ > 0) {
        const Node* n = top();
        if (!(n->key < key)) return;
        pop();
        // n's right subtree lies below the next node held, so below key where that one does too.
        if (depth_ > 0 && !(key < top()->key)) continue;
        for (const Node* m = n->right.get(); m != nullptr;) {
          if (m->key < key) {
            m = m->right.get();
          } else {
            push(m);
            m = m->left.get();
          }
        }
        return;
      }
    }

   private:
    static constexpr std::size_t kInPlace = 32;
    [[nodiscard]] const Node* top() const noexcept { return depth_ > kInPlace ? deeper_.back() : inPlace_[depth_ - 1]; }
    void pop() noexcept {
      if (depth_-- > kInPlace) deeper_.pop_back();
    }
    void push(const Node* n) {
      if (depth_ >= kInPlace) {
        deeper_.push_back(n);
      } else {
        inPlace_[depth_] = n;
      }
      ++depth_;
    }
    [[gnu::always_inline]] void descend(const Node* n) {
      for (; n != nullptr; n = n->left.get()) {
        if (depth_ >= kInPlace) [[unlikely]] {
          descendDeeper(n);
          return;
        }
        inPlace_[depth_++] = n;
      }
    }
    [[gnu::noinline]] void descendDeeper(const Node* n) {
      for (; n != nullptr; n = n->left.get()) {
        deeper_.push_back(n);
        ++depth_;
      }
    }
    std::size_t depth_ = 0;
    const Node* inPlace_[kInPlace]{};
    std::vector<const Node*> deeper_;
  };

  PersistentLayoutMap() noexcept = default;

  // Inserts the pairs in order with replacement: a later pair with an equal key wins.
  template <std::ranges::input_range R>
  [[nodiscard]] static PersistentLayoutMap fromEntries(R&& entries) {
    PersistentLayoutMap map;
    for (auto&& [k, v] : entries) map = map.updated(K(k), V(v));
    return map;
  }

  [[nodiscard]] std::int64_t length() const noexcept { return sizeOf(root_.get()); }
  [[nodiscard]] bool empty() const noexcept { return !root_; }
  // The stored value, or null; valid while any map shares the node.
  [[nodiscard]] const V* find(const K& key) const noexcept {
    const Node* n = findNode(key);
    return n == nullptr ? nullptr : &n->value;
  }
  // The node that holds the key, or null; valid while any map shares it.
  [[nodiscard]] const Node* findNode(const K& key) const noexcept {
    const Node* n = root_.get();
    while (n != nullptr) {
      auto c = key <=> n->key;
      if (c == 0) return n;
      n = c < 0 ? n->left.get() : n->right.get();
    }
    return nullptr;
  }
  // The node of each key of a run in key order (no key before the one ahead of it), or null; valid
  // while any map shares it. A short run is looked up down the paths to its keys, about
  // m log(n/m + 1) comparisons for m keys against n; a long one is merged with one in-order walk of
  // the map, a comparison a node.
  template <std::ranges::random_access_range R, class KeyOf>
  [[nodiscard]] std::vector<const Node*> findAllSorted(const R& run, KeyOf key) const {
    const auto first = std::ranges::begin(run);
    const auto last = std::ranges::end(run);
    std::vector<const Node*> out(static_cast<std::size_t>(last - first), nullptr);
    auto at = first;
    std::int64_t depth = 1;
    for (std::int64_t n = length(); n > 1; n >>= 1) ++depth;
    if (static_cast<std::int64_t>(out.size()) * depth >= length()) {
      foundInOrder(root_.get(), at, last, key, first, out);
    } else {
      foundBelow(root_.get(), at, last, nullptr, key, first, out);
    }
    return out;
  }
  [[nodiscard]] bool containsKey(const K& key) const noexcept { return find(key) != nullptr; }
  // The greatest key; a state error "empty persistent map" when empty.
  [[nodiscard]] const K& lastKey() const {
    if (!root_) throw StateFailure("empty persistent map");
    const Node* n = root_.get();
    while (n->right) n = n->right.get();
    return n->key;
  }

  [[nodiscard]] PersistentLayoutMap updated(K key, V value) const { return rewrap(insert(root_, key, value, true)); }
  [[nodiscard]] PersistentLayoutMap updatedIfAbsent(K key, V value) const {
    return rewrap(insert(root_, key, value, false));
  }
  [[nodiscard]] PersistentLayoutMap removed(const K& key) const { return rewrap(remove(root_, key)); }

  // Every pair bound at once, as `updated` one after the other would (a later pair with an equal key
  // wins), but rebuilding each node on the paths to the present keys only once; where the pairs
  // name nearly every key, the whole tree is copied in its shape instead, into one block. On an
  // empty map the treap is built bottom-up from the sorted pairs in O(n) after the sort, one node a
  // key, all in one block.
  [[nodiscard]] PersistentLayoutMap updatedAll(std::vector<std::pair<K, V>> entries) const {
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), byKey)) std::stable_sort(entries.begin(), entries.end(), byKey);
    // The last pair of each key, kept in place.
    auto kept = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (kept != entries.begin() && std::prev(kept)->first == it->first) {
        std::prev(kept)->second = std::move(it->second);
      } else {
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
    }
    entries.erase(kept, entries.end());
    return boundSorted(
        entries.begin(), entries.end(), [](std::pair<K, V>& e) -> K&& { return std::move(e.first); },
        [](std::pair<K, V>& e) -> V&& { return std::move(e.second); });
  }

  // updatedAll of entries whose keys strictly increase, each read in place as key(e) and value(e):
  // no pair is made or copied before it is stored.
  template <std::ranges::random_access_range R, class KeyOf, class ValueOf>
  [[nodiscard]] PersistentLayoutMap updatedAllSorted(const R& entries, KeyOf key, ValueOf value) const {
    return boundSorted(std::ranges::begin(entries), std::ranges::end(entries), key, value);
  }

  // The map with the value of each entry's key remade from the value it holds, as remade(e, old), or
  // kept where that gives none; remade must not throw. It gives an optional V, or an optional of
  // something a V converts from without throwing, which then makes the value in its node without
  // another copy. The entries' keys strictly increase, and a key the map lacks is left out.
  // found[i] is the node of this map that held entry i's key, or null. As updatedAllSorted, one copy
  // of the tree's shape where the entries name nearly every key, else the paths to them.
  template <std::ranges::random_access_range R, class KeyOf, class RemadeOf>
  [[nodiscard]] PersistentLayoutMap remadeAllSorted(const R& entries, KeyOf key, RemadeOf remade,
                                                    std::vector<const Node*>& found) const {
    found.assign(static_cast<std::size_t>(std::ranges::end(entries) - std::ranges::begin(entries)), nullptr);
    return remadeSorted(entries, key, remade, found.data());
  }
  // remadeAllSorted with remade(e, node) given the whole node of this map that holds e's key (its
  // key, value and priority) and no list of the nodes kept: a caller that takes what it needs of
  // each node as it is passed, in key order, spares a second walk over them.
  template <std::ranges::random_access_range R, class KeyOf, class RemadeOf>
  [[nodiscard]] PersistentLayoutMap remadeAllSortedFromNodes(const R& entries, KeyOf key, RemadeOf remade) const {
    return remadeSorted(entries, key, remade, nullptr);
  }

  // The map of entries whose keys strictly increase, read in place as key(e) and value(e), where
  // found(e) gives a node of some PersistentLayoutMap<K, W> that holds the key, or null: a found
  // key takes its node's priority instead of being hashed again.
  template <class W, std::ranges::random_access_range R, class KeyOf, class ValueOf, class FoundOf>
  [[nodiscard]] static PersistentLayoutMap ofSortedFound(const R& entries, KeyOf key, ValueOf value, FoundOf found) {
    const auto priority = [&](const auto& e) {
      const typename PersistentLayoutMap<K, W>::Node* node = found(e);
      return node != nullptr ? node->priority : layoutPriority(std::hash<K>{}(static_cast<const K&>(key(e))));
    };
    return PersistentLayoutMap(
        buildSorted(std::ranges::begin(entries), std::ranges::end(entries), key, value, priority));
  }

  // The map of the same keys, each bound to value: the same shape, copied without a comparison.
  template <class W>
  [[nodiscard]] PersistentLayoutMap<K, W> withEveryValue(const W& value) const {
    using Other = PersistentLayoutMap<K, W>;
    if (!root_) return Other{};
    if constexpr (Other::kBlocks) {
      typename Other::BlockBuilder block(static_cast<std::size_t>(length()));
      const auto valueOf = [&](const Node&) -> const W& { return value; };
      return Other(typename Other::NodeRef(Other::copiedShape(root_.get(), block, valueOf)));
    } else {
      Other map;
      forEach([&](const K& k, const V&) { map = map.updated(k, value); });
      return map;
    }
  }

  // The map of the entries of both, whose key sets must be disjoint (an argument error "united maps
  // share a key" otherwise). A subtree of either that holds no key of the other is shared, so the
  // cost follows the nodes whose keys interleave: O(m log(n/m + 1)) for m keys against n, however
  // many entries the larger map changed since it last met the smaller.
  [[nodiscard]] PersistentLayoutMap unitedWith(const PersistentLayoutMap& other) const {
    return PersistentLayoutMap(unite(root_, other.root_));
  }

  // Same root object: the cheap "nothing changed" test.
  [[nodiscard]] bool isIdenticalTo(const PersistentLayoutMap& other) const noexcept { return root_ == other.root_; }

  [[nodiscard]] Iterator begin() const { return Iterator(root_.get()); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
  [[nodiscard]] auto keys() const {
    return std::ranges::subrange(begin(), end()) |
           std::views::transform([](const Node& n) -> const K& { return n.key; });
  }
  [[nodiscard]] auto values() const {
    return std::ranges::subrange(begin(), end()) |
           std::views::transform([](const Node& n) -> const V& { return n.value; });
  }
  template <class F>
  void forEach(F&& action) const {
    for (const Node& n : *this) action(n.key, n.value);
  }

  [[nodiscard]] const Node* root() const noexcept { return root_.get(); }

 private:
  explicit PersistentLayoutMap(NodeRef root) noexcept : root_(std::move(root)) {}

  static std::int64_t sizeOf(const Node* n) noexcept { return n == nullptr ? 0 : n->size; }

  PersistentLayoutMap rewrap(NodeRef root) const {
    if (root == root_) return *this;
    return PersistentLayoutMap(std::move(root));
  }

  // Nodes made together in one allocation: a header, then the nodes by slot. The memory goes back
  // with the last of them, so only a tree made whole (sharing no node) is made this way: a block
  // kept by a few survivors then holds at most the nodes of one tree.
  struct BlockHeader {
    std::atomic<std::uint32_t> live;
    std::uint32_t capacity;
  };
  static constexpr std::size_t kBlockHeader = (sizeof(BlockHeader) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
  // Nodes go in blocks only where making one cannot throw.
  static constexpr bool kBlocks = std::is_nothrow_copy_constructible_v<K> && std::is_nothrow_move_constructible_v<K> &&
                                  std::is_nothrow_copy_constructible_v<V> && std::is_nothrow_move_constructible_v<V> &&
                                  noexcept(std::declval<const K&>() <=> std::declval<const K&>()) &&
                                  noexcept(std::hash<K>{}(std::declval<const K&>())) &&
                                  alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  // A copy of the whole tree in its shape pays where the entries name this share of its keys.
  static constexpr std::int64_t kCopyNumerator = 7;
  static constexpr std::int64_t kCopyDenominator = 8;

  static Node* blockSlot(BlockHeader* block, std::uint32_t slot) noexcept {
    return reinterpret_cast<Node*>(reinterpret_cast<char*>(block) + kBlockHeader + std::size_t{slot} * sizeof(Node));
  }
  static BlockHeader* blockOf(Node* n) noexcept {
    return reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(n) - std::size_t{n->slot} * sizeof(Node) -
                                          kBlockHeader);
  }
  static void releaseBlock(BlockHeader* block, std::uint32_t count) noexcept {
    if (block->live.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    const std::size_t bytes = kBlockHeader + std::size_t{block->capacity} * sizeof(Node);
    block->~BlockHeader();
    ::operator delete(static_cast<void*>(block), bytes);
  }

  // Fills a block slot after slot. Every slot counts as live until the builder is done; then it lets
  // go of the slots it left empty and of its own hold, so a node dropped while the block is being
  // filled frees nothing early.
  class BlockBuilder {
   public:
    explicit BlockBuilder(std::size_t capacity) {
      if (capacity >= Node::kAlone) throw ArgumentFailure("too many nodes for one block");
      const auto slots = static_cast<std::uint32_t>(capacity);
      block_ = new (::operator new(kBlockHeader + capacity * sizeof(Node))) BlockHeader{{slots + 1}, slots};
      next_ = blockSlot(block_, 0);
    }
    BlockBuilder(const BlockBuilder&) = delete;
    BlockBuilder& operator=(const BlockBuilder&) = delete;
    ~BlockBuilder() { releaseBlock(block_, block_->capacity - made_ + 1); }

    // A node in the next slot, made by Node's in-place constructors: a leaf, or a copy in shape.
    template <class... A>
    Node* make(A&&... a) noexcept {
      Node* n = ::new (static_cast<void*>(next_++)) Node(std::in_place, std::forward<A>(a)...);
      n->slot = made_++;
      return n;
    }
    [[nodiscard]] Node* at(std::uint32_t slot) const noexcept { return blockSlot(block_, slot); }
    [[nodiscard]] bool full() const noexcept { return made_ == block_->capacity; }

   private:
    BlockHeader* block_;
    // The next slot's node, stepped on rather than found from the slot: the trees made whole make
    // one a key.
    Node* next_;
    std::uint32_t made_ = 0;
  };

  // The treap of the entries [first, last), whose keys strictly increase, priority(e) giving each
  // entry's key priority.
  template <class It, class KeyOf, class ValueOf, class PriorityOf>
  static NodeRef buildSorted(It first, It last, KeyOf& key, ValueOf& value, PriorityOf&& priority) {
    if (first == last) return nullptr;
    // One node is made alone: a block would only add its header.
    if (last - first == 1) {
      const std::uint32_t p = priority(*first);
      return makeRef<const Node>(key(*first), value(*first), p, nullptr, nullptr);
    }
    if constexpr (kBlocks) {
      return buildBlock(first, last, key, value, priority);
    } else {
      std::vector<std::uint32_t> priorities;
      priorities.reserve(static_cast<std::size_t>(last - first));
      for (It e = first; e != last; ++e) priorities.push_back(priority(*e));
      const CartesianLinks links = cartesianLinks(priorities);
      return buildFrom(first, priorities, links, links.root, key, value);
    }
  }
  template <class KeyOf>
  static auto hashedPriority(KeyOf& key) {
    return [&key](auto& e) { return layoutPriority(std::hash<K>{}(static_cast<const K&>(key(e)))); };
  }

  // Their Cartesian tree on the key priorities (an equal priority below the earlier one), in one
  // block and one pass that keeps the right spine: while a node is on it, its size holds the slot of
  // the node above it.
  template <class It, class KeyOf, class ValueOf, class PriorityOf>
  static NodeRef buildBlock(It first, It last, KeyOf& key, ValueOf& value, PriorityOf& priorityOf) {
    BlockBuilder block(static_cast<std::size_t>(last - first));
    Node* spine = nullptr;
    const auto above = [&](const Node* n) {
      return n->size < 0 ? nullptr : block.at(static_cast<std::uint32_t>(n->size));
    };
    const auto finish = [](Node* n) { n->size = 1 + sizeOf(n->left.get()) + sizeOf(n->right.get()); };
    for (It e = first; e != last; ++e) {
      const std::uint32_t priority = priorityOf(*e);
      Node* n = block.make(key(*e), value(*e), priority);
      Node* popped = nullptr;
      while (spine != nullptr && spine->priority > priority) {
        Node* next = above(spine);
        finish(spine);
        popped = spine;
        spine = next;
      }
      if (popped != nullptr) n->left = spine != nullptr ? std::move(spine->right) : NodeRef(popped);
      if (spine != nullptr) spine->right = NodeRef(n);
      n->size = spine == nullptr ? -1 : std::int64_t{spine->slot};
      spine = n;
    }
    Node* root = nullptr;
    while (spine != nullptr) {
      Node* next = above(spine);
      finish(spine);
      root = spine;
      spine = next;
    }
    return NodeRef(root);
  }

  template <class It, class KeyOf, class ValueOf>
  static NodeRef buildFrom(It first, const std::vector<std::uint32_t>& priorities, const CartesianLinks& links,
                           std::ptrdiff_t i, KeyOf& key, ValueOf& value) {
    if (i < 0) return nullptr;
    const auto at = static_cast<std::size_t>(i);
    NodeRef left = buildFrom(first, priorities, links, links.left[at], key, value);
    NodeRef right = buildFrom(first, priorities, links, links.right[at], key, value);
    return makeRef<const Node>(key(first[i]), value(first[i]), priorities[at], std::move(left), std::move(right));
  }

  // The subtree of another map over the same keys copied into the block in key order, in its
  // shape, each value valueOf(node).
  template <class OtherNode, class ValueOf>
  static Node* copiedShape(const OtherNode* old, BlockBuilder& block, const ValueOf& valueOf) noexcept {
    if (old == nullptr) return nullptr;
    Node* left = copiedShape(old->left.get(), block, valueOf);
    Node* n = block.make(old->key, valueOf(*old), old->priority);
    n->left = NodeRef(left);
    n->right = NodeRef(copiedShape(old->right.get(), block, valueOf));
    n->size = old->size;
    return n;
  }

  template <class It, class KeyOf>
  static void foundInOrder(const Node* node, It& at, It last, KeyOf& key, It first, std::vector<const Node*>& out) {
    if (node == nullptr || at == last) return;
    foundInOrder(node->left.get(), at, last, key, first, out);
    for (; at != last; ++at) {
      const auto c = key(*at) <=> node->key;
      if (c > 0) break;
      if (c == 0) out[static_cast<std::size_t>(at - first)] = node;
    }
    foundInOrder(node->right.get(), at, last, key, first, out);
  }

  template <class It, class KeyOf>
  static void foundBelow(const Node* node, It& at, It last, const K* bound, KeyOf& key, It first,
                         std::vector<const Node*>& out) {
    const auto inside = [&] { return at != last && (bound == nullptr || key(*at) < *bound); };
    if (node == nullptr) {
      while (inside()) ++at;
      return;
    }
    if (!inside()) return;
    foundBelow(node->left.get(), at, last, &node->key, key, first, out);
    for (; at != last && key(*at) == node->key; ++at) out[static_cast<std::size_t>(at - first)] = node;
    foundBelow(node->right.get(), at, last, bound, key, first, out);
  }

  // The entries from the first that no key of the tree reached so far holds, until its key.
  template <class It, class KeyOf>
  static bool reaches(It& at, It last, const K& k, KeyOf& key, std::vector<It>& missing) noexcept {
    for (; at != last; ++at) {
      const auto c = key(*at) <=> k;
      if (c >= 0) return c == 0;
      missing.push_back(at);  // reserved for every entry: never grows
    }
    return false;
  }

  // The subtree copied into the block in key order, in its shape, a node whose key the next entry
  // holds taking the entry's value (counted in replaced) and the entries no node holds noted
  // missing.
  template <class It, class KeyOf, class ValueOf>
  static Node* copiedReplacing(const Node* old, It& at, It last, KeyOf& key, ValueOf& value, BlockBuilder& block,
                               std::vector<It>& missing, std::size_t& replaced) noexcept {
    if (old == nullptr) return nullptr;
    Node* left = copiedReplacing(old->left.get(), at, last, key, value, block, missing, replaced);
    Node* n = nullptr;
    if (reaches(at, last, old->key, key, missing)) {
      if (!identical(old->value, static_cast<const V&>(value(*at)))) {
        n = block.make(old->key, value(*at), old->priority);
        ++replaced;
      }
      ++at;
    }
    if (n == nullptr) n = block.make(old->key, old->value, old->priority);
    n->left = NodeRef(left);
    n->right = NodeRef(copiedReplacing(old->right.get(), at, last, key, value, block, missing, replaced));
    n->size = old->size;
    return n;
  }

  // remade of an entry and the node of its key: given the node where it takes one, else the value.
  template <class RemadeOf, class E>
  [[gnu::always_inline]] static auto remadeOf(RemadeOf& remade, const E& e, const Node& old) noexcept {
    if constexpr (std::is_invocable_v<RemadeOf&, const E&, const Node&>) {
      static_assert(noexcept(remade(e, old)));
      return remade(e, old);
    } else {
      static_assert(noexcept(remade(e, old.value)));
      return remade(e, old.value);
    }
  }

  // The two remadeAllSorted: found, where not null, takes each entry's node.
  template <std::ranges::random_access_range R, class KeyOf, class RemadeOf>
  PersistentLayoutMap remadeSorted(const R& entries, KeyOf& key, RemadeOf& remade, const Node** found) const {
    const auto first = std::ranges::begin(entries);
    const auto last = std::ranges::end(entries);
    auto at = first;
    if constexpr (kBlocks) {
      if (root_ && (last - first) * kCopyDenominator >= length() * kCopyNumerator) {
        BlockBuilder block(static_cast<std::size_t>(length()));
        using Copy = RemadeCopy<std::remove_const_t<decltype(first)>, KeyOf, RemadeOf>;
        Copy copier{at, last, first, key, remade, block, found};
        NodeRef copy(copier.copy(root_.get()));
        return copier.replaced == 0 ? *this : PersistentLayoutMap(std::move(copy));
      }
    }
    return rewrap(remadeBelow(root_, at, last, nullptr, first, key, remade, found));
  }

  // copiedReplacing of remadeAllSorted's entries, each value remade from the old one. The walk's
  // state is held here rather than passed down, an empty child is never called for, and a right
  // child is taken in the same call, down the subtree's right spine: a ripple remakes every node
  // through it, and those calls cost more than the copies.
  template <class It, class KeyOf, class RemadeOf>
  struct RemadeCopy {
    It at;
    It last;
    It first;
    KeyOf& key;
    RemadeOf& remade;
    BlockBuilder& block;
    const Node** found;
    std::size_t replaced = 0;

    Node* copy(const Node* old) noexcept {
      Node* top = nullptr;
      Node* above = nullptr;
      for (;;) {
        const Node* left = old->left ? copy(old->left.get()) : nullptr;
        Node* n = made(old, left);
        if (above != nullptr) {
          // Made over the null right child the node was made with: no old child to let go of.
          ::new (static_cast<void*>(&above->right)) NodeRef(n);
        } else {
          top = n;
        }
        if (!old->right) return top;
        above = n;
        old = old->right.get();
      }
    }

    // The copy of old over left, its value remade where the next entry holds its key.
    [[gnu::always_inline]] Node* made(const Node* old, const Node* left) noexcept {
      for (; at != last; ++at) {
        const auto c = key(*at) <=> old->key;
        if (c > 0) break;
        if (c < 0) continue;
        if (found != nullptr) found[at - first] = old;
        const auto value = remadeOf(remade, *at, *old);
        ++at;
        if (!value) break;
        ++replaced;
        return block.make(old->key, std::move(*value), old->priority, left, old->size);
      }
      return block.make(old->key, old->value, old->priority, left, old->size);
    }
  };

  // replacedBelow of remadeAllSorted's entries, each value remade from the old one.
  template <class It, class KeyOf, class RemadeOf>
  static NodeRef remadeBelow(const NodeRef& node, It& at, It last, const K* bound, It first, KeyOf& key,
                             RemadeOf& remade, const Node** found) {
    const auto inside = [&] { return at != last && (bound == nullptr || key(*at) < *bound); };
    if (!inside()) return node;
    if (!node) {
      while (inside()) ++at;
      return node;
    }
    NodeRef left = remadeBelow(node->left, at, last, &node->key, first, key, remade, found);
    std::optional<V> value;
    if (at != last && key(*at) == node->key) {
      if (found != nullptr) found[at - first] = node.get();
      if (auto made = remadeOf(remade, *at, *node)) value.emplace(std::move(*made));
      ++at;
    }
    NodeRef right = remadeBelow(node->right, at, last, bound, first, key, remade, found);
    if (left == node->left && right == node->right && !value) return node;
    if (value)
      return makeRef<const Node>(node->key, std::move(*value), node->priority, std::move(left), std::move(right));
    return makeRef<const Node>(node->key, node->value, node->priority, std::move(left), std::move(right));
  }

  // Replaces the values of the keys of [at, last) below bound (every one where null) that the
  // subtree holds, moving at past them, and notes the others missing; the key set, and so the
  // shape, stays the same. One comparison or two a node on the paths to the keys.
  template <class It, class KeyOf, class ValueOf>
  static NodeRef replacedBelow(const NodeRef& node, It& at, It last, const K* bound, KeyOf& key, ValueOf& value,
                               std::vector<It>& missing) {
    const auto inside = [&] { return at != last && (bound == nullptr || key(*at) < *bound); };
    if (!inside()) return node;
    if (!node) {
      for (; inside(); ++at) missing.push_back(at);
      return node;
    }
    NodeRef left = replacedBelow(node->left, at, last, &node->key, key, value, missing);
    const bool hit = at != last && key(*at) == node->key;
    const bool replace = hit && !identical(node->value, static_cast<const V&>(value(*at)));
    const It self = at;
    if (hit) ++at;
    NodeRef right = replacedBelow(node->right, at, last, bound, key, value, missing);
    if (left == node->left && right == node->right && !replace) return node;
    if (replace)
      return makeRef<const Node>(node->key, V(value(*self)), node->priority, std::move(left), std::move(right));
    return makeRef<const Node>(node->key, node->value, node->priority, std::move(left), std::move(right));
  }

  // The entries [first, last), whose keys strictly increase, bound into this map.
  template <class It, class KeyOf, class ValueOf>
  PersistentLayoutMap boundSorted(It first, It last, KeyOf key, ValueOf value) const {
    if (first == last) return *this;
    if (!root_) return PersistentLayoutMap(buildSorted(first, last, key, value, hashedPriority(key)));
    std::vector<It> missing;
    NodeRef root = root_;
    if (!copiedWhole(first, last, key, value, missing, root)) {
      It at = first;
      root = replacedBelow(root_, at, last, nullptr, key, value, missing);
    }
    PersistentLayoutMap map = rewrap(std::move(root));
    for (const It e : missing) map = map.updated(key(*e), value(*e));
    return map;
  }

  // Where the entries name nearly every key, the tree copied whole in its shape with their values
  // (this very tree where none differs) and the entries no key holds noted missing; false where a
  // copy would not pay.
  template <class It, class KeyOf, class ValueOf>
  bool copiedWhole(It first, It last, KeyOf& key, ValueOf& value, std::vector<It>& missing, NodeRef& out) const {
    if constexpr (kBlocks) {
      const auto count = static_cast<std::int64_t>(last - first);
      if (count * kCopyDenominator < length() * kCopyNumerator) return false;
      missing.reserve(static_cast<std::size_t>(count));
      BlockBuilder block(static_cast<std::size_t>(length()));
      std::size_t replaced = 0;
      It at = first;
      NodeRef copy(copiedReplacing(root_.get(), at, last, key, value, block, missing, replaced));
      for (; at != last; ++at) missing.push_back(at);
      out = replaced == 0 ? root_ : std::move(copy);
      return true;
    } else {
      return false;
    }
  }

  static NodeRef make(const Node& n, NodeRef left, NodeRef right) {
    return makeRef<const Node>(n, std::move(left), std::move(right));
  }
  static NodeRef rotateRight(const Node& n) {
    const Node& l = *n.left;
    return make(l, l.left, make(n, l.right, n.right));
  }
  static NodeRef rotateLeft(const Node& n) {
    const Node& r = *n.right;
    return make(r, make(n, n.left, r.left), r.right);
  }

  static NodeRef insert(const NodeRef& node, const K& key, const V& value, bool replace) {
    if (!node) {
      return makeRef<const Node>(key, value, layoutPriority(std::hash<K>{}(key)), nullptr, nullptr);
    }
    auto c = key <=> node->key;
    if (c < 0) {
      NodeRef left = insert(node->left, key, value, replace);
      if (left == node->left) return node;
      NodeRef rebuilt = make(*node, left, node->right);
      return left->priority < node->priority ? rotateRight(*rebuilt) : rebuilt;
    }
    if (c > 0) {
      NodeRef right = insert(node->right, key, value, replace);
      if (right == node->right) return node;
      NodeRef rebuilt = make(*node, node->left, right);
      return right->priority < node->priority ? rotateLeft(*rebuilt) : rebuilt;
    }
    if (!replace || identical(node->value, value)) return node;
    return makeRef<const Node>(node->key, value, node->priority, node->left, node->right);
  }

  static NodeRef remove(const NodeRef& node, const K& key) {
    if (!node) return node;
    auto c = key <=> node->key;
    if (c == 0) return merge(node->left, node->right);
    if (c < 0) {
      NodeRef left = remove(node->left, key);
      return left == node->left ? node : make(*node, left, node->right);
    }
    NodeRef right = remove(node->right, key);
    return right == node->right ? node : make(*node, node->left, right);
  }

  // The new nodes of one union. Where nodes go in blocks, they fill blocks that grow with the union,
  // each half as large as all before it, so a union of a few nodes keeps a small block and at most
  // a third of a large one's slots stays empty; a union's new nodes all lie in the one tree it makes,
  // as a block's must.
  class UnionNodes {
   public:
    NodeRef make(const Node& n, NodeRef left, NodeRef right) {
      if constexpr (kBlocks) {
        if (!block_ || block_->full()) {
          block_.emplace(next_);
          slots_ += next_;
          next_ = std::max(kFirst, slots_ / 2);
        }
        Node* m = block_->make(n.key, n.value, n.priority);
        m->size = 1 + sizeOf(left.get()) + sizeOf(right.get());
        m->left = std::move(left);
        m->right = std::move(right);
        return NodeRef(m);
      } else {
        return PersistentLayoutMap::make(n, std::move(left), std::move(right));
      }
    }

   private:
    static constexpr std::size_t kFirst = 32;
    std::optional<BlockBuilder> block_;
    std::size_t slots_ = 0;
    std::size_t next_ = kFirst;
  };

  // The union walks both trees at once over ranges of keys: a subtree is taken over the keys
  // strictly between two bounds that the other tree's nodes set, as the top of those keys, the
  // first node on the walk down to them; only a subtree that crosses a bound where the union ends
  // is cut, copying its path to the bound, so no node is made that the result does not keep. A key
  // both hold falls out of the union, at a bound or as the other tree's top, which the union's size
  // tells.
  static NodeRef unite(const NodeRef& a, const NodeRef& b) {
    if (!a) return b;
    if (!b) return a;
    UnionNodes made;
    NodeRef out;
    unite(a.get(), {}, b.get(), {}, out, made);
    if (out->size != a->size + b->size) throw ArgumentFailure("united maps share a key");
    return out;
  }

  // The keys strictly between lo and hi, a bound null where the subtree cannot cross it.
  struct Bounds {
    const K* lo = nullptr;
    const K* hi = nullptr;
  };

  // The top of the keys of n's subtree within the bounds, or null where it has none.
  static const Node* within(const Node* n, Bounds bounds) noexcept {
    while (n != nullptr) {
      if (bounds.lo != nullptr && !(*bounds.lo < n->key)) {
        n = n->right.get();
      } else if (bounds.hi != nullptr && !(n->key < *bounds.hi)) {
        n = n->left.get();
      } else {
        break;
      }
    }
    return n;
  }

  // The union of the keys of a's subtree within aBounds and of b's within bBounds, a and b the tops
  // of those keys, written to out. The higher-priority top stays on top, the other tree's keys going
  // to its sides.
  static void unite(const Node* a, Bounds aBounds, const Node* b, Bounds bBounds, NodeRef& out, UnionNodes& made) {
    const bool aTop = a->priority < b->priority || (a->priority == b->priority && a->key < b->key);
    const Node* top = aTop ? a : b;
    const Node* other = aTop ? b : a;
    const Bounds topBounds = aTop ? aBounds : bBounds;
    const Bounds otherBounds = aTop ? bBounds : aBounds;
    const K& key = top->key;
    // The top's own subtrees lie on their sides of its key; the other tree is cut at it, other being
    // the top of its keys on its own side (on neither where it holds the top's key).
    const auto c = other->key <=> key;
    const Bounds topBelow{topBounds.lo, nullptr};
    const Bounds topAbove{nullptr, topBounds.hi};
    const Bounds otherBelow{otherBounds.lo, &key};
    const Bounds otherAbove{&key, otherBounds.hi};
    NodeRef left;
    NodeRef right;
    united(within(top->left.get(), topBelow), topBelow, c < 0 ? other : within(other->left.get(), otherBelow),
           otherBelow, left, made);
    united(within(top->right.get(), topAbove), topAbove, c > 0 ? other : within(other->right.get(), otherAbove),
           otherAbove, right, made);
    out = made.make(*top, std::move(left), std::move(right));
  }
  // unite where either top may be null.
  static void united(const Node* a, Bounds aBounds, const Node* b, Bounds bBounds, NodeRef& out, UnionNodes& made) {
    if (a != nullptr && b != nullptr) return unite(a, aBounds, b, bBounds, out, made);
    if (a == nullptr && b == nullptr) return;
    const Node* top = a != nullptr ? a : b;
    if (!cut(top, a != nullptr ? aBounds : bBounds, out, made)) out = NodeRef(top);
  }

  // The keys of the subtree of top (the top of its keys within the bounds, or null) within them,
  // written to out; false, writing nothing, where that is the whole subtree.
  static bool cut(const Node* top, Bounds bounds, NodeRef& out, UnionNodes& made) {
    if (top == nullptr) return false;
    NodeRef left;
    NodeRef right;
    const bool cutLeft = bounds.lo != nullptr && keptAbove(top->left.get(), *bounds.lo, left, made);
    const bool cutRight = bounds.hi != nullptr && keptBelow(top->right.get(), *bounds.hi, right, made);
    if (!cutLeft && !cutRight) return false;
    out = made.make(*top, cutLeft ? std::move(left) : top->left, cutRight ? std::move(right) : top->right);
    return true;
  }
  // The keys of n's subtree above lo, written to out; false, writing nothing, where that is all.
  static bool keptAbove(const Node* n, const K& lo, NodeRef& out, UnionNodes& made) {
    if (n == nullptr) return false;
    if (!(lo < n->key)) {
      if (!keptAbove(n->right.get(), lo, out, made)) out = n->right;
      return true;
    }
    NodeRef left;
    if (!keptAbove(n->left.get(), lo, left, made)) return false;
    out = made.make(*n, std::move(left), n->right);
    return true;
  }
  static bool keptBelow(const Node* n, const K& hi, NodeRef& out, UnionNodes& made) {
    if (n == nullptr) return false;
    if (!(n->key < hi)) {
      if (!keptBelow(n->left.get(), hi, out, made)) out = n->left;
      return true;
    }
    NodeRef right;
    if (!keptBelow(n->right.get(), hi, right, made)) return false;
    out = made.make(*n, n->left, std::move(right));
    return true;
  }

  // Every key of a is smaller than every key of b.
  static NodeRef merge(const NodeRef& a, const NodeRef& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority < b->priority) return make(*a, a->left, merge(a->right, b));
    return make(*b, merge(a, b->left), b->right);
  }

  NodeRef root_;
};

}  // namespace velmor::timeline::layout
