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
// O(1); iteration allocates only its stack (as deep as the tree).
//
// "No change returns self": an update that changes nothing returns a map with the identical root
// (isIdenticalTo). A value counts as unchanged when it is the identical object: pointer equality for
// pointer-like values (Ref, shared_ptr), a member isIdenticalTo where the type has one, and equality
// for plain values, which have no identity of their own.

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <ranges>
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

template <class K, class V>
class PersistentLayoutMap {
 public:
  struct Node : RefCounted {
    Node(K k, V v, std::uint32_t p, Ref<const Node> l, Ref<const Node> r)
        : key(std::move(k)), value(std::move(v)), priority(p), left(std::move(l)), right(std::move(r)) {
      size = 1 + sizeOf(left.get()) + sizeOf(right.get());
    }
    K key;
    V value;
    std::uint32_t priority;
    std::int64_t size;
    Ref<const Node> left;
    Ref<const Node> right;
  };
  using NodeRef = Ref<const Node>;

  // In-order walk with an explicit stack.
  class Iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const Node* root) { descend(root); }
    const Node& operator*() const noexcept { return *stack_.back(); }
    const Node* operator->() const noexcept { return stack_.back(); }
    Iterator& operator++() {
      const Node* n = stack_.back();
      stack_.pop_back();
      descend(n->right.get());
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t) noexcept { return a.stack_.empty(); }

   private:
    void descend(const Node* n) {
      for (; n != nullptr; n = n->left.get()) stack_.push_back(n);
    }
    std::vector<const Node*> stack_;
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
    const Node* n = root_.get();
    while (n != nullptr) {
      auto c = key <=> n->key;
      if (c == 0) return &n->value;
      n = c < 0 ? n->left.get() : n->right.get();
    }
    return nullptr;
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
  // wins), but rebuilding each node on the paths to the present keys only once. On an empty map the
  // treap is built bottom-up from the sorted pairs in O(n) after the sort, one node a key.
  [[nodiscard]] PersistentLayoutMap updatedAll(std::vector<std::pair<K, V>> entries) const {
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), byKey)) std::stable_sort(entries.begin(), entries.end(), byKey);
    std::vector<std::pair<K, V>> batch;
    batch.reserve(entries.size());
    for (auto& entry : entries) {
      if (!batch.empty() && batch.back().first == entry.first) {
        batch.back().second = std::move(entry.second);
      } else {
        batch.push_back(std::move(entry));
      }
    }
    if (!root_) return PersistentLayoutMap(buildSorted(batch));
    std::vector<const std::pair<K, V>*> missing;
    PersistentLayoutMap map = rewrap(replaceAll(root_, batch.data(), batch.data() + batch.size(), missing));
    for (const auto* entry : missing) map = map.updated(entry->first, entry->second);
    return map;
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

  // The treap of sorted, distinct entries: its Cartesian tree on the key priorities, built children
  // first so that every node is made once.
  static NodeRef buildSorted(std::vector<std::pair<K, V>>& entries) {
    if (entries.empty()) return nullptr;
    std::vector<std::uint32_t> priorities;
    priorities.reserve(entries.size());
    for (const auto& entry : entries) priorities.push_back(layoutPriority(std::hash<K>{}(entry.first)));
    const CartesianLinks links = cartesianLinks(priorities);
    return buildFrom(entries, priorities, links, links.root);
  }
  static NodeRef buildFrom(std::vector<std::pair<K, V>>& entries, const std::vector<std::uint32_t>& priorities,
                           const CartesianLinks& links, std::ptrdiff_t i) {
    if (i < 0) return nullptr;
    const auto at = static_cast<std::size_t>(i);
    NodeRef left = buildFrom(entries, priorities, links, links.left[at]);
    NodeRef right = buildFrom(entries, priorities, links, links.right[at]);
    return makeRef<const Node>(std::move(entries[at].first), std::move(entries[at].second), priorities[at],
                               std::move(left), std::move(right));
  }

  static NodeRef make(const Node& n, NodeRef left, NodeRef right) {
    return makeRef<const Node>(n.key, n.value, n.priority, std::move(left), std::move(right));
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

  // Replaces the values of the keys of [first, last) (sorted, distinct) that the subtree holds and
  // collects the others; the key set, and so the shape, stays the same.
  static NodeRef replaceAll(const NodeRef& node, const std::pair<K, V>* first, const std::pair<K, V>* last,
                            std::vector<const std::pair<K, V>*>& missing) {
    if (first == last) return node;
    if (!node) {
      for (; first != last; ++first) missing.push_back(first);
      return node;
    }
    const auto* split = std::lower_bound(first, last, node->key, [](const auto& e, const K& k) { return e.first < k; });
    const bool hit = split != last && split->first == node->key;
    NodeRef left = replaceAll(node->left, first, split, missing);
    NodeRef right = replaceAll(node->right, hit ? split + 1 : split, last, missing);
    const bool replace = hit && !identical(node->value, split->second);
    if (left == node->left && right == node->right && !replace) return node;
    return makeRef<const Node>(node->key, replace ? split->second : node->value, node->priority, std::move(left),
                               std::move(right));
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

  // The subtrees of keys below and above key, which the tree must not hold.
  static std::pair<NodeRef, NodeRef> split(const NodeRef& node, const K& key) {
    if (!node) return {nullptr, nullptr};
    const auto c = key <=> node->key;
    if (c == 0) throw ArgumentFailure("united maps share a key");
    if (c < 0) {
      auto [below, above] = split(node->left, key);
      return {std::move(below), above == node->left ? node : make(*node, std::move(above), node->right)};
    }
    auto [below, above] = split(node->right, key);
    return {below == node->right ? node : make(*node, node->left, std::move(below)), std::move(above)};
  }

  // The higher-priority root stays on top, the other tree split around its key on each side.
  static NodeRef unite(const NodeRef& a, const NodeRef& b) {
    if (!a) return b;
    if (!b) return a;
    const bool aTop = a->priority < b->priority || (a->priority == b->priority && a->key < b->key);
    const NodeRef& top = aTop ? a : b;
    auto [below, above] = split(aTop ? b : a, top->key);
    NodeRef left = unite(top->left, below);
    NodeRef right = unite(top->right, above);
    if (left == top->left && right == top->right) return top;
    return make(*top, std::move(left), std::move(right));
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
