#include <velmor_timeline/layout/layout_interval_index.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

struct LayoutIntervalIndex::Piece {
  // The nodes not let go yet.
  std::atomic<std::size_t> live;
};

namespace {

using IntervalNode = LayoutIntervalIndex::IntervalNode;
using DepthNode = LayoutIntervalIndex::DepthNode;
using IntervalRef = Ref<const IntervalNode>;
using DepthRef = Ref<const DepthNode>;

LayoutIndexShift composed(const LayoutIndexShift& a, const LayoutIndexShift& b) noexcept {
  return {a.start + b.start, a.depth + b.depth, a.lane + b.lane};
}

[[noreturn]] void throwMissingGeometry() { throw LayoutStructuralError("missing interval geometry"); }

// From the identity alone: a body keeps its priority when it moves, so an entry whose depth key
// stays is replaced in place.
std::uint32_t priorityOf(const LayoutBody& body) noexcept {
  return layoutPriority(static_cast<std::uint32_t>(body.id().hash()));
}

std::int64_t requireFarDepth(std::int64_t farDepth) {
  farDepth = checkLayoutInt64(farDepth, "interval far depth");
  if (farDepth < 0) throw ArgumentFailure("far depth must be non-negative");
  return farDepth;
}

std::int64_t nearDepthOf(std::int64_t farDepth, std::int64_t height) {
  return checked::sub_or_throw(farDepth, height, LayoutOverflow{"body near depth"});
}

void requireTimeSpan(std::int64_t start, std::int64_t end) {
  if (end < start) throw ArgumentFailure("start must not exceed end");
}

std::int64_t keyOf(const IntervalNode& n) noexcept { return n.body.start(); }
std::int64_t keyOf(const DepthNode& n) noexcept { return n.nearDepth; }

template <class N>
int compareKey(std::int64_t key, const LayoutBodyId& id, const N& node) noexcept {
  const std::int64_t own = keyOf(node);
  if (key != own) return key < own ? -1 : 1;
  return id.compareTo(node.body.id());
}

IntervalRef with(const IntervalNode& n, IntervalRef left, IntervalRef right) {
  return makeRef<const IntervalNode>(n.body, n.farDepth, n.lane, n.priority, std::move(left), std::move(right));
}
DepthRef with(const DepthNode& n, DepthRef left, DepthRef right) {
  return makeRef<const DepthNode>(n.body, n.nearDepth, n.farDepth, n.lane, n.priority, std::move(left),
                                  std::move(right));
}

template <class N>
Ref<const N> rotateRight(const N& n) {
  const N& l = *n.left();
  return with(l, l.left(), with(n, l.right(), n.right()));
}
template <class N>
Ref<const N> rotateLeft(const N& n) {
  const N& r = *n.right();
  return with(r, with(n, n.left(), r.left()), r.right());
}

// Inserts the node that fresh(left, right) makes under (key, id); an equal key is replaced in place.
template <class N, class Fresh>
Ref<const N> insertNode(const Ref<const N>& node, std::int64_t key, const LayoutBodyId& id, const Fresh& fresh) {
  if (!node) return fresh(nullptr, nullptr);
  const int c = compareKey(key, id, *node);
  if (c == 0) return fresh(node->left(), node->right());
  if (c < 0) {
    Ref<const N> left = insertNode<N>(node->left(), key, id, fresh);
    Ref<const N> rebuilt = with(*node, left, node->right());
    return left->priority < node->priority ? rotateRight(*rebuilt) : rebuilt;
  }
  Ref<const N> right = insertNode<N>(node->right(), key, id, fresh);
  Ref<const N> rebuilt = with(*node, node->left(), right);
  return right->priority < node->priority ? rotateLeft(*rebuilt) : rebuilt;
}

template <class N>
Ref<const N> merge(const Ref<const N>& a, const Ref<const N>& b) {
  if (!a) return b;
  if (!b) return a;
  if (a->priority < b->priority) return with(*a, a->left(), merge(a->right(), b));
  return with(*b, merge(a, b->left()), b->right());
}

// Removes the node under (key, id); a missing key is missing geometry, never a silent rebuild.
template <class N>
Ref<const N> removeNode(const Ref<const N>& node, std::int64_t key, const LayoutBodyId& id) {
  if (!node) throwMissingGeometry();
  const int c = compareKey(key, id, *node);
  if (c == 0) return merge(node->left(), node->right());
  if (c < 0) return with(*node, removeNode(node->left(), key, id), node->right());
  return with(*node, node->left(), removeNode(node->right(), key, id));
}

const IntervalNode* findInterval(const IntervalNode* node, const LayoutBody& body, LayoutSolveMetrics* metrics) {
  while (node != nullptr) {
    if (metrics != nullptr) ++metrics->intervalNodeVisits;
    const int c = compareKey(body.start(), body.id(), *node);
    if (c == 0) return node;
    node = c < 0 ? node->left().get() : node->right().get();
  }
  return nullptr;
}

IntervalRef insertInterval(const IntervalRef& root, const LayoutBody& body, std::int64_t farDepth, std::int64_t lane) {
  const auto priority = priorityOf(body);
  return insertNode<IntervalNode>(root, body.start(), body.id(), [&](IntervalRef l, IntervalRef r) {
    return makeRef<const IntervalNode>(body, farDepth, lane, priority, std::move(l), std::move(r));
  });
}

DepthRef insertDepth(const DepthRef& root, const LayoutBody& body, std::int64_t farDepth, std::int64_t lane) {
  const auto priority = priorityOf(body);
  const std::int64_t nearDepth = nearDepthOf(farDepth, body.height());
  return insertNode<DepthNode>(root, nearDepth, body.id(), [&](DepthRef l, DepthRef r) {
    return makeRef<const DepthNode>(body, nearDepth, farDepth, lane, priority, std::move(l), std::move(r));
  });
}

// The node under (key, id) remade by fresh(node); the key stays, so the shape does too.
template <class N, class Fresh>
Ref<const N> replaceNode(const Ref<const N>& node, std::int64_t key, const LayoutBodyId& id, const Fresh& fresh) {
  const int c = compareKey(key, id, *node);
  if (c == 0) return fresh(*node);
  if (c < 0) return with(*node, replaceNode<N>(node->left(), key, id, fresh), node->right());
  return with(*node, node->left(), replaceNode<N>(node->right(), key, id, fresh));
}

// One body's entry before the treaps are built.
struct Seed {
  const LayoutBody* body;
  std::int64_t start;
  std::int64_t nearDepth;
  std::int64_t farDepth;
  std::int64_t lane;
  std::uint32_t priority;
};

// Builds the treap of seeds sorted by its key in one pass: their Cartesian tree's right spine on a
// stack (the smallest priority on top, an equal priority below the earlier one). A seed leaves the
// spine once a later one of smaller priority comes, its right subtree complete then, so every node
// is made once, children first: make(at, seed, left, right) constructs seed at's node.
template <class N, class Make>
Ref<const N> buildFrom(std::span<const Seed> seeds, const Make& make) {
  struct Open {
    std::size_t at;
    Ref<const N> left;
  };
  std::vector<Open> spine;
  spine.reserve(64);
  // The top of the spine made, with the one made before it (the seed above it) as its right child.
  // The children pass by reference down to the node's constructor: a build makes every node here.
  const auto close = [&](Ref<const N>&& right) {
    Open& top = spine.back();
    Ref<const N> made = make(top.at, seeds[top.at], std::move(top.left), std::move(right));
    spine.pop_back();
    return made;
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    Ref<const N> below;
    while (!spine.empty() && seeds[spine.back().at].priority > seeds[i].priority) below = close(std::move(below));
    spine.push_back({i, std::move(below)});
  }
  Ref<const N> root;
  while (!spine.empty()) root = close(std::move(root));
  return root;
}

#if defined(__SANITIZE_ADDRESS__)
// The address checker sees each node alone.
constexpr bool kTreapsInPieces = false;
#else
constexpr bool kTreapsInPieces = true;
#endif

// Where a piece's nodes begin: past its header, at the nodes' alignment.
template <class N>
constexpr std::size_t pieceHeader() noexcept {
  return (sizeof(LayoutIntervalIndex::Piece) + alignof(N) - 1) / alignof(N) * alignof(N);
}

// The treap of sorted seeds; make(where, seed, left, right) constructs a seed's node at where. Its
// nodes lie in one piece: one allocation, and one release once the last of them goes, where a
// treap built afresh is mostly let go together (a preview cancelled, a version dropped).
template <class N, class Make>
Ref<const N> buildTreap(std::span<const Seed> sorted, const Make& make) {
  if (!kTreapsInPieces || sorted.empty() || sorted.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return buildFrom<N>(sorted, [&](std::size_t, const Seed& s, Ref<const N>&& l, Ref<const N>&& r) {
      return Ref<const N>(make(static_cast<void*>(nullptr), s, std::move(l), std::move(r)));
    });
  }
  // Every seed is one node of the Cartesian tree, so the piece is full once the build is done.
  void* raw = ::operator new(pieceHeader<N>() + sorted.size() * sizeof(N));
  ::new (raw) LayoutIntervalIndex::Piece{sorted.size()};
  auto* slots = static_cast<unsigned char*>(raw) + pieceHeader<N>();
  return buildFrom<N>(sorted, [&](std::size_t at, const Seed& s, Ref<const N>&& l, Ref<const N>&& r) {
    N* node = make(static_cast<void*>(slots + at * sizeof(N)), s, std::move(l), std::move(r));
    node->pieceSlot = static_cast<std::uint32_t>(at + 1);
    return Ref<const N>(node);
  });
}

// sortMostlyOrdered's seeds from i on, those before i sorted: by tail(seeds, i) where it takes them,
// else by an ordinary sort, merged with the seeds before. Out of line, so that the insertion's loop
// stays small.
template <class Less, class Tail>
[[gnu::noinline]] void sortRest(std::vector<Seed>& seeds, const Less& less, const Tail& tail, std::size_t i) {
  if (tail(seeds, i)) return;
  const auto rest = seeds.begin() + static_cast<std::ptrdiff_t>(i);
  std::sort(rest, seeds.end(), less);
  std::inplace_merge(seeds.begin(), rest, seeds.end(), less);
}

// The most stretches sortMostlyOrdered sorts by insertion, each from where the last gave up.
constexpr std::size_t kMostInsertionStretches = 8;
// Where each stretch starts, the first at 0; one slot more for the end.
using StretchStarts = std::array<std::size_t, kMostInsertionStretches + 1>;

// Merges the sorted stretches of seeds that begin at the first count of starts and end at end,
// pairwise, into one.
template <class Less>
void mergeStretches(std::vector<Seed>& seeds, StretchStarts starts, std::size_t count, std::size_t end,
                    const Less& less) {
  starts[count++] = end;
  const auto at = [&](std::size_t k) { return seeds.begin() + static_cast<std::ptrdiff_t>(starts[k]); };
  while (count > 2) {
    std::size_t merged = 0;
    std::size_t k = 0;
    for (; k + 2 < count; k += 2) {
      std::inplace_merge(at(k), at(k + 1), at(k + 2), less);
      starts[merged++] = starts[k];
    }
    // An odd stretch out waits for the next pass.
    if (k + 1 < count) starts[merged++] = starts[k];
    starts[merged++] = end;
    count = merged;
  }
}

// sortMostlyOrdered's seeds once the insertion of the stretch from the last of starts gives up at
// seed i (held; the ones from j up moved one on): puts the moved seeds back and starts a new stretch
// at i (true) where that stretch passed a sixteenth of the seeds; otherwise, or past
// kMostInsertionStretches, merges the stretches before i and sorts the rest by sortRest (false). Out
// of line, like sortRest.
template <class Less, class Tail>
[[gnu::noinline]] bool startStretch(std::vector<Seed>& seeds, const Less& less, const Tail& tail, StretchStarts& starts,
                                    std::size_t& count, std::size_t j, std::size_t i, const Seed& held) {
  std::move(seeds.begin() + static_cast<std::ptrdiff_t>(j + 1), seeds.begin() + static_cast<std::ptrdiff_t>(i + 1),
            seeds.begin() + static_cast<std::ptrdiff_t>(j));
  seeds[i] = held;
  // A stretch given up early says the order is far from the key's, not that it starts over.
  if (count < kMostInsertionStretches && 16 * (i - starts[count - 1]) >= seeds.size()) {
    starts[count++] = i;
    return true;
  }
  mergeStretches(seeds, starts, count, i, less);
  sortRest(seeds, less, tail, i);
  return false;
}

// Sorts seeds that mostly come in order already (a partition's bodies in semantic order, which
// mostly follows time): a few ascending runs (a stretch solved after the bodies it overlaps) by
// merging them, else by insertion, one pass and few moves. Once the moves outgrow the seeds the
// stretch passed so far (each seed a place out on average: an order far from the key's, or one that
// starts over, as a deep stack's depths climbing again past a reordered body), a new stretch starts
// there, and the stretches are merged at the end; past kMostInsertionStretches, the rest is sorted
// by sortRest.
template <class Less, class Tail>
void sortMostlyOrdered(std::vector<Seed>& seeds, const Less& less, const Tail& tail) {
  std::size_t runs = 1;
  std::size_t second = 0;
  for (std::size_t i = 1; i < seeds.size(); ++i) {
    if (!less(seeds[i], seeds[i - 1])) continue;
    ++runs;
    second = i;
  }
  if (runs == 1) return;
  // Two runs (a stretch kept and one moved past it) are one merge; their bound is known already.
  if (runs == 2) {
    std::inplace_merge(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(second), seeds.end(), less);
    return;
  }
  if (runs <= seeds.size() / 16 + 1) {
    detail::sortAscendingRuns(seeds.begin(), seeds.end(), less);
    return;
  }
  StretchStarts starts{};
  std::size_t count = 1;
  std::size_t moves = 0;
  for (std::size_t i = 1; i < seeds.size(); ++i) {
    if (!less(seeds[i], seeds[i - 1])) continue;
    const Seed held = seeds[i];
    const std::size_t from = starts[count - 1];
    std::size_t j = i;
    bool gaveUp = false;
    for (; j > from && less(held, seeds[j - 1]); --j) {
      if (++moves > i - from + 64) {
        gaveUp = true;
        break;
      }
      seeds[j] = seeds[j - 1];
    }
    if (!gaveUp) {
      seeds[j] = held;
      continue;
    }
    if (!startStretch(seeds, less, tail, starts, count, j, i, held)) return;
    moves = 0;
  }
  if (count > 1) mergeStretches(seeds, starts, count, seeds.size(), less);
}

template <class Less>
void sortMostlyOrdered(std::vector<Seed>& seeds, const Less& less) {
  sortMostlyOrdered(seeds, less, [](std::vector<Seed>&, std::size_t) { return false; });
}

void sortByInterval(std::vector<Seed>& seeds) {
  sortMostlyOrdered(seeds, [](const Seed& a, const Seed& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.body->id() < b.body->id();
  });
  for (std::size_t i = 1; i < seeds.size(); ++i) {
    if (seeds[i - 1].start == seeds[i].start && seeds[i - 1].body->id() == seeds[i].body->id()) {
      throw LayoutStructuralError("duplicate interval geometry");
    }
  }
}

IntervalRef intervalTreapOf(std::span<const Seed> sorted) {
  return buildTreap<IntervalNode>(sorted, [](void* where, const Seed& s, IntervalRef&& l, IntervalRef&& r) {
    if (where == nullptr) return new IntervalNode(*s.body, s.farDepth, s.lane, s.priority, std::move(l), std::move(r));
    return ::new (where) IntervalNode(*s.body, s.farDepth, s.lane, s.priority, std::move(l), std::move(r));
  });
}

IntervalRef buildIntervalTreap(std::vector<Seed>& seeds) {
  sortByInterval(seeds);
  return intervalTreapOf(seeds);
}

// Sorts seeds by (near depth, identity) in one counting pass where their near depths span few
// values (a few lanes, the order far from time order) and their identities already ascend: a
// stable count by depth keeps the identities' order within each depth. False, leaving the seeds
// alone, otherwise.
bool countedByDepth(std::vector<Seed>& seeds) {
  if (seeds.size() < 64) return false;
  std::int64_t low = seeds.front().nearDepth;
  std::int64_t high = low;
  for (const Seed& seed : seeds) {
    low = std::min(low, seed.nearDepth);
    high = std::max(high, seed.nearDepth);
  }
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (span >= 4 * seeds.size()) return false;
  for (std::size_t i = 1; i < seeds.size(); ++i) {
    if (!(seeds[i - 1].body->id() < seeds[i].body->id())) return false;
  }
  const auto slot = [&](const Seed& seed) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(seed.nearDepth) - static_cast<std::uint64_t>(low));
  };
  std::vector<std::size_t> next(static_cast<std::size_t>(span) + 2, 0);
  for (const Seed& seed : seeds) ++next[slot(seed) + 1];
  for (std::size_t d = 1; d < next.size(); ++d) next[d] += next[d - 1];
  std::vector<Seed> counted(seeds.size());
  for (const Seed& seed : seeds) counted[next[slot(seed)]++] = seed;
  seeds.swap(counted);
  return true;
}

constexpr auto byDepthKey = [](const Seed& a, const Seed& b) {
  if (a.nearDepth != b.nearDepth) return a.nearDepth < b.nearDepth;
  return a.body->id() < b.body->id();
};

// Where the seeds from i on, as they came, have ascending identities and near depths that span at
// most kDepthDigitBits * kDepthDigitPasses bits (those before i sorted by depth key): sorts them
// with a stable counting pass for each kDepthDigitBits bits of their depth (a deep stack in time
// order, where a comparison sort would move each seed some log n times), and merges them with the
// seeds before. False, leaving the seeds alone, otherwise.
constexpr int kDepthDigitBits = 11;
constexpr int kDepthDigitPasses = 3;
bool radixTailByDepth(std::vector<Seed>& seeds, std::size_t i) {
  const Seed& held = seeds[i];
  std::int64_t low = held.nearDepth;
  std::int64_t high = low;
  const LayoutBodyId* last = &held.body->id();
  for (std::size_t k = i + 1; k < seeds.size(); ++k) {
    const LayoutBodyId& id = seeds[k].body->id();
    if (!(*last < id)) return false;
    last = &id;
    low = std::min(low, seeds[k].nearDepth);
    high = std::max(high, seeds[k].nearDepth);
  }
  const int bits = std::bit_width(static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low));
  if (bits > kDepthDigitBits * kDepthDigitPasses) return false;
  const auto first = seeds.begin() + static_cast<std::ptrdiff_t>(i);
  std::vector<Seed> from(first, seeds.end());
  std::vector<Seed> to(from.size());
  constexpr std::size_t kDigits = std::size_t{1} << kDepthDigitBits;
  std::vector<std::size_t> next(kDigits + 1);
  for (int shift = 0; shift < bits; shift += kDepthDigitBits) {
    const auto digit = [&](const Seed& seed) {
      const std::uint64_t offset = static_cast<std::uint64_t>(seed.nearDepth) - static_cast<std::uint64_t>(low);
      return static_cast<std::size_t>((offset >> shift) & (kDigits - 1));
    };
    std::ranges::fill(next, 0);
    for (const Seed& seed : from) ++next[digit(seed) + 1];
    for (std::size_t d = 1; d < next.size(); ++d) next[d] += next[d - 1];
    for (const Seed& seed : from) to[next[digit(seed)]++] = seed;
    from.swap(to);
  }
  std::ranges::copy(from, first);
  std::inplace_merge(seeds.begin(), first, seeds.end(), byDepthKey);
  return true;
}

void sortByDepthKey(std::vector<Seed>& seeds) {
  if (!countedByDepth(seeds)) sortMostlyOrdered(seeds, byDepthKey, radixTailByDepth);
}

DepthRef depthTreapOf(std::span<const Seed> sorted) {
  return buildTreap<DepthNode>(sorted, [](void* where, const Seed& s, DepthRef&& l, DepthRef&& r) {
    if (where == nullptr) {
      return new DepthNode(*s.body, s.nearDepth, s.farDepth, s.lane, s.priority, std::move(l), std::move(r));
    }
    return ::new (where) DepthNode(*s.body, s.nearDepth, s.farDepth, s.lane, s.priority, std::move(l), std::move(r));
  });
}

DepthRef buildDepthTreap(std::vector<Seed>& seeds) {
  sortByDepthKey(seeds);
  return depthTreapOf(seeds);
}

// A node's children: the held ones where the index holds no shift (Held), else as they lie.
template <bool Held, class N>
const N* leftOf(const N& n) {
  return Held ? n.heldLeft.get() : n.left().get();
}
template <bool Held, class N>
const N* rightOf(const N& n) {
  return Held ? n.heldRight.get() : n.right().get();
}

template <bool Held>
void collectInterval(const IntervalNode* n, std::int64_t start, std::int64_t end, std::vector<LayoutBodyId>& out) {
  const IntervalNode* left = leftOf<Held>(*n);
  if (left != nullptr && start < left->maxEnd) collectInterval<Held>(left, start, end, out);
  if (n->body.start() >= end) return;
  if (start < n->body.end()) out.push_back(n->body.id());
  const IntervalNode* right = rightOf<Held>(*n);
  if (right != nullptr && start < right->maxEnd) collectInterval<Held>(right, start, end, out);
}

struct Rectangle {
  std::int64_t start;
  std::int64_t end;
  double nearLimit;
  double farLimit;

  [[nodiscard]] bool meetsDepths(std::int64_t nearDepth, std::int64_t farDepth) const noexcept {
    return nearLimit < static_cast<double>(farDepth) && static_cast<double>(nearDepth) < farLimit;
  }
};

template <bool Held>
void collectRectangle(const DepthNode* n, const Rectangle& q, std::vector<LayoutRectangleHit>& out) {
  if (n == nullptr) return;
  if (q.start >= n->maxEnd || n->minStart >= q.end || static_cast<double>(n->maxFarDepth) <= q.nearLimit) return;
  collectRectangle<Held>(leftOf<Held>(*n), q, out);
  if (q.farLimit <= static_cast<double>(n->nearDepth)) return;
  if (q.nearLimit < static_cast<double>(n->farDepth) && n->body.start() < q.end && q.start < n->body.end()) {
    out.push_back({&n->body, n->nearDepth, n->farDepth, n->lane});
  }
  collectRectangle<Held>(rightOf<Held>(*n), q, out);
}

// In (start, id) order; the caller sorts by depth.
template <bool Held>
void collectIntervalRectangle(const IntervalNode* n, const Rectangle& q, std::vector<LayoutRectangleHit>& out) {
  if (n == nullptr || q.start >= n->maxEnd || static_cast<double>(n->maxFarDepth) <= q.nearLimit) return;
  collectIntervalRectangle<Held>(leftOf<Held>(*n), q, out);
  if (n->body.start() >= q.end) return;
  const std::int64_t nearDepth = n->farDepth - n->body.height();
  if (q.start < n->body.end() && q.meetsDepths(nearDepth, n->farDepth)) {
    out.push_back({&n->body, nearDepth, n->farDepth, n->lane});
  }
  collectIntervalRectangle<Held>(rightOf<Held>(*n), q, out);
}

// How far a shift moves a treap's key.
std::int64_t keyShift(const IntervalNode&, const LayoutIndexShift& by) noexcept { return by.start; }
std::int64_t keyShift(const DepthNode&, const LayoutIndexShift& by) noexcept { return by.depth; }

// The number of a treap's bodies whose key is below limit; the held children are read with the
// limit moved against their shift, so nothing is made.
template <class N>
std::int64_t countKeysBelow(const N* n, std::int64_t limit) noexcept {
  std::int64_t count = 0;
  while (n != nullptr) {
    const bool below = keyOf(*n) < limit;
    if (below) count += 1 + (n->heldLeft ? n->heldLeft->size : 0);
    limit = checked::saturating_sub(limit, keyShift(*n, n->shift()));
    n = below ? n->heldRight.get() : n->heldLeft.get();
  }
  return count;
}

// The first start a body meeting a span from start can have: one starting earlier by the longest
// duration ends at or before start.
std::int64_t firstUsefulStart(std::int64_t start, std::int64_t maxDuration) noexcept {
  const std::int64_t before = checked::saturating_sub(start, maxDuration);
  return before == std::numeric_limits<std::int64_t>::min() ? before : before + 1;
}

// The least integer not below x, held within int64.
std::int64_t ceilingOf(double x) noexcept {
  constexpr double kLimit = 9.2e18;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::ceil(x));
}

// The least near depth a body meeting the depth span can have: a body with a smaller one ends, even
// at the tallest height, at or before nearLimit.
std::int64_t firstUsefulNear(double nearLimit, std::int64_t maxHeight) noexcept {
  return checked::saturating_sub(ceilingOf(std::floor(nearLimit) + 1), maxHeight);
}

// Where depth follows time the hits come nearly in order: one pass finds them sorted already.
void sortByDepth(std::vector<LayoutRectangleHit>& hits) {
  const auto before = [](const LayoutRectangleHit& a, const LayoutRectangleHit& b) {
    if (a.nearDepth != b.nearDepth) return a.nearDepth < b.nearDepth;
    return a.body->id() < b.body->id();
  };
  if (!std::is_sorted(hits.begin(), hits.end(), before)) std::sort(hits.begin(), hits.end(), before);
}

// Cost weights of the automatic plan, in units of one scan entry: a treap node visit costs a few
// cache misses where a scan entry is the next one of a flat list; each treap answer also pays its
// share of the sort by depth.
constexpr std::int64_t kNodeVisitCost = 4;
constexpr std::int64_t kSortCost = 1;

std::int64_t ceilLog2(std::int64_t n) noexcept {
  return n <= 1 ? 1 : static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(n - 1)));
}

// Replacements of held bodies in place: each names a held body by the key it is held under, and
// both treaps keep their shape because every new key stays between its neighbours' new keys.
using Replacements = std::span<const LayoutIntervalUpdate* const>;

// An open key bound of the walk; none where the treap has no neighbour on that side.
struct KeyBound {
  std::int64_t key;
  const LayoutBodyId* id;
};

bool keyBefore(std::int64_t a, const LayoutBodyId& ida, std::int64_t b, const LayoutBodyId& idb) noexcept {
  return a != b ? a < b : ida < idb;
}

bool within(std::int64_t key, const LayoutBodyId& id, const std::optional<KeyBound>& lo,
            const std::optional<KeyBound>& hi) noexcept {
  return (!lo || keyBefore(lo->key, *lo->id, key, id)) && (!hi || keyBefore(key, id, hi->key, *hi->id));
}

// The replacements held under a node's key split around it: those before, the one at it, those after.
template <class Key>
std::tuple<Replacements, const LayoutIntervalUpdate*, Replacements> splitAt(Replacements changes, std::int64_t key,
                                                                            const LayoutBodyId& id, const Key& keyOf) {
  const auto at = std::partition_point(changes.begin(), changes.end(), [&](const LayoutIntervalUpdate* u) {
    return keyBefore(keyOf(*u), u->oldBody->id(), key, id);
  });
  const auto less = static_cast<std::size_t>(at - changes.begin());
  const bool hit = at != changes.end() && keyOf(**at) == key && (*at)->oldBody->id() == id;
  return {changes.first(less), hit ? *at : nullptr, changes.subspan(less + (hit ? 1 : 0))};
}

std::int64_t oldStartOf(const LayoutIntervalUpdate& u) noexcept { return u.oldBody->start(); }

// Whether the interval treap stays ordered with changes' new starts: every changed key lies between
// the new keys around it and every untouched subtree between the bounds it now has. False where a
// change names no held key, so the caller's ordinary path reports it.
bool keepsIntervalOrder(const IntervalNode* n, Replacements changes, const std::optional<KeyBound>& lo,
                        const std::optional<KeyBound>& hi) {
  if (n == nullptr) return changes.empty();
  if (changes.empty()) {
    const IntervalNode* first = n;
    while (first->left()) first = first->left().get();
    const IntervalNode* last = n;
    while (last->right()) last = last->right().get();
    return within(first->body.start(), first->body.id(), lo, hi) && within(last->body.start(), last->body.id(), lo, hi);
  }
  const auto [less, own, greater] = splitAt(changes, n->body.start(), n->body.id(), oldStartOf);
  const std::int64_t key = own != nullptr ? own->newBody->start() : n->body.start();
  if (!within(key, n->body.id(), lo, hi)) return false;
  const KeyBound here{key, &n->body.id()};
  return keepsIntervalOrder(n->left().get(), less, lo, here) && keepsIntervalOrder(n->right().get(), greater, here, hi);
}

IntervalRef replacedIntervals(const IntervalRef& n, Replacements changes) {
  if (changes.empty()) return n;
  const auto [less, own, greater] = splitAt(changes, n->body.start(), n->body.id(), oldStartOf);
  IntervalRef left = replacedIntervals(n->left(), less);
  IntervalRef right = replacedIntervals(n->right(), greater);
  if (own == nullptr) return with(*n, std::move(left), std::move(right));
  return makeRef<const IntervalNode>(*own->newBody, *own->farDepth, own->lane, n->priority, std::move(left),
                                     std::move(right));
}

// The depth treap with each change's entry remade where it is; every near depth stays.
DepthRef replacedDepths(const DepthRef& n, Replacements changes) {
  if (changes.empty()) return n;
  if (!n) throwMissingGeometry();
  const auto nearOf = [](const LayoutIntervalUpdate& u) { return nearDepthOf(*u.farDepth, u.newBody->height()); };
  const auto [less, own, greater] = splitAt(changes, n->nearDepth, n->body.id(), nearOf);
  DepthRef left = replacedDepths(n->left(), less);
  DepthRef right = replacedDepths(n->right(), greater);
  if (own == nullptr) return with(*n, std::move(left), std::move(right));
  return makeRef<const DepthNode>(*own->newBody, n->nearDepth, *own->farDepth, own->lane, n->priority, std::move(left),
                                  std::move(right));
}

// Whether u replaces a body the treaps hold by one of the same identity at the same near depth.
bool replacesAtItsDepth(const IntervalNode* intervals, const LayoutIntervalUpdate& u) {
  if (!u.oldBody || !u.newBody || !u.farDepth || u.oldBody->id() != u.newBody->id() || *u.farDepth < 0) return false;
  const IntervalNode* held = findInterval(intervals, *u.oldBody, nullptr);
  return held != nullptr &&
         nearDepthOf(held->farDepth, held->body.height()) == nearDepthOf(*u.farDepth, u.newBody->height());
}

// Whether no identity is named by two of the updates: then they can be applied in any order.
bool identitiesApart(const std::vector<LayoutIntervalUpdate>& updates) {
  std::vector<std::pair<LayoutBodyId, std::size_t>> ids;
  ids.reserve(2 * updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const LayoutIntervalUpdate& u = updates[i];
    if (u.oldBody) ids.emplace_back(u.oldBody->id(), i);
    if (u.newBody && (!u.oldBody || u.newBody->id() != u.oldBody->id())) ids.emplace_back(u.newBody->id(), i);
  }
  std::ranges::sort(ids);
  return std::ranges::adjacent_find(ids, [](const auto& a, const auto& b) { return a.first == b.first; }) == ids.end();
}

// The treaps with a run of replacements made in place, or none where the run leaves the interval
// order. Remakes only the nodes on the paths to the replaced entries: a translated run of k bodies
// costs about k + log n nodes a treap where a rebuild costs n.
std::optional<std::pair<IntervalRef, DepthRef>> replacedInPlace(const IntervalRef& intervals, const DepthRef& depths,
                                                                std::vector<const LayoutIntervalUpdate*> run) {
  std::ranges::sort(run, [](const LayoutIntervalUpdate* a, const LayoutIntervalUpdate* b) {
    return keyBefore(a->oldBody->start(), a->oldBody->id(), b->oldBody->start(), b->oldBody->id());
  });
  if (!keepsIntervalOrder(intervals.get(), run, std::nullopt, std::nullopt)) return std::nullopt;
  IntervalRef newIntervals = replacedIntervals(intervals, run);
  std::ranges::sort(run, [](const LayoutIntervalUpdate* a, const LayoutIntervalUpdate* b) {
    return keyBefore(nearDepthOf(*a->farDepth, a->newBody->height()), a->oldBody->id(),
                     nearDepthOf(*b->farDepth, b->newBody->height()), b->oldBody->id());
  });
  return std::pair{std::move(newIntervals), replacedDepths(depths, run)};
}

// The value most of values share (the least of those tied); 0 for none.
std::int64_t mostCommon(std::vector<std::int64_t> values) {
  std::ranges::sort(values);
  std::int64_t common = 0;
  std::ptrdiff_t most = 0;
  for (auto it = values.begin(); it != values.end();) {
    const auto next = std::upper_bound(it, values.end(), *it);
    if (next - it > most) {
      most = next - it;
      common = *it;
    }
    it = next;
  }
  return common;
}

// The replacements translated by the delta most of them share: a ripple's run, without the bodies
// that moved across it.
std::vector<const LayoutIntervalUpdate*> commonTranslation(const std::vector<const LayoutIntervalUpdate*>& run) {
  std::vector<std::int64_t> deltas;
  deltas.reserve(run.size());
  for (const LayoutIntervalUpdate* u : run) deltas.push_back(u->newBody->start() - u->oldBody->start());
  const std::int64_t common = mostCommon(std::move(deltas));
  std::vector<const LayoutIntervalUpdate*> shared;
  for (const LayoutIntervalUpdate* u : run) {
    if (u->newBody->start() - u->oldBody->start() == common) shared.push_back(u);
  }
  return shared;
}

using Roots = std::pair<IntervalRef, DepthRef>;

// The bodies of updates leave both treaps, each under the geometry the treaps hold for it.
void takeOut(Roots& roots, std::span<const LayoutIntervalUpdate* const> updates) {
  for (const LayoutIntervalUpdate* u : updates) {
    if (!u->oldBody) continue;
    const IntervalNode* held = findInterval(roots.first.get(), *u->oldBody, nullptr);
    if (held == nullptr) throwMissingGeometry();
    roots.second = removeNode(roots.second, nearDepthOf(held->farDepth, held->body.height()), u->oldBody->id());
    roots.first = removeNode(roots.first, u->oldBody->start(), u->oldBody->id());
  }
}

// The updates with the replacements that keep their near depth and order made in place and the rest
// one at a time, or none where the updates name an identity twice or nothing can be made in place.
// The rest leave first and enter last, so the run is checked among the bodies that stay.
std::optional<Roots> updatedInPlace(const IntervalRef& intervals, const DepthRef& depths,
                                    const std::vector<LayoutIntervalUpdate>& updates) {
  std::vector<const LayoutIntervalUpdate*> run;
  std::vector<const LayoutIntervalUpdate*> rest;
  for (const LayoutIntervalUpdate& u : updates) {
    if (u.newBody && !u.farDepth) return std::nullopt;
    (replacesAtItsDepth(intervals.get(), u) ? run : rest).push_back(&u);
  }
  // Nothing to make in place: the identities' sort would be spent for nothing.
  if (run.empty() || !identitiesApart(updates)) return std::nullopt;
  Roots roots{intervals, depths};
  takeOut(roots, rest);
  std::optional<Roots> replaced = replacedInPlace(roots.first, roots.second, run);
  if (!replaced) {
    std::vector<const LayoutIntervalUpdate*> shared = commonTranslation(run);
    if (shared.size() == run.size()) return std::nullopt;
    // Both lists keep the updates' order, which is their addresses' order.
    std::vector<const LayoutIntervalUpdate*> crossing;
    std::ranges::set_difference(run, shared, std::back_inserter(crossing));
    takeOut(roots, crossing);
    rest.insert(rest.end(), crossing.begin(), crossing.end());
    replaced = replacedInPlace(roots.first, roots.second, std::move(shared));
    if (!replaced) return std::nullopt;
  }
  roots = std::move(*replaced);
  for (const LayoutIntervalUpdate* u : rest) {
    if (!u->newBody) continue;
    const std::int64_t farDepth = requireFarDepth(*u->farDepth);
    roots.first = insertInterval(roots.first, *u->newBody, farDepth, u->lane);
    roots.second = insertDepth(roots.second, *u->newBody, farDepth, u->lane);
  }
  return roots;
}

// A replacement keeping its body's identity and start, with the depth key the treap holds for it
// and the one it takes.
struct DepthChange {
  const LayoutIntervalUpdate* update;
  std::int64_t oldNear;
  std::int64_t newNear;
};
using DepthChanges = std::span<const DepthChange>;

// The depth treap with each change's entry remade where it stands under its new near depth: the
// changes sorted by the keys held for them, every new key still between its neighbours'.
DepthRef movedDepths(const DepthRef& n, DepthChanges changes) {
  if (changes.empty()) return n;
  if (!n) throwMissingGeometry();
  const auto at = std::partition_point(changes.begin(), changes.end(), [&](const DepthChange& c) {
    return keyBefore(c.oldNear, c.update->oldBody->id(), n->nearDepth, n->body.id());
  });
  const auto less = static_cast<std::size_t>(at - changes.begin());
  const bool hit = at != changes.end() && at->oldNear == n->nearDepth && at->update->oldBody->id() == n->body.id();
  DepthRef left = movedDepths(n->left(), changes.first(less));
  DepthRef right = movedDepths(n->right(), changes.subspan(less + (hit ? 1 : 0)));
  if (!hit) return with(*n, std::move(left), std::move(right));
  const LayoutIntervalUpdate& u = *at->update;
  return makeRef<const DepthNode>(*u.newBody, at->newNear, *u.farDepth, u.lane, n->priority, std::move(left),
                                  std::move(right));
}

// The depth treap's entries in its order with the changes (sorted by the keys held for them) put
// in, each change's place among them, and whether their keys still ascend.
bool depthSeedsWith(const DepthNode* root, DepthChanges changes, std::vector<Seed>& seeds,
                    std::vector<std::size_t>& places) {
  std::vector<const DepthNode*> stack;
  std::size_t j = 0;
  bool ascending = true;
  for (const DepthNode* node = root; node != nullptr || !stack.empty();) {
    for (; node != nullptr; node = node->left().get()) stack.push_back(node);
    node = stack.back();
    stack.pop_back();
    if (j < changes.size() && changes[j].oldNear == node->nearDepth &&
        changes[j].update->oldBody->id() == node->body.id()) {
      const LayoutIntervalUpdate& u = *changes[j].update;
      places.push_back(seeds.size());
      seeds.push_back({&*u.newBody, u.newBody->start(), changes[j].newNear, *u.farDepth, u.lane, node->priority});
      ++j;
    } else {
      seeds.push_back({&node->body, node->body.start(), node->nearDepth, node->farDepth, node->lane, node->priority});
    }
    if (seeds.size() > 1) {
      const Seed& a = seeds[seeds.size() - 2];
      const Seed& b = seeds.back();
      if (!keyBefore(a.nearDepth, a.body->id(), b.nearDepth, b.body->id())) ascending = false;
    }
    node = node->right().get();
  }
  if (j != changes.size()) throwMissingGeometry();
  return ascending;
}

// The depth treap with the changes made where most of them share one depth shift (a reflow moves
// the rest of a stack by one step): those that keep between the untouched entries around them are
// remade in place, the others taken out and put in again; none where more than a few pass a
// neighbour and building the treap again costs less. seeds and places are depthSeedsWith's.
std::optional<DepthRef> movedPastNeighbours(const DepthRef& depths, DepthChanges changes,
                                            const std::vector<Seed>& seeds, const std::vector<std::size_t>& places) {
  std::vector<std::int64_t> shifts;
  shifts.reserve(changes.size());
  for (const DepthChange& c : changes) shifts.push_back(c.newNear - c.oldNear);
  const std::int64_t common = mostCommon(std::move(shifts));
  // Each crossing entry costs two paths of about log n nodes; a rebuild costs n. A change off the
  // common shift crosses for sure: too many of them give up before the neighbours are found.
  std::int64_t log = 1;
  while ((std::int64_t{1} << log) < std::ssize(seeds)) ++log;
  const auto offShift =
      std::ranges::count_if(changes, [&](const DepthChange& c) { return c.newNear - c.oldNear != common; });
  if (4 * log * offShift > std::ssize(seeds)) return std::nullopt;
  // The untouched entries around each place, as seed positions; none at the ends.
  std::vector<bool> changed(seeds.size(), false);
  for (const std::size_t p : places) changed[p] = true;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> before(seeds.size(), kNone);
  std::vector<std::size_t> after(seeds.size(), kNone);
  for (std::size_t i = 0, last = kNone; i < seeds.size(); ++i) {
    before[i] = last;
    if (!changed[i]) last = i;
  }
  for (std::size_t i = seeds.size(), last = kNone; i-- > 0;) {
    after[i] = last;
    if (!changed[i]) last = i;
  }
  const auto precedes = [&](std::size_t a, std::size_t b) {
    return keyBefore(seeds[a].nearDepth, seeds[a].body->id(), seeds[b].nearDepth, seeds[b].body->id());
  };
  std::vector<DepthChange> kept;
  std::vector<const DepthChange*> crossing;
  kept.reserve(changes.size());
  for (std::size_t j = 0; j < changes.size(); ++j) {
    const std::size_t p = places[j];
    const bool between = (before[p] == kNone || precedes(before[p], p)) && (after[p] == kNone || precedes(p, after[p]));
    if (between && changes[j].newNear - changes[j].oldNear == common) {
      kept.push_back(changes[j]);
    } else {
      crossing.push_back(&changes[j]);
      if (4 * log * std::ssize(crossing) > std::ssize(seeds)) return std::nullopt;
    }
  }
  DepthRef root = depths;
  for (const DepthChange* c : crossing) root = removeNode(root, c->oldNear, c->update->oldBody->id());
  root = movedDepths(root, kept);
  for (const DepthChange* c : crossing) {
    root = insertDepth(root, *c->update->newBody, *c->update->farDepth, c->update->lane);
  }
  return root;
}

// Replacements of held bodies that keep their starts (a reflow's new lanes and depths): the
// interval treap keeps its keys and is remade in place; the depth treap too where the new near
// depths keep its order, else it alone is built again from its entries. None where an identity is
// named twice.
std::optional<Roots> replacedKeepingStarts(const IntervalRef& intervals, const DepthRef& depths,
                                           const std::vector<LayoutIntervalUpdate>& updates) {
  std::vector<const LayoutIntervalUpdate*> run;
  std::vector<DepthChange> changes;
  run.reserve(updates.size());
  for (const LayoutIntervalUpdate& u : updates) run.push_back(&u);
  std::ranges::sort(run, [](const LayoutIntervalUpdate* a, const LayoutIntervalUpdate* b) {
    return keyBefore(a->oldBody->start(), a->oldBody->id(), b->oldBody->start(), b->oldBody->id());
  });
  // Each start stays, so one identity named twice is named under one key.
  const auto twice = std::ranges::adjacent_find(run, [](const LayoutIntervalUpdate* a, const LayoutIntervalUpdate* b) {
    return a->oldBody->id() == b->oldBody->id();
  });
  if (twice != run.end()) return std::nullopt;
  changes.reserve(updates.size());
  for (const LayoutIntervalUpdate& u : updates) {
    const IntervalNode* held = findInterval(intervals.get(), *u.oldBody, nullptr);
    if (held == nullptr) throwMissingGeometry();
    const std::int64_t farDepth = requireFarDepth(*u.farDepth);
    changes.push_back(
        {&u, nearDepthOf(held->farDepth, held->body.height()), nearDepthOf(farDepth, u.newBody->height())});
  }
  IntervalRef newIntervals = replacedIntervals(intervals, run);
  std::ranges::sort(changes, [](const DepthChange& a, const DepthChange& b) {
    return keyBefore(a.oldNear, a.update->oldBody->id(), b.oldNear, b.update->oldBody->id());
  });
  // Every near depth kept: the depth treap keeps its order without a walk of it.
  if (std::ranges::all_of(changes, [](const DepthChange& c) { return c.oldNear == c.newNear; })) {
    return Roots{std::move(newIntervals), movedDepths(depths, changes)};
  }
  std::vector<Seed> seeds;
  std::vector<std::size_t> places;
  seeds.reserve(static_cast<std::size_t>(depths ? depths->size : 0));
  places.reserve(changes.size());
  if (depthSeedsWith(depths.get(), changes, seeds, places)) {
    return Roots{std::move(newIntervals), movedDepths(depths, changes)};
  }
  if (std::optional<DepthRef> moved = movedPastNeighbours(depths, changes, seeds, places)) {
    return Roots{std::move(newIntervals), std::move(*moved)};
  }
  return Roots{std::move(newIntervals), buildDepthTreap(seeds)};
}

// The treap's first count entries and the rest.
template <class N>
std::pair<Ref<const N>, Ref<const N>> splitAtRank(const Ref<const N>& n, std::int64_t count) {
  if (!n || count <= 0) return {nullptr, n};
  if (count >= n->size) return {n, nullptr};
  const Ref<const N>& left = n->left();
  const std::int64_t before = left ? left->size : 0;
  if (count <= before) {
    auto [first, rest] = splitAtRank<N>(left, count);
    return {std::move(first), with(*n, std::move(rest), n->right())};
  }
  auto [first, rest] = splitAtRank<N>(n->right(), count - before - 1);
  return {with(*n, left, std::move(first)), std::move(rest)};
}

template <class N>
const N* firstOf(const N* n) {
  while (n != nullptr && n->left()) n = n->left().get();
  return n;
}
template <class N>
const N* lastOf(const N* n) {
  while (n != nullptr && n->right()) n = n->right().get();
  return n;
}

template <class N>
Ref<const N> movedBy(const Ref<const N>& n, const LayoutIndexShift& by) {
  return !n || by.isNone() ? n : makeRef<const N>(*n, by);
}

// The held nodes of a treap in key order (or its reverse, Backwards), each with the shift it is
// held under: a walk that makes no node. The direction is a parameter and a node without a shift
// adds none: a shared build walks most of a stack's entries through here.
template <class N, bool Backwards = false>
class HeldWalk {
 public:
  explicit HeldWalk(const N* root) {
    stack_.reserve(64);
    descend(root, {});
  }
  // The next node and the shift its values take; none past the end.
  std::pair<const N*, LayoutIndexShift> next() {
    if (stack_.empty()) return {nullptr, {}};
    const auto top = stack_.back();
    stack_.pop_back();
    const N& n = *top.first;
    if (const N* after = (Backwards ? n.heldLeft : n.heldRight).get()) {
      descend(after, n.heldShift == nullptr ? top.second : composed(top.second, n.heldShift->by));
    }
    return top;
  }

 private:
  void descend(const N* n, LayoutIndexShift by) {
    for (; n != nullptr; n = (Backwards ? n->heldRight : n->heldLeft).get()) {
      stack_.emplace_back(n, by);
      if (n->heldShift != nullptr) by = composed(by, n->heldShift->by);
    }
  }
  std::vector<std::pair<const N*, LayoutIndexShift>> stack_;
};

// Whether the entry n and seed hold the same body but for its start. Forced inline, the partitions
// compared field by field: a shared walk takes one a held entry, and the defaulted comparisons stay
// calls.
template <class N>
[[gnu::always_inline]] inline bool sameButStart(const N& n, const Seed& seed) noexcept {
  const LayoutBody& a = n.body;
  const LayoutBody& b = *seed.body;
  const LayoutPartition& p = a.partition();
  const LayoutPartition& q = b.partition();
  return a.id() == b.id() && a.height() == b.height() && a.end() - a.start() == b.end() - b.start() &&
         a.placementClass() == b.placementClass() && p.key.storyline.slot() == q.key.storyline.slot() &&
         p.key.storyline.generation() == q.key.storyline.generation() && p.key.side == q.key.side &&
         p.domain == q.domain;
}

// The shift that takes the entry n, held under by, to seed.
template <class N>
LayoutIndexShift shiftTo(const N& n, const LayoutIndexShift& by, const Seed& seed) noexcept {
  return {seed.start - (n.body.start() + by.start), seed.farDepth - (n.farDepth + by.depth),
          seed.lane - (n.lane + by.lane)};
}

// The key of the entry n held under by, and the key of seed, in the treap of N.
std::int64_t keyUnder(const IntervalNode& n, const LayoutIndexShift& by) noexcept { return n.body.start() + by.start; }
std::int64_t keyUnder(const DepthNode& n, const LayoutIndexShift& by) noexcept { return n.nearDepth + by.depth; }
std::int64_t seedKey(const IntervalNode*, const Seed& seed) noexcept { return seed.start; }
std::int64_t seedKey(const DepthNode*, const Seed& seed) noexcept { return seed.nearDepth; }
IntervalRef inserted(const IntervalRef& root, const Seed& seed) {
  return insertInterval(root, *seed.body, seed.farDepth, seed.lane);
}
DepthRef inserted(const DepthRef& root, const Seed& seed) {
  return insertDepth(root, *seed.body, seed.farDepth, seed.lane);
}

// held (a treap of n entries) made to hold sorted seeds instead by taking out the entries the seeds
// do not hold as they are and putting in the seeds it lacks, one path each: for a middle whose
// entries mostly stay among a few that change (a stretch of bodies deeper than the rest, its
// shallowest few among them). None where the changes cost more than building the seeds' treap.
template <class N>
std::optional<Ref<const N>> patchedWith(const Ref<const N>& held, std::span<const Seed> seeds) {
  const std::int64_t n = held ? held->size : 0;
  const auto m = static_cast<std::int64_t>(seeds.size());
  std::int64_t log = 1;
  while ((std::int64_t{1} << log) < n) ++log;
  // A change remakes about three paths of log nodes (out, in, rotations); a build makes every node
  // once.
  const std::int64_t budget = m / (6 * log);
  if (n == 0 || budget == 0) return std::nullopt;
  std::vector<std::pair<const N*, LayoutIndexShift>> gone;
  std::vector<const Seed*> added;
  HeldWalk<N> walk(held.get());
  auto [node, by] = walk.next();
  std::size_t i = 0;
  // Entries passed: past a quarter of the budget, changes coming denser than it allows end the walk
  // early, so a middle that changes throughout costs little of a walk.
  std::int64_t passed = 0;
  while (node != nullptr || i < seeds.size()) {
    const std::int64_t changes = std::ssize(gone) + std::ssize(added);
    if (changes > budget || (4 * changes > budget && changes * (n + m) > 2 * budget * passed)) return std::nullopt;
    ++passed;
    // Which comes first: the next seed (below zero), the next entry (above) or both under one key.
    int c = node == nullptr ? -1 : 1;
    if (node != nullptr && i < seeds.size()) {
      const std::int64_t a = seedKey(node, seeds[i]);
      const std::int64_t b = keyUnder(*node, by);
      c = a != b ? (a < b ? -1 : 1) : seeds[i].body->id().compareTo(node->body.id());
    }
    if (c <= 0) {
      const bool kept = c == 0 && sameButStart(*node, seeds[i]) && shiftTo(*node, by, seeds[i]).isNone();
      if (!kept) added.push_back(&seeds[i]);
      if (c == 0 && !kept) gone.emplace_back(node, by);
      ++i;
      if (c == 0) std::tie(node, by) = walk.next();
    } else {
      gone.emplace_back(node, by);
      std::tie(node, by) = walk.next();
    }
  }
  Ref<const N> out = held;
  for (const auto& [g, under] : gone) out = removeNode<N>(out, keyUnder(*g, under), g->body.id());
  for (const Seed* seed : added) out = inserted(out, *seed);
  return out;
}

// Seeds take their priorities only where they are made into nodes: those of entries taken from
// an index keep the ones they have.
void prioritise(std::span<Seed> seeds) noexcept {
  for (Seed& seed : seeds) seed.priority = priorityOf(*seed.body);
}

// What sharedWith took from the held treap: its first `same` entries unchanged, its last `moved`
// moved by shift, and the held entries between the two.
template <class N>
struct SharedEnds {
  std::int64_t same = 0;
  std::int64_t moved = 0;
  LayoutIndexShift shift;
  Ref<const N> between;
};

// The treap of sorted seeds taking from held the entries before and after them that the seeds hold
// unchanged or moved by one shift; none where those are too few to pay for the paths remade. Where
// it is made and asked to, every seed has its priority after: those of entries taken have their
// nodes', so a treap of the seeds in another order needs no hashing. Where made, ends (unless null)
// tells what was taken.
template <class N, bool KeepPriorities = false, class Build>
std::optional<Ref<const N>> sharedWith(const Ref<const N>& held, std::span<Seed> seeds, const Build& build,
                                       SharedEnds<N>* ends = nullptr) {
  const std::int64_t n = held ? held->size : 0;
  const std::int64_t m = std::ssize(seeds);
  const std::int64_t most = std::min(n, m);
  std::int64_t log = 1;
  while ((std::int64_t{1} << log) < n) ++log;
  const std::int64_t worth = 8 * log;
  if (most < worth) return std::nullopt;
  std::int64_t same = 0;
  HeldWalk<N> forward(held.get());
  for (auto [node, by] = forward.next(); node != nullptr && same < most; std::tie(node, by) = forward.next()) {
    const Seed& seed = seeds[static_cast<std::size_t>(same)];
    if (!sameButStart(*node, seed) || !shiftTo(*node, by, seed).isNone()) break;
    if constexpr (KeepPriorities) seeds[static_cast<std::size_t>(same)].priority = node->priority;
    ++same;
  }
  std::int64_t moved = 0;
  LayoutIndexShift shift;
  HeldWalk<N, true> backward(held.get());
  for (auto [node, by] = backward.next(); node != nullptr && same + moved < most;
       std::tie(node, by) = backward.next()) {
    const Seed& seed = seeds[static_cast<std::size_t>(m - 1 - moved)];
    if (!sameButStart(*node, seed)) break;
    const LayoutIndexShift to = shiftTo(*node, by, seed);
    if (moved > 0 && !(to == shift)) break;
    shift = to;
    if constexpr (KeepPriorities) seeds[static_cast<std::size_t>(m - 1 - moved)].priority = node->priority;
    ++moved;
  }
  if (same + moved < worth) return std::nullopt;
  auto [first, rest] = splitAtRank<N>(held, same);
  auto [between, last] = splitAtRank<N>(rest, n - same - moved);
  const std::span<Seed> middle =
      seeds.subspan(static_cast<std::size_t>(same), static_cast<std::size_t>(m - same - moved));
  std::optional<Ref<const N>> patched = patchedWith<N>(between, middle);
  if (!patched || KeepPriorities) prioritise(middle);
  if (ends != nullptr) *ends = {same, moved, shift, between};
  return merge<N>(merge<N>(first, patched ? *patched : build(middle)), movedBy<N>(last, shift));
}

}  // namespace

struct LayoutIntervalIndex::ScanList {
  struct Entry {
    std::int64_t start;
    std::int64_t end;
    std::int64_t nearDepth;
    std::int64_t farDepth;
    std::int64_t lane;
    const LayoutBody* body;
  };
  std::vector<Entry> entries;
  // The bodies held under a shift, moved: the entries point at them.
  std::deque<LayoutBody> moved;
};

namespace {

using ScanList = LayoutIntervalIndex::ScanList;

// The held nodes under n in order, each moved by the shifts above it: a walk that makes no node.
void appendInOrder(const DepthNode* n, LayoutIndexShift by, ScanList& out) {
  for (; n != nullptr; n = n->heldRight.get()) {
    const LayoutIndexShift below = composed(by, n->shift());
    appendInOrder(n->heldLeft.get(), below, out);
    const LayoutBody* body = &n->body;
    if (!by.isNone()) body = &out.moved.emplace_back(body->copyWith(body->start() + by.start, body->end() + by.start));
    out.entries.push_back(
        {body->start(), body->end(), n->nearDepth + by.depth, n->farDepth + by.depth, n->lane + by.lane, body});
    by = below;
  }
}

const ScanList& scanListOf(const DepthNode& root) {
  if (const ScanList* held = root.scan.load(std::memory_order_acquire)) return *held;
  auto made = std::make_unique<ScanList>();
  made->entries.reserve(static_cast<std::size_t>(root.size));
  appendInOrder(&root, {}, *made);
  const ScanList* expected = nullptr;
  // A racing reader that made the same list first wins; ours is dropped.
  if (root.scan.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

// Appends hit(entry) for every entry meeting q; Out is a hit or a body pointer.
template <class Out, class Hit>
void collectScan(const DepthNode& root, const Rectangle& q, std::vector<Out>& out, const Hit& hit) {
  const auto& entries = scanListOf(root).entries;
  const std::int64_t first = firstUsefulNear(q.nearLimit, root.maxHeight);
  auto it = std::partition_point(entries.begin(), entries.end(),
                                 [&](const ScanList::Entry& e) { return e.nearDepth < first; });
  for (; it != entries.end(); ++it) {
    const ScanList::Entry& e = *it;
    if (q.farLimit <= static_cast<double>(e.nearDepth)) break;
    if (e.start < q.end && q.start < e.end && q.nearLimit < static_cast<double>(e.farDepth)) out.push_back(hit(e));
  }
}

}  // namespace

LayoutIntervalIndex::IntervalNode::IntervalNode(const LayoutBody& b, std::int64_t far, std::int64_t placedLane,
                                                std::uint32_t p, Ref<const IntervalNode> l, Ref<const IntervalNode> r)
    : body(b),
      priority(p),
      size(1),
      maxEnd(body.end()),
      maxDuration(body.end() - body.start()),
      farDepth(far),
      maxFarDepth(far),
      lane(placedLane),
      heldLeft(std::move(l)),
      heldRight(std::move(r)) {
  // Each child by name: a build makes every node through here.
  const auto take = [this](const IntervalNode& child) {
    size += child.size;
    maxEnd = std::max(maxEnd, child.maxEnd);
    maxDuration = std::max(maxDuration, child.maxDuration);
    maxFarDepth = std::max(maxFarDepth, child.maxFarDepth);
  };
  if (heldLeft) take(*heldLeft);
  if (heldRight) take(*heldRight);
}

LayoutIntervalIndex::DepthNode::DepthNode(const LayoutBody& b, std::int64_t near, std::int64_t far,
                                          std::int64_t placedLane, std::uint32_t p, Ref<const DepthNode> l,
                                          Ref<const DepthNode> r)
    : body(b),
      nearDepth(near),
      farDepth(far),
      lane(placedLane),
      priority(p),
      size(1),
      minStart(body.start()),
      maxEnd(body.end()),
      maxHeight(body.height()),
      maxFarDepth(far),
      heldLeft(std::move(l)),
      heldRight(std::move(r)) {
  const auto take = [this](const DepthNode& child) {
    size += child.size;
    minStart = std::min(minStart, child.minStart);
    maxEnd = std::max(maxEnd, child.maxEnd);
    maxHeight = std::max(maxHeight, child.maxHeight);
    maxFarDepth = std::max(maxFarDepth, child.maxFarDepth);
  };
  if (heldLeft) take(*heldLeft);
  if (heldRight) take(*heldRight);
}

namespace {

// The node's held children moved by its shift: made by the first reader, kept with the node.
template <class N>
const std::pair<Ref<const N>, Ref<const N>>& movedChildrenOf(const N& n) {
  using Children = std::pair<Ref<const N>, Ref<const N>>;
  const LayoutIndexHeldShift<N>& held = *n.heldShift;
  if (const Children* made = held.moved.load(std::memory_order_acquire)) return *made;
  const auto move = [&](const Ref<const N>& child) {
    return child ? makeRef<const N>(*child, held.by) : Ref<const N>();
  };
  auto made = std::make_unique<const Children>(move(n.heldLeft), move(n.heldRight));
  const Children* expected = nullptr;
  // A racing reader that moved them first wins; ours are dropped.
  if (held.moved.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

// The held shift of a node whose children take total; none where total moves nothing.
template <class N>
const LayoutIndexHeldShift<N>* heldShiftOf(const LayoutIndexShift& total) {
  return total.isNone() ? nullptr : new LayoutIndexHeldShift<N>(total);
}

}  // namespace

// The values are moved by by; the held children keep theirs and take by on top of their shift. A
// shift only moves values a body held by the index takes, so no sum leaves int64.
LayoutIntervalIndex::IntervalNode::IntervalNode(const IntervalNode& from, const LayoutIndexShift& by)
    : body(from.body.copyWith(from.body.start() + by.start, from.body.end() + by.start)),
      priority(from.priority),
      size(from.size),
      maxEnd(from.maxEnd + by.start),
      maxDuration(from.maxDuration),
      farDepth(from.farDepth + by.depth),
      maxFarDepth(from.maxFarDepth + by.depth),
      lane(from.lane + by.lane),
      heldShift(heldShiftOf<IntervalNode>(composed(from.shift(), by))),
      heldLeft(from.heldLeft),
      heldRight(from.heldRight) {}

LayoutIntervalIndex::DepthNode::DepthNode(const DepthNode& from, const LayoutIndexShift& by)
    : body(from.body.copyWith(from.body.start() + by.start, from.body.end() + by.start)),
      nearDepth(from.nearDepth + by.depth),
      farDepth(from.farDepth + by.depth),
      lane(from.lane + by.lane),
      priority(from.priority),
      size(from.size),
      minStart(from.minStart + by.start),
      maxEnd(from.maxEnd + by.start),
      maxHeight(from.maxHeight),
      maxFarDepth(from.maxFarDepth + by.depth),
      heldShift(heldShiftOf<DepthNode>(composed(from.shift(), by))),
      heldLeft(from.heldLeft),
      heldRight(from.heldRight) {}

LayoutIntervalIndex::IntervalNode::~IntervalNode() { delete heldShift; }

LayoutIntervalIndex::DepthNode::~DepthNode() {
  delete scan.load(std::memory_order_acquire);
  delete heldShift;
}

const Ref<const IntervalNode>& LayoutIntervalIndex::IntervalNode::movedLeft() const {
  return movedChildrenOf(*this).first;
}
const Ref<const IntervalNode>& LayoutIntervalIndex::IntervalNode::movedRight() const {
  return movedChildrenOf(*this).second;
}
const Ref<const DepthNode>& LayoutIntervalIndex::DepthNode::movedLeft() const { return movedChildrenOf(*this).first; }
const Ref<const DepthNode>& LayoutIntervalIndex::DepthNode::movedRight() const { return movedChildrenOf(*this).second; }

namespace {

template <class N>
LayoutIntervalIndex::Piece* pieceOf(N* node) noexcept {
  const std::uint32_t slot = node->pieceSlot;
  if (slot == 0) return nullptr;
  return reinterpret_cast<LayoutIntervalIndex::Piece*>(reinterpret_cast<unsigned char*>(node) - (slot - 1) * sizeof(N) -
                                                       pieceHeader<N>());
}

// Past its children, a node's only members that end with work: LayoutBody holds none.
static_assert(std::is_trivially_destructible_v<LayoutBody>);
bool holdsMore(const IntervalNode& node) noexcept { return node.heldShift != nullptr; }
bool holdsMore(const DepthNode& node) noexcept {
  return node.heldShift != nullptr || node.scan.load(std::memory_order_acquire) != nullptr;
}

// Ends node and lets go of its memory: its own, or its piece's with the piece's last node. Its
// children are let go first (they may lie in the same piece; the node's own count keeps it held).
template <class N>
void releaseIntervalIndexNode(N* node) noexcept {
  {
    const Ref<const N> left = std::move(node->heldLeft);
    const Ref<const N> right = std::move(node->heldRight);
  }
  LayoutIntervalIndex::Piece* piece = pieceOf(node);
  // With its children gone, a node holding no shift (nor scan list) has nothing left to end.
  if (holdsMore(*node)) node->~N();
  if (piece == nullptr) {
    ::operator delete(static_cast<void*>(node));
  } else if (piece->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    piece->~Piece();
    ::operator delete(static_cast<void*>(piece));
  }
}

}  // namespace

// Kept out of line, each with its operator delete (which only a throwing constructor calls): where a
// large batch inlines one of the pair and not the other, g++ 12 warns of a mismatch.
[[gnu::noinline]] void* LayoutIntervalIndex::IntervalNode::operator new(std::size_t size) {
  return ::operator new(size);
}
[[gnu::noinline]] void LayoutIntervalIndex::IntervalNode::operator delete(void* node) noexcept {
  ::operator delete(node);
}
void LayoutIntervalIndex::IntervalNode::operator delete(IntervalNode* node, std::destroying_delete_t) noexcept {
  releaseIntervalIndexNode(node);
}
[[gnu::noinline]] void* LayoutIntervalIndex::DepthNode::operator new(std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void LayoutIntervalIndex::DepthNode::operator delete(void* node) noexcept { ::operator delete(node); }
void LayoutIntervalIndex::DepthNode::operator delete(DepthNode* node, std::destroying_delete_t) noexcept {
  releaseIntervalIndexNode(node);
}

LayoutIntervalIndex::LayoutIntervalIndex(const std::vector<LayoutBodyId>& ids,
                                         const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies,
                                         const PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>& placements,
                                         const LayoutStackPolicy& stackPolicy) {
  std::vector<Seed> seeds;
  seeds.reserve(ids.size());
  for (const auto& id : ids) {
    const LayoutBody* body = bodies.find(id);
    const LayoutPlacementRef* placement = placements.find(id);
    if (body == nullptr || placement == nullptr || !*placement) throwMissingGeometry();
    const std::int64_t farDepth = layoutLocalFarDepth(stackPolicy, **placement);
    seeds.push_back(
        {body, body->start(), nearDepthOf(farDepth, body->height()), farDepth, (*placement)->lane, priorityOf(*body)});
  }
  if (seeds.empty()) return;
  intervalRoot_ = buildIntervalTreap(seeds);
  depthRoot_ = buildDepthTreap(seeds);
}

namespace {
// The seeds of entries; without priorities unless prioritised. Flattened: an index build enters
// every body of the stack through it, and its append stays inline however the batch around it grows.
[[gnu::flatten]] std::vector<Seed> seedsOf(
    const std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& entries,
    const LayoutStackPolicy& stackPolicy, bool prioritised = true) {
  std::vector<Seed> seeds;
  seeds.reserve(entries.size());
  for (const auto& [body, placement] : entries) {
    if (body == nullptr || placement == nullptr) throwMissingGeometry();
    const std::int64_t farDepth = layoutLocalFarDepth(stackPolicy, *placement);
    seeds.push_back({body, body->start(), nearDepthOf(farDepth, body->height()), farDepth, placement->lane,
                     prioritised ? priorityOf(*body) : 0});
  }
  return seeds;
}
}  // namespace

LayoutIntervalIndex::LayoutIntervalIndex(
    const std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& entries,
    const LayoutStackPolicy& stackPolicy) {
  std::vector<Seed> seeds = seedsOf(entries, stackPolicy);
  if (seeds.empty()) return;
  intervalRoot_ = buildIntervalTreap(seeds);
  depthRoot_ = buildDepthTreap(seeds);
}

namespace {

// near + by's depth, where it is a depth a moved entry can take (not below zero); none otherwise.
bool nearStaysValid(std::int64_t near, const LayoutIndexShift& by) noexcept {
  return checked::add(near, by.depth).value_or(-1) >= 0;
}

// The depth treap of held less the entries of ends.between, the rest moved by ends.shift: where
// the seeds (m of them) are held's entries but those at one end of the time order, the rest either
// unchanged or all moved by one shift (a body gone from a stack's start, every later one a lane
// up), which keeps their order by depth. One path an entry gone; none where the seeds are not so,
// or where the removals cost more than a build.
std::optional<DepthRef> depthsWithoutEnd(const DepthRef& held, const SharedEnds<IntervalNode>& ends, std::int64_t m) {
  const LayoutIndexShift& by = ends.shift;
  if (!held || ends.same + ends.moved != m || (ends.same > 0 && ends.moved > 0 && !by.isNone())) return std::nullopt;
  const std::int64_t gone = ends.between ? ends.between->size : 0;
  std::int64_t log = 1;
  while ((std::int64_t{1} << log) < held->size) ++log;
  // A removal remakes about two paths of log nodes; a build makes each of the m nodes once.
  if (gone * 6 * log > m) return std::nullopt;
  DepthRef rest = held;
  HeldWalk<IntervalNode> walk(ends.between.get());
  for (auto [n, under] = walk.next(); n != nullptr; std::tie(n, under) = walk.next()) {
    rest = removeNode<DepthNode>(rest, nearDepthOf(n->farDepth + under.depth, n->body.height()), n->body.id());
  }
  if (!rest || !nearStaysValid(firstOf(rest.get())->nearDepth, by) || !checked::add(rest->maxFarDepth, by.depth) ||
      !checked::add(rest->maxEnd, by.start) || !checked::add(rest->minStart, by.start)) {
    return std::nullopt;
  }
  return movedBy<DepthNode>(rest, by);
}

}  // namespace

LayoutIntervalIndex LayoutIntervalIndex::rebuiltFrom(
    const std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& entries,
    const LayoutStackPolicy& stackPolicy) const {
  std::vector<Seed> seeds = seedsOf(entries, stackPolicy, false);
  if (seeds.empty()) return {};
  bool prioritised = false;
  const auto all = [&]() -> std::span<const Seed> {
    if (!std::exchange(prioritised, true)) prioritise(seeds);
    return seeds;
  };
  sortByInterval(seeds);
  SharedEnds<IntervalNode> ends;
  IntervalRef intervals =
      sharedWith<IntervalNode, true>(intervalRoot_, seeds, intervalTreapOf, &ends).value_or(nullptr);
  // Shared, every seed has its priority for the depth treap.
  prioritised = intervals != nullptr;
  if (intervals) {
    // The depth order kept: no sort and no walk of the seeds.
    if (std::optional<DepthRef> depths = depthsWithoutEnd(depthRoot_, ends, std::ssize(seeds))) {
      return LayoutIntervalIndex(std::move(intervals), std::move(*depths), true);
    }
  }
  if (!intervals) intervals = intervalTreapOf(all());
  sortByDepthKey(seeds);
  DepthRef depths = sharedWith<DepthNode>(depthRoot_, seeds, depthTreapOf).value_or(nullptr);
  if (!depths) depths = depthTreapOf(all());
  return LayoutIntervalIndex(std::move(intervals), std::move(depths), true);
}

namespace {

// The updates that move each of the run's entries by by, one at a time.
void movesOf(const IntervalNode* n, const LayoutIndexShift& by, std::vector<LayoutIntervalUpdate>& out) {
  for (; n != nullptr; n = n->right().get()) {
    movesOf(n->left().get(), by, out);
    const LayoutBody& b = n->body;
    const auto add = [](std::int64_t a, std::int64_t d, const char* what) {
      return checked::add_or_throw(a, d, LayoutOverflow{what});
    };
    out.push_back({b, b.copyWith(add(b.start(), by.start, "body start"), add(b.end(), by.start, "body end")),
                   add(n->farDepth, by.depth, "interval far depth"), add(n->lane, by.lane, "body lane")});
  }
}

}  // namespace

namespace {

// The depth treap with the run (moving entries, all those starting at or after from) moved by by,
// where the run is its deepest or its shallowest entries and stays so; none otherwise. Where given,
// others stand in for the entries outside the run.
std::optional<DepthRef> depthsShifted(const DepthRef& root, std::int64_t moving, std::int64_t from,
                                      const LayoutIndexShift& by, const DepthRef* others = nullptr) {
  auto [rest, deep] = splitAtRank<DepthNode>(root, root->size - moving);
  if (others != nullptr) rest = *others;
  if (deep->minStart >= from) {
    const DepthNode* below = lastOf(rest.get());
    const DepthNode* low = firstOf(deep.get());
    if (!nearStaysValid(low->nearDepth, by)) return std::nullopt;
    if (below != nullptr && !keyBefore(below->nearDepth, below->body.id(), low->nearDepth + by.depth, low->body.id())) {
      return std::nullopt;
    }
    return merge<DepthNode>(rest, movedBy<DepthNode>(deep, by));
  }
  auto [shallow, deeper] = splitAtRank<DepthNode>(root, moving);
  if (others != nullptr) deeper = *others;
  if (shallow->minStart < from || !nearStaysValid(firstOf(shallow.get())->nearDepth, by)) return std::nullopt;
  const DepthNode* high = lastOf(shallow.get());
  const DepthNode* above = firstOf(deeper.get());
  if (above != nullptr && !keyBefore(high->nearDepth + by.depth, high->body.id(), above->nearDepth, above->body.id())) {
    return std::nullopt;
  }
  return merge<DepthNode>(movedBy<DepthNode>(shallow, by), deeper);
}

// The depth treap with the entries of gone (an interval treap of some of its entries) taken out,
// the rest moved by by and seeds put in, one path each: for a run that lies among the others by
// depth. None where the moved entries would leave the depths an entry can take.
std::optional<DepthRef> depthsAround(const DepthRef& root, const IntervalRef& gone, std::span<const Seed> seeds,
                                     const LayoutIndexShift& by) {
  DepthRef rest = root;
  std::vector<const IntervalNode*> pending{gone.get()};
  while (!pending.empty()) {
    const IntervalNode* n = pending.back();
    pending.pop_back();
    if (n == nullptr) continue;
    rest = removeNode<DepthNode>(rest, nearDepthOf(n->farDepth, n->body.height()), n->body.id());
    pending.push_back(n->left().get());
    pending.push_back(n->right().get());
  }
  if (!rest || !nearStaysValid(firstOf(rest.get())->nearDepth, by) || !checked::add(rest->maxFarDepth, by.depth) ||
      !checked::add(rest->maxEnd, by.start) || !checked::add(rest->minStart, by.start)) {
    return std::nullopt;
  }
  DepthRef moved = movedBy<DepthNode>(rest, by);
  for (const Seed& seed : seeds) moved = insertDepth(moved, *seed.body, seed.farDepth, seed.lane);
  return moved;
}

// Whether run (the entries from the first one of an interval treap on) moved by by stays within
// int64 and after last, the entry that is to precede it.
bool runFits(const IntervalNode* last, const IntervalRef& run, const LayoutIndexShift& by) noexcept {
  const IntervalNode* first = firstOf(run.get());
  return std::abs(by.lane) < (std::int64_t{1} << 32) && checked::add(run->maxEnd, by.start) &&
         checked::add(first->body.start(), by.start) && checked::add(run->maxFarDepth, by.depth) &&
         (last == nullptr ||
          keyBefore(last->body.start(), last->body.id(), first->body.start() + by.start, first->body.id()));
}

}  // namespace

LayoutIntervalIndex LayoutIntervalIndex::shifted(std::int64_t from, const LayoutIndexShift& by) const {
  const std::int64_t kept = countKeysBelow(intervalRoot_.get(), from);
  const std::int64_t moving = length() - kept;
  if (moving == 0 || by.isNone()) return *this;
  auto [before, run] = splitAtRank<IntervalNode>(intervalRoot_, kept);
  // Held as one shift where the run keeps after the rest and its values stay within int64.
  const bool fits = runFits(lastOf(before.get()), run, by);
  std::optional<DepthRef> depths = fits ? depthsShifted(depthRoot_, moving, from, by) : std::nullopt;
  if (!depths) {
    std::vector<LayoutIntervalUpdate> moves;
    moves.reserve(static_cast<std::size_t>(moving));
    movesOf(run.get(), by, moves);
    return updatedAll(moves);
  }
  return LayoutIntervalIndex(merge<IntervalNode>(before, movedBy<IntervalNode>(run, by)), std::move(*depths), true);
}

std::optional<LayoutIntervalIndex> LayoutIntervalIndex::shiftedAsOne(std::int64_t from,
                                                                     const LayoutIndexShift& by) const {
  const std::int64_t kept = countKeysBelow(intervalRoot_.get(), from);
  const std::int64_t moving = length() - kept;
  if (moving == 0 || by.isNone()) return *this;
  auto [before, run] = splitAtRank<IntervalNode>(intervalRoot_, kept);
  if (!runFits(lastOf(before.get()), run, by)) return std::nullopt;
  std::optional<DepthRef> depths = depthsShifted(depthRoot_, moving, from, by);
  if (!depths) return std::nullopt;
  return LayoutIntervalIndex(merge<IntervalNode>(before, movedBy<IntervalNode>(run, by)), std::move(*depths), true);
}

std::optional<LayoutIntervalIndex> LayoutIntervalIndex::withShiftedRun(
    const std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>& head, std::int64_t from,
    std::int64_t count, const LayoutIndexShift& by, const LayoutStackPolicy& stackPolicy) const {
  const std::int64_t kept = countKeysBelow(intervalRoot_.get(), from);
  if (count <= 0 || length() - kept != count) return std::nullopt;
  std::vector<Seed> seeds = seedsOf(head, stackPolicy);
  sortByInterval(seeds);
  const IntervalRef intervals = seeds.empty() ? nullptr : intervalTreapOf(seeds);
  IntervalRef run = splitAtRank<IntervalNode>(intervalRoot_, kept).second;
  if (!runFits(lastOf(intervals.get()), run, by)) return std::nullopt;
  sortByDepthKey(seeds);
  const DepthRef depths = seeds.empty() ? nullptr : depthTreapOf(seeds);
  std::optional<DepthRef> joined = depthsShifted(depthRoot_, count, from, by, &depths);
  if (!joined) joined = depthsAround(depthRoot_, splitAtRank<IntervalNode>(intervalRoot_, kept).first, seeds, by);
  if (!joined) return std::nullopt;
  return LayoutIntervalIndex(merge<IntervalNode>(intervals, movedBy<IntervalNode>(run, by)), std::move(*joined), true);
}

namespace {
template <bool Held>
void collectIntervalEntries(const IntervalNode* n, std::int64_t start, std::int64_t end,
                            std::vector<const IntervalNode*>& out) {
  const IntervalNode* left = leftOf<Held>(*n);
  if (left != nullptr && start < left->maxEnd) collectIntervalEntries<Held>(left, start, end, out);
  if (n->body.start() >= end) return;
  if (start < n->body.end()) out.push_back(n);
  const IntervalNode* right = rightOf<Held>(*n);
  if (right != nullptr && start < right->maxEnd) collectIntervalEntries<Held>(right, start, end, out);
}
}  // namespace

void LayoutIntervalIndex::queryEntriesInto(std::int64_t start, std::int64_t end,
                                           std::vector<const IntervalNode*>& output) const {
  start = checkLayoutInt64(start, "interval query start");
  end = checkLayoutInt64(end, "interval query end");
  requireTimeSpan(start, end);
  output.clear();
  if (start == end || !intervalRoot_) return;
  if (holdsShifts_) {
    collectIntervalEntries<false>(intervalRoot_.get(), start, end, output);
  } else {
    collectIntervalEntries<true>(intervalRoot_.get(), start, end, output);
  }
}

std::vector<LayoutBodyId> LayoutIntervalIndex::query(std::int64_t start, std::int64_t end) const {
  start = checkLayoutInt64(start, "interval query start");
  end = checkLayoutInt64(end, "interval query end");
  requireTimeSpan(start, end);
  std::vector<LayoutBodyId> out;
  if (start == end || !intervalRoot_) return out;
  if (holdsShifts_) {
    collectInterval<false>(intervalRoot_.get(), start, end, out);
  } else {
    collectInterval<true>(intervalRoot_.get(), start, end, out);
  }
  return out;
}

LayoutRectanglePlan LayoutIntervalIndex::automaticPlan(std::int64_t start, std::int64_t end, double nearLimit,
                                                       double farLimit) const noexcept {
  if (!intervalRoot_) return LayoutRectanglePlan::scan;
  const IntervalNode& intervals = *intervalRoot_;
  const DepthNode& depths = *depthRoot_;
  // Bodies that can meet the time span: those starting before its end, less those ending by its
  // start for certain (they start at least the longest duration before it).
  const std::int64_t timeCandidates =
      countKeysBelow(&intervals, end) - countKeysBelow(&intervals, firstUsefulStart(start, intervals.maxDuration));
  // Entries the scan reads: those between the first useful near depth and farLimit.
  const std::int64_t scanned = countKeysBelow(&depths, ceilingOf(farLimit)) -
                               countKeysBelow(&depths, firstUsefulNear(nearLimit, depths.maxHeight));
  const std::int64_t paths = 4 * ceilLog2(intervals.size);
  const std::int64_t treeCost =
      kNodeVisitCost * (timeCandidates + paths) + kSortCost * timeCandidates * ceilLog2(timeCandidates);
  return treeCost < std::max<std::int64_t>(scanned, 0) ? LayoutRectanglePlan::intervalTree : LayoutRectanglePlan::scan;
}

namespace {

// The rectangle's validated form; none when nothing can meet it.
std::optional<Rectangle> rectangleOf(std::int64_t start, std::int64_t end, double nearLimit, double farLimit) {
  start = checkLayoutInt64(start, "rectangle query start");
  end = checkLayoutInt64(end, "rectangle query end");
  requireTimeSpan(start, end);
  if (!std::isfinite(nearLimit) || !std::isfinite(farLimit) || nearLimit > farLimit) {
    throw ArgumentFailure("invalid rectangle depth interval");
  }
  if (start == end || nearLimit == farLimit) return std::nullopt;
  return Rectangle{start, end, nearLimit, farLimit};
}

}  // namespace

void LayoutIntervalIndex::queryRectangleInto(std::int64_t start, std::int64_t end, double nearLimit, double farLimit,
                                             std::vector<LayoutRectangleHit>& output, LayoutRectanglePlan plan) const {
  const std::optional<Rectangle> q = rectangleOf(start, end, nearLimit, farLimit);
  output.clear();
  if (!q || !depthRoot_) return;
  if (plan == LayoutRectanglePlan::automatic) plan = automaticPlan(q->start, q->end, nearLimit, farLimit);
  switch (plan) {
    case LayoutRectanglePlan::depthTree:
      if (holdsShifts_) {
        collectRectangle<false>(depthRoot_.get(), *q, output);
      } else {
        collectRectangle<true>(depthRoot_.get(), *q, output);
      }
      return;
    case LayoutRectanglePlan::intervalTree:
      if (holdsShifts_) {
        collectIntervalRectangle<false>(intervalRoot_.get(), *q, output);
      } else {
        collectIntervalRectangle<true>(intervalRoot_.get(), *q, output);
      }
      sortByDepth(output);
      return;
    case LayoutRectanglePlan::automatic:
    case LayoutRectanglePlan::scan:
      collectScan(*depthRoot_, *q, output,
                  [](const ScanList::Entry& e) { return LayoutRectangleHit{e.body, e.nearDepth, e.farDepth, e.lane}; });
      return;
  }
}

void LayoutIntervalIndex::queryRectangleBodiesInto(std::int64_t start, std::int64_t end, double nearLimit,
                                                   double farLimit, std::vector<const LayoutBody*>& output,
                                                   LayoutRectanglePlan plan) const {
  const std::optional<Rectangle> q = rectangleOf(start, end, nearLimit, farLimit);
  output.clear();
  if (!q || !depthRoot_) return;
  if (plan == LayoutRectanglePlan::automatic) plan = automaticPlan(q->start, q->end, nearLimit, farLimit);
  if (plan == LayoutRectanglePlan::scan) {
    collectScan(*depthRoot_, *q, output, [](const ScanList::Entry& e) { return e.body; });
    return;
  }
  // The tree plans gather depths to order by: one list a thread, grown once and reused, so a query
  // allocates nothing once warm.
  thread_local std::vector<LayoutRectangleHit> hits;
  queryRectangleInto(start, end, nearLimit, farLimit, hits, plan);
  for (const LayoutRectangleHit& hit : hits) output.push_back(hit.body);
}

LayoutIntervalIndex LayoutIntervalIndex::updated(const LayoutIntervalUpdate& update) const {
  std::int64_t farDepth = 0;
  if (update.newBody) {
    if (!update.farDepth) throw ArgumentFailure("farDepth", "must be given with newBody", "null");
    farDepth = requireFarDepth(*update.farDepth);
  }
  IntervalRef intervals = intervalRoot_;
  DepthRef depths = depthRoot_;
  if (update.oldBody) {
    const LayoutBody& old = *update.oldBody;
    const IntervalNode* found = findInterval(intervals.get(), old, nullptr);
    if (found == nullptr) throwMissingGeometry();
    const bool replacedInPlace =
        update.newBody && update.newBody->id() == old.id() && update.newBody->start() == old.start();
    // The depth entry is keyed by the geometry the index holds, so a changed height or class can
    // never leave a stale entry behind.
    const std::int64_t oldNear = nearDepthOf(found->farDepth, found->body.height());
    if (update.newBody && update.newBody->id() == old.id() &&
        nearDepthOf(farDepth, update.newBody->height()) == oldNear) {
      // The depth key stays: the entry takes the new body where it is.
      const LayoutBody& body = *update.newBody;
      depths = replaceNode<DepthNode>(depths, oldNear, old.id(), [&](const DepthNode& n) {
        return makeRef<const DepthNode>(body, n.nearDepth, farDepth, update.lane, n.priority, n.left(), n.right());
      });
      intervals = replacedInPlace ? intervals : removeNode(intervals, old.start(), old.id());
      intervals = insertInterval(intervals, body, farDepth, update.lane);
      return alike(std::move(intervals), std::move(depths));
    }
    depths = removeNode(depths, oldNear, old.id());
    if (!replacedInPlace) intervals = removeNode(intervals, old.start(), old.id());
  }
  if (update.newBody) {
    intervals = insertInterval(intervals, *update.newBody, farDepth, update.lane);
    depths = insertDepth(depths, *update.newBody, farDepth, update.lane);
  }
  return alike(std::move(intervals), std::move(depths));
}

LayoutIntervalIndex LayoutIntervalIndex::updatedAll(const std::vector<LayoutIntervalUpdate>& updates) const {
  if (updates.empty()) return *this;
  // One update alone remakes its paths either way; the in-place walk would only add its checks.
  if (updates.size() == 1) return updated(updates.front());
  // One at a time, each update remakes about 4 log n nodes; a rebuild makes 2 n.
  const std::int64_t n = length();
  std::int64_t log = 1;
  while ((std::int64_t{1} << log) < n) ++log;
  const bool many = 2 * std::ssize(updates) * log > n;
  // Many replacements keeping their starts (a reflow's new depths) are made in place below where
  // their depths allow, from one sort and one look-up each; the in-place attempt would repeat both.
  const bool keepingStarts = many && std::ranges::all_of(updates, [](const LayoutIntervalUpdate& u) {
                               return u.oldBody && u.newBody && u.farDepth && u.oldBody->id() == u.newBody->id() &&
                                      u.oldBody->start() == u.newBody->start();
                             });
  if (!keepingStarts) {
    if (auto inPlace = updatedInPlace(intervalRoot_, depthRoot_, updates)) {
      return alike(std::move(inPlace->first), std::move(inPlace->second));
    }
  }
  const auto sequential = [&] {
    LayoutIntervalIndex index = *this;
    for (const LayoutIntervalUpdate& update : updates) index = index.updated(update);
    return index;
  };
  if (!many) return sequential();
  // The rebuild takes replacements only, each identity once; anything else goes one at a time.
  bool keepStarts = true;
  for (const LayoutIntervalUpdate& update : updates) {
    if (update.newBody && !update.farDepth) throw ArgumentFailure("farDepth", "must be given with newBody", "null");
    if (!update.oldBody || !update.newBody || update.oldBody->id() != update.newBody->id()) return sequential();
    keepStarts = keepStarts && update.oldBody->start() == update.newBody->start();
  }
  if (keepStarts) {
    std::optional<Roots> roots = replacedKeepingStarts(intervalRoot_, depthRoot_, updates);
    if (!roots) return sequential();
    return alike(std::move(roots->first), std::move(roots->second));
  }
  std::unordered_map<LayoutBodyId, const LayoutBody*> leaving;
  for (const LayoutIntervalUpdate& update : updates) {
    if (!leaving.emplace(update.oldBody->id(), &*update.oldBody).second) return sequential();
  }
  std::vector<Seed> seeds;
  seeds.reserve(static_cast<std::size_t>(n));
  std::int64_t replaced = 0;
  std::vector<const IntervalNode*> stack;
  for (const IntervalNode* node = intervalRoot_.get(); node != nullptr || !stack.empty();) {
    for (; node != nullptr; node = node->left().get()) stack.push_back(node);
    node = stack.back();
    stack.pop_back();
    const auto gone = leaving.find(node->body.id());
    if (gone == leaving.end()) {
      seeds.push_back({&node->body, node->body.start(), nearDepthOf(node->farDepth, node->body.height()),
                       node->farDepth, node->lane, node->priority});
    } else if (gone->second->start() != node->body.start()) {
      throwMissingGeometry();
    } else {
      ++replaced;
    }
    node = node->right().get();
  }
  if (replaced != std::ssize(updates)) throwMissingGeometry();
  for (const LayoutIntervalUpdate& update : updates) {
    const LayoutBody& body = *update.newBody;
    const std::int64_t farDepth = requireFarDepth(*update.farDepth);
    seeds.push_back(
        {&body, body.start(), nearDepthOf(farDepth, body.height()), farDepth, update.lane, priorityOf(body)});
  }
  IntervalRef intervals = buildIntervalTreap(seeds);
  return LayoutIntervalIndex(std::move(intervals), buildDepthTreap(seeds), false);
}

LayoutIntervalIndex LayoutIntervalIndex::withPlacement(const LayoutBody& body, std::int64_t farDepth, std::int64_t lane,
                                                       LayoutSolveMetrics* metrics) const {
  farDepth = requireFarDepth(farDepth);
  const IntervalNode* found = findInterval(intervalRoot_.get(), body, metrics);
  if (found == nullptr) throwMissingGeometry();
  if (found->farDepth == farDepth && found->lane == lane) return *this;
  const std::int64_t oldNear = nearDepthOf(found->farDepth, body.height());
  IntervalRef intervals = replaceNode<IntervalNode>(intervalRoot_, body.start(), body.id(), [&](const IntervalNode& n) {
    return makeRef<const IntervalNode>(n.body, farDepth, lane, n.priority, n.left(), n.right());
  });
  DepthRef depths;
  if (found->farDepth == farDepth) {
    depths = replaceNode<DepthNode>(depthRoot_, oldNear, body.id(), [&](const DepthNode& n) {
      return makeRef<const DepthNode>(n.body, n.nearDepth, n.farDepth, lane, n.priority, n.left(), n.right());
    });
  } else {
    depths = insertDepth(removeNode(depthRoot_, oldNear, body.id()), body, farDepth, lane);
  }
  return alike(std::move(intervals), std::move(depths));
}

}  // namespace velmor::timeline::layout
