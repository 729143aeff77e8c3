#include <velmor_timeline/layout/layout_interval_index.hpp>

#include <algorithm>
#include <cmath>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace {

using IntervalNode = LayoutIntervalIndex::IntervalNode;
using DepthNode = LayoutIntervalIndex::DepthNode;
using IntervalRef = Ref<const IntervalNode>;
using DepthRef = Ref<const DepthNode>;

[[noreturn]] void throwMissingGeometry() { throw LayoutStructuralError("missing interval geometry"); }

std::uint32_t priorityOf(const LayoutBody& body) noexcept {
  const auto idBits = static_cast<std::uint32_t>(body.id().hash());
  const auto startBits = static_cast<std::uint32_t>(mixLayoutHash(static_cast<std::uint64_t>(body.start())));
  return layoutPriority(idBits ^ startBits);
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
  return makeRef<const IntervalNode>(n.body, n.farDepth, n.priority, std::move(left), std::move(right));
}
DepthRef with(const DepthNode& n, DepthRef left, DepthRef right) {
  return makeRef<const DepthNode>(n.body, n.nearDepth, n.farDepth, n.priority, std::move(left), std::move(right));
}

template <class N>
Ref<const N> rotateRight(const N& n) {
  const N& l = *n.left;
  return with(l, l.left, with(n, l.right, n.right));
}
template <class N>
Ref<const N> rotateLeft(const N& n) {
  const N& r = *n.right;
  return with(r, with(n, n.left, r.left), r.right);
}

// Inserts the node that fresh(left, right) makes under (key, id); an equal key is replaced in place.
template <class N, class Fresh>
Ref<const N> insertNode(const Ref<const N>& node, std::int64_t key, const LayoutBodyId& id, const Fresh& fresh) {
  if (!node) return fresh(nullptr, nullptr);
  const int c = compareKey(key, id, *node);
  if (c == 0) return fresh(node->left, node->right);
  if (c < 0) {
    Ref<const N> left = insertNode<N>(node->left, key, id, fresh);
    Ref<const N> rebuilt = with(*node, left, node->right);
    return left->priority < node->priority ? rotateRight(*rebuilt) : rebuilt;
  }
  Ref<const N> right = insertNode<N>(node->right, key, id, fresh);
  Ref<const N> rebuilt = with(*node, node->left, right);
  return right->priority < node->priority ? rotateLeft(*rebuilt) : rebuilt;
}

template <class N>
Ref<const N> merge(const Ref<const N>& a, const Ref<const N>& b) {
  if (!a) return b;
  if (!b) return a;
  if (a->priority < b->priority) return with(*a, a->left, merge(a->right, b));
  return with(*b, merge(a, b->left), b->right);
}

// Removes the node under (key, id); a missing key is missing geometry, never a silent rebuild.
template <class N>
Ref<const N> removeNode(const Ref<const N>& node, std::int64_t key, const LayoutBodyId& id) {
  if (!node) throwMissingGeometry();
  const int c = compareKey(key, id, *node);
  if (c == 0) return merge(node->left, node->right);
  if (c < 0) return with(*node, removeNode(node->left, key, id), node->right);
  return with(*node, node->left, removeNode(node->right, key, id));
}

const IntervalNode* findInterval(const IntervalNode* node, const LayoutBody& body, LayoutSolveMetrics* metrics) {
  while (node != nullptr) {
    if (metrics != nullptr) ++metrics->intervalNodeVisits;
    const int c = compareKey(body.start(), body.id(), *node);
    if (c == 0) return node;
    node = c < 0 ? node->left.get() : node->right.get();
  }
  return nullptr;
}

IntervalRef insertInterval(const IntervalRef& root, const LayoutBody& body, std::int64_t farDepth) {
  const auto priority = priorityOf(body);
  return insertNode<IntervalNode>(root, body.start(), body.id(), [&](IntervalRef l, IntervalRef r) {
    return makeRef<const IntervalNode>(body, farDepth, priority, std::move(l), std::move(r));
  });
}

DepthRef insertDepth(const DepthRef& root, const LayoutBody& body, std::int64_t farDepth) {
  const auto priority = priorityOf(body);
  const std::int64_t nearDepth = nearDepthOf(farDepth, body.height());
  return insertNode<DepthNode>(root, nearDepth, body.id(), [&](DepthRef l, DepthRef r) {
    return makeRef<const DepthNode>(body, nearDepth, farDepth, priority, std::move(l), std::move(r));
  });
}

IntervalRef replaceFarDepth(const IntervalRef& node, const LayoutBody& body, std::int64_t farDepth) {
  const int c = compareKey(body.start(), body.id(), *node);
  if (c == 0) return makeRef<const IntervalNode>(node->body, farDepth, node->priority, node->left, node->right);
  if (c < 0) return with(*node, replaceFarDepth(node->left, body, farDepth), node->right);
  return with(*node, node->left, replaceFarDepth(node->right, body, farDepth));
}

struct DepthSeed {
  const LayoutBody* body;
  std::int64_t nearDepth;
  std::int64_t farDepth;
  std::uint32_t priority;
};

// Builds the treap of seeds sorted by key from its Cartesian-tree links, children first.
DepthRef buildDepth(const std::vector<DepthSeed>& seeds, const std::vector<std::ptrdiff_t>& left,
                    const std::vector<std::ptrdiff_t>& right, std::ptrdiff_t i) {
  if (i < 0) return nullptr;
  const DepthSeed& s = seeds[static_cast<std::size_t>(i)];
  DepthRef l = buildDepth(seeds, left, right, left[static_cast<std::size_t>(i)]);
  DepthRef r = buildDepth(seeds, left, right, right[static_cast<std::size_t>(i)]);
  return makeRef<const DepthNode>(*s.body, s.nearDepth, s.farDepth, s.priority, std::move(l), std::move(r));
}

DepthRef buildDepthTreap(std::vector<DepthSeed> seeds) {
  if (seeds.empty()) return nullptr;
  std::sort(seeds.begin(), seeds.end(), [](const DepthSeed& a, const DepthSeed& b) {
    if (a.nearDepth != b.nearDepth) return a.nearDepth < b.nearDepth;
    return a.body->id() < b.body->id();
  });
  std::vector<std::ptrdiff_t> left(seeds.size(), -1), right(seeds.size(), -1), stack;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ptrdiff_t popped = -1;
    while (!stack.empty() && seeds[static_cast<std::size_t>(stack.back())].priority > seeds[i].priority) {
      popped = stack.back();
      stack.pop_back();
    }
    left[i] = popped;
    if (!stack.empty()) right[static_cast<std::size_t>(stack.back())] = static_cast<std::ptrdiff_t>(i);
    stack.push_back(static_cast<std::ptrdiff_t>(i));
  }
  return buildDepth(seeds, left, right, stack.front());
}

void collectInterval(const IntervalNode* n, std::int64_t start, std::int64_t end, std::vector<LayoutBodyId>& out) {
  if (n->left && start < n->left->maxEnd) collectInterval(n->left.get(), start, end, out);
  if (n->body.start() >= end) return;
  if (start < n->body.end()) out.push_back(n->body.id());
  if (n->right && start < n->right->maxEnd) collectInterval(n->right.get(), start, end, out);
}

struct Rectangle {
  std::int64_t start;
  std::int64_t end;
  double nearLimit;
  double farLimit;
};

void collectRectangle(const DepthNode* n, const Rectangle& q, std::vector<const LayoutBody*>& out) {
  if (n == nullptr) return;
  if (q.start >= n->maxEnd || n->minStart >= q.end || static_cast<double>(n->maxFarDepth) <= q.nearLimit) return;
  collectRectangle(n->left.get(), q, out);
  if (q.farLimit <= static_cast<double>(n->nearDepth)) return;
  if (q.nearLimit < static_cast<double>(n->farDepth) && n->body.start() < q.end && q.start < n->body.end()) {
    out.push_back(&n->body);
  }
  collectRectangle(n->right.get(), q, out);
}

}  // namespace

LayoutIntervalIndex::IntervalNode::IntervalNode(LayoutBody b, std::int64_t far, std::uint32_t p,
                                                Ref<const IntervalNode> l, Ref<const IntervalNode> r)
    : body(std::move(b)),
      priority(p),
      maxEnd(body.end()),
      farDepth(far),
      maxFarDepth(far),
      left(std::move(l)),
      right(std::move(r)) {
  for (const IntervalNode* child : {left.get(), right.get()}) {
    if (child == nullptr) continue;
    maxEnd = std::max(maxEnd, child->maxEnd);
    maxFarDepth = std::max(maxFarDepth, child->maxFarDepth);
  }
}

LayoutIntervalIndex::DepthNode::DepthNode(LayoutBody b, std::int64_t near, std::int64_t far, std::uint32_t p,
                                          Ref<const DepthNode> l, Ref<const DepthNode> r)
    : body(std::move(b)),
      nearDepth(near),
      farDepth(far),
      priority(p),
      minStart(body.start()),
      maxEnd(body.end()),
      maxFarDepth(far),
      left(std::move(l)),
      right(std::move(r)) {
  for (const DepthNode* child : {left.get(), right.get()}) {
    if (child == nullptr) continue;
    minStart = std::min(minStart, child->minStart);
    maxEnd = std::max(maxEnd, child->maxEnd);
    maxFarDepth = std::max(maxFarDepth, child->maxFarDepth);
  }
}

LayoutIntervalIndex::LayoutIntervalIndex(const std::vector<LayoutBodyId>& ids,
                                         const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies,
                                         const PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>& placements,
                                         const LayoutStackPolicy& stackPolicy) {
  std::vector<DepthSeed> seeds;
  seeds.reserve(ids.size());
  for (const auto& id : ids) {
    const LayoutBody* body = bodies.find(id);
    const LayoutPlacementRef* placement = placements.find(id);
    if (body == nullptr || placement == nullptr || !*placement) throwMissingGeometry();
    const std::int64_t farDepth = layoutLocalFarDepth(stackPolicy, **placement);
    intervalRoot_ = insertInterval(intervalRoot_, *body, farDepth);
    seeds.push_back({body, nearDepthOf(farDepth, body->height()), farDepth, priorityOf(*body)});
  }
  depthRoot_ = buildDepthTreap(std::move(seeds));
}

std::vector<LayoutBodyId> LayoutIntervalIndex::query(std::int64_t start, std::int64_t end) const {
  start = checkLayoutInt64(start, "interval query start");
  end = checkLayoutInt64(end, "interval query end");
  requireTimeSpan(start, end);
  std::vector<LayoutBodyId> out;
  if (start == end || !intervalRoot_) return out;
  collectInterval(intervalRoot_.get(), start, end, out);
  return out;
}

void LayoutIntervalIndex::queryRectangleBodiesInto(std::int64_t start, std::int64_t end, double nearLimit,
                                                   double farLimit, std::vector<const LayoutBody*>& output) const {
  start = checkLayoutInt64(start, "rectangle query start");
  end = checkLayoutInt64(end, "rectangle query end");
  requireTimeSpan(start, end);
  if (!std::isfinite(nearLimit) || !std::isfinite(farLimit) || nearLimit > farLimit) {
    throw ArgumentFailure("invalid rectangle depth interval");
  }
  output.clear();
  if (start == end || nearLimit == farLimit) return;
  collectRectangle(depthRoot_.get(), Rectangle{start, end, nearLimit, farLimit}, output);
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
    depths = removeNode(depths, oldNear, old.id());
    if (!replacedInPlace) intervals = removeNode(intervals, old.start(), old.id());
  }
  if (update.newBody) {
    intervals = insertInterval(intervals, *update.newBody, farDepth);
    depths = insertDepth(depths, *update.newBody, farDepth);
  }
  return LayoutIntervalIndex(std::move(intervals), std::move(depths));
}

LayoutIntervalIndex LayoutIntervalIndex::withFarDepth(const LayoutBody& body, std::int64_t farDepth,
                                                      LayoutSolveMetrics* metrics) const {
  farDepth = requireFarDepth(farDepth);
  const IntervalNode* found = findInterval(intervalRoot_.get(), body, metrics);
  if (found == nullptr) throwMissingGeometry();
  if (found->farDepth == farDepth) return *this;
  IntervalRef intervals = replaceFarDepth(intervalRoot_, body, farDepth);
  DepthRef depths = removeNode(depthRoot_, nearDepthOf(found->farDepth, body.height()), body.id());
  depths = insertDepth(depths, body, farDepth);
  return LayoutIntervalIndex(std::move(intervals), std::move(depths));
}

}  // namespace velmor::timeline::layout
