#include <velmor_timeline/layout/layout_scene.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ranges>
#include <utility>
#include <vector>

#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace {

using BodyMap = PersistentLayoutMap<LayoutBodyId, LayoutBody>;
using BodyNode = BodyMap::Node;

// Orders are stored without recorded history so a scene never keeps old sequences alive.
LayoutStackOrder normalised(const LayoutStackOrder& order) {
  if (!order.change && !order.order.change()) return order;
  return LayoutStackOrder{order.key, stripLayoutOrderHistoryInternal(order.order), nullptr};
}

// The values in key order, refusing a repeat; one allocation where a hash set would make one a value
// (delta lists hold up to every body of the scene). Lists often come sorted already.
template <class V, class Key = std::identity>
std::vector<const V*> sortedDistinct(const std::vector<V>& values, Key key = {}) {
  std::vector<const V*> sorted;
  sorted.reserve(values.size());
  for (const V& v : values) sorted.push_back(&v);
  const auto less = [&](const V* a, const V* b) { return std::invoke(key, *a) < std::invoke(key, *b); };
  if (!std::ranges::is_sorted(sorted, less)) std::ranges::sort(sorted, less);
  const auto same = [&](const V* a, const V* b) { return std::invoke(key, *a) == std::invoke(key, *b); };
  if (std::ranges::adjacent_find(sorted, same) != sorted.end()) {
    throw LayoutStructuralError("scene delta inputs must contain distinct identities");
  }
  return sorted;
}

std::int64_t depthOf(std::int64_t n) {
  std::int64_t depth = 1;
  for (; n > 1; n >>= 1) ++depth;
  return depth;
}

}  // namespace

LayoutScene::LayoutScene(const std::vector<LayoutBody>& bodies, const std::vector<LayoutStackOrder>& orders) {
  std::vector<std::pair<LayoutBodyId, LayoutBody>> entries;
  entries.reserve(bodies.size());
  for (const auto& body : bodies) entries.emplace_back(body.id(), body);
  bodies_ = bodies_.updatedAll(std::move(entries));
  for (const auto& order : orders) orders_ = orders_.updated(order.key, normalised(order));
  if (bodies_.length() != static_cast<std::int64_t>(bodies.size())) {
    throw ArgumentFailure("layout body identities must be unique");
  }
  if (orders_.length() != static_cast<std::int64_t>(orders.size())) {
    throw ArgumentFailure("layout stack keys must be unique");
  }
  changedBodies_ = PersistentLayoutSet<LayoutBodyId>::keysOf(bodies_);
  changedStacks_ = PersistentLayoutSet<LayoutStackKey>::of(orders_.keys());
}

namespace {

thread_local LayoutSceneDeltaMode deltaMode = LayoutSceneDeltaMode::automatic;

// A fresh build copies every body out of the map and makes one node a body. Each removal or insert
// of a new key copies a path of about log n nodes; replacing the values of present keys rebuilds
// each node on the paths to them once, never more nodes than the map holds. Past the break-even the
// map is built afresh from sorted input.
bool rebuildsBodies(std::int64_t bodies, std::int64_t paths, std::int64_t replaced) {
  if (deltaMode != LayoutSceneDeltaMode::automatic) return deltaMode == LayoutSceneDeltaMode::rebuild;
  const std::int64_t depth = depthOf(bodies);
  return paths * depth + std::min(replaced * depth, bodies) >= 2 * bodies;
}

// A delta's changed bodies mostly fall in a few stacks, often alternating between them in key
// order (a ripple over both sides of a storyline): a key among the first few noted is noted once,
// so the set of them is not sorted out of a list as long as the bodies.
struct StackNotes {
  std::vector<LayoutStackKey> keys;
  void note(const LayoutStackKey& key) {
    constexpr std::size_t kFew = 8;
    if (!keys.empty() && keys.back() == key) return;
    if (keys.size() <= kFew && std::ranges::find(keys, key) != keys.end()) return;
    keys.push_back(key);
  }
};

// A delta's bodies in key order, each with the base's node of its identity (or null).
struct BodyChanges : LayoutSceneSortedBodies {
  // The removed bodies the base holds, and the upserted ones it holds that are not removed.
  std::int64_t present = 0;
  std::int64_t replaced = 0;
};

constexpr auto idOf = [](const LayoutBody* body) noexcept -> const LayoutBodyId& { return body->id(); };

// Notes the stacks the bodies leave and enter.
BodyChanges bodyChangesOf(const LayoutSceneDelta& changes, const BodyMap& base, StackNotes& stacks) {
  BodyChanges out;
  out.removed = sortedDistinct(changes.removedBodies);
  out.upserted = sortedDistinct(changes.upsertBodies, &LayoutBody::id);
  out.removedOlds.reserve(out.removed.size());
  for (const LayoutBodyId* id : out.removed) {
    const BodyNode* old = base.findNode(*id);
    out.removedOlds.push_back(old);
    if (old == nullptr) continue;
    stacks.note(old->value.partition().key);
    ++out.present;
  }
  out.upsertedOlds = base.findAllSorted(out.upserted, idOf);
  auto gone = out.removed.begin();
  for (std::size_t i = 0; i < out.upserted.size(); ++i) {
    const LayoutBody& body = *out.upserted[i];
    // A body removed in this same delta no longer has its old stack (it was noted on removal).
    while (gone != out.removed.end() && **gone < body.id()) ++gone;
    const bool removed = gone != out.removed.end() && **gone == body.id();
    if (const BodyNode* old = out.upsertedOlds[i]; old != nullptr && !removed) {
      stacks.note(old->value.partition().key);
      ++out.replaced;
    }
    stacks.note(body.partition().key);
  }
  return out;
}

// Changes the caller sorted, counted; a list out of key order or repeating a key is refused.
BodyChanges countedChanges(LayoutSceneSortedBodies sorted) {
  if (sorted.removedOlds.size() != sorted.removed.size() || sorted.upsertedOlds.size() != sorted.upserted.size()) {
    throw LayoutStructuralError("sorted scene delta bodies need a node entry each");
  }
  const auto increasing = [](const auto& list, const auto& key) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (!(key(list[i - 1]) < key(list[i]))) return false;
    }
    return true;
  };
  const auto deref = [](const LayoutBodyId* id) -> const LayoutBodyId& { return *id; };
  if (!increasing(sorted.removed, deref) || !increasing(sorted.upserted, idOf)) {
    throw LayoutStructuralError("scene delta inputs must contain distinct identities");
  }
  BodyChanges out;
  static_cast<LayoutSceneSortedBodies&>(out) = std::move(sorted);
  for (const BodyNode* old : out.removedOlds) out.present += old != nullptr ? 1 : 0;
  auto gone = out.removed.begin();
  for (std::size_t i = 0; i < out.upserted.size(); ++i) {
    if (out.upsertedOlds[i] == nullptr) continue;
    const LayoutBodyId& id = out.upserted[i]->id();
    while (gone != out.removed.end() && **gone < id) ++gone;
    if (gone == out.removed.end() || **gone != id) ++out.replaced;
  }
  return out;
}

// The surviving bodies merged with the upserts, an upsert replacing the body of its key.
BodyMap rebuiltBodies(const BodyMap& base, const BodyChanges& c) {
  std::vector<std::pair<LayoutBodyId, LayoutBody>> all;
  all.reserve(static_cast<std::size_t>(base.length()) + c.upserted.size());
  auto up = c.upserted.begin();
  auto gone = c.removed.begin();
  base.forEach([&](const LayoutBodyId& id, const LayoutBody& body) {
    for (; up != c.upserted.end() && (*up)->id() < id; ++up) all.emplace_back((*up)->id(), **up);
    while (gone != c.removed.end() && **gone < id) ++gone;
    if (up != c.upserted.end() && (*up)->id() == id) {
      all.emplace_back(id, **up++);
    } else if (gone == c.removed.end() || **gone != id) {
      all.emplace_back(id, body);
    }
  });
  for (; up != c.upserted.end(); ++up) all.emplace_back((*up)->id(), **up);
  return BodyMap{}.updatedAll(std::move(all));
}

// The base's bodies with the changes. Every input comes in key order, so no map build sorts.
BodyMap deltaBodies(const BodyMap& base, const BodyChanges& c) {
  const std::int64_t changed = c.present + std::ssize(c.upserted);
  if (changed == 0) return base;
  if (rebuildsBodies(base.length(), changed - c.replaced, c.replaced)) return rebuiltBodies(base, c);
  BodyMap bodies = base;
  for (std::size_t i = 0; i < c.removed.size(); ++i) {
    if (c.removedOlds[i] != nullptr) bodies = bodies.removed(*c.removed[i]);
  }
  return bodies.updatedAllSorted(
      c.upserted, [](const LayoutBody* body) -> const LayoutBodyId& { return body->id(); },
      [](const LayoutBody* body) -> const LayoutBody& { return *body; });
}

// The removed and upserted identities, each taking the priority of the base's node where it has
// one rather than being hashed again.
PersistentLayoutSet<LayoutBodyId> changedBodySet(const BodyChanges& c) {
  // Upserts alone (a shifted run) are read in place.
  if (c.removed.empty()) {
    return PersistentLayoutSet<LayoutBodyId>::ofSortedFound<LayoutBody>(
        std::views::iota(std::size_t{0}, c.upserted.size()),
        [&](std::size_t i) -> const LayoutBodyId& { return c.upserted[i]->id(); },
        [&](std::size_t i) { return c.upsertedOlds[i]; });
  }
  std::vector<std::pair<const LayoutBodyId*, const BodyNode*>> changed;
  changed.reserve(c.removed.size() + c.upserted.size());
  std::size_t u = 0;
  for (std::size_t r = 0; r < c.removed.size(); ++r) {
    const LayoutBodyId& removed = *c.removed[r];
    for (; u < c.upserted.size() && c.upserted[u]->id() < removed; ++u) {
      changed.emplace_back(&c.upserted[u]->id(), c.upsertedOlds[u]);
    }
    // Removed and upserted: the upsert stands for both.
    if (u == c.upserted.size() || c.upserted[u]->id() != removed) changed.emplace_back(&removed, c.removedOlds[r]);
  }
  for (; u < c.upserted.size(); ++u) changed.emplace_back(&c.upserted[u]->id(), c.upsertedOlds[u]);
  return PersistentLayoutSet<LayoutBodyId>::ofSortedFound<LayoutBody>(
      changed, [](const auto& e) -> const LayoutBodyId& { return *e.first; }, [](const auto& e) { return e.second; });
}

}  // namespace

bool LayoutChangedBodies::contains(const LayoutBodyId& id) const noexcept {
  return named_->contains(id) || std::ranges::binary_search(members(), id);
}

void LayoutScene::setDeltaMode(LayoutSceneDeltaMode mode) noexcept { deltaMode = mode; }

LayoutScene LayoutScene::delta(const LayoutSceneDelta& changes) const { return deltaOnto(changes, nullptr); }

LayoutScene LayoutScene::deltaWithBodiesInternal(const LayoutSceneDelta& changes,
                                                 const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies) const {
  return deltaOnto(changes, &bodies);
}

LayoutScene LayoutScene::deltaWithOrderChangesInternal(const LayoutSceneDelta& changes) const {
  return deltaOnto(changes, nullptr, true);
}

LayoutScene LayoutScene::deltaOnto(const LayoutSceneDelta& changes, const BodyMap* given,
                                   bool givenOrderChanges) const {
  LayoutScene next;
  next.orders_ = orders_;
  next.baseStamp_ = stamp_;
  StackNotes stacks;
  const BodyChanges bodies = bodyChangesOf(changes, bodies_, stacks);
  if (given != nullptr) {
    next.bodies_ = *given;
  } else {
    next.bodies_ = deltaBodies(bodies_, bodies);
  }
  std::vector<LayoutStackKey> changedStacks = std::move(stacks.keys);
  next.takeOrders(*this, changes, givenOrderChanges, changedStacks);
  next.changedBodies_ = changedBodySet(bodies);
  next.changedStacks_ = PersistentLayoutSet<LayoutStackKey>::of(changedStacks);
  return next;
}

LayoutScene LayoutScene::deltaWithSortedBodiesInternal(const LayoutSceneDelta& changes, LayoutSceneSortedBodies sorted,
                                                       const std::vector<LayoutStackKey>& bodyStacks) const {
  if (!changes.upsertBodies.empty() || !changes.removedBodies.empty()) {
    throw LayoutStructuralError("scene delta with given bodies names no bodies of its own");
  }
  const BodyChanges bodies = countedChanges(std::move(sorted));
  LayoutScene next;
  next.orders_ = orders_;
  next.baseStamp_ = stamp_;
  next.bodies_ = deltaBodies(bodies_, bodies);
  // The stacks the bodies leave and enter, among the few candidates: once each is found the walk
  // stops, so a run shifted along both stacks reads a handful of bodies.
  std::vector<LayoutStackKey> open = bodyStacks;
  std::vector<LayoutStackKey> changedStacks;
  const auto note = [&](const BodyNode* old, const LayoutBody* body) {
    for (const LayoutBody* b : {old != nullptr ? &old->value : nullptr, body}) {
      if (b == nullptr) continue;
      const auto it = std::ranges::find(open, b->partition().key);
      if (it == open.end()) continue;
      changedStacks.push_back(*it);
      open.erase(it);
    }
  };
  for (std::size_t i = 0; i < bodies.removed.size() && !open.empty(); ++i) note(bodies.removedOlds[i], nullptr);
  for (std::size_t i = 0; i < bodies.upserted.size() && !open.empty(); ++i) {
    note(bodies.upsertedOlds[i], bodies.upserted[i]);
  }
  next.takeOrders(*this, changes, false, changedStacks);
  next.changedBodies_ = changedBodySet(bodies);
  next.changedStacks_ = PersistentLayoutSet<LayoutStackKey>::of(changedStacks);
  return next;
}

void LayoutScene::takeOrders(const LayoutScene& base, const LayoutSceneDelta& changes, bool givenOrderChanges,
                             std::vector<LayoutStackKey>& changedStacks) {
  (void)sortedDistinct(changes.removedStacks);
  for (const auto& key : changes.removedStacks) {
    orders_ = orders_.removed(key);
    changedStacks.push_back(key);
  }
  (void)sortedDistinct(changes.upsertOrders, &LayoutStackOrder::key);
  for (const auto& order : changes.upsertOrders) {
    LayoutOrderChangeRef change = givenOrderChanges ? order.change : nullptr;
    if (const LayoutStackOrder* old = base.orders_.find(order.key); old != nullptr && !givenOrderChanges) {
      if (auto derived = order.order.changesSince(old->order)) change = derived->withoutBase();
    }
    orders_ = orders_.updated(
        order.key, LayoutStackOrder{order.key, stripLayoutOrderHistoryInternal(order.order), std::move(change)});
    changedStacks.push_back(order.key);
  }
}

LayoutScene LayoutScene::nextWithGivenBodies(const LayoutSceneDelta& changes,
                                             PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies) const {
  if (!changes.upsertBodies.empty() || !changes.removedBodies.empty()) {
    throw LayoutStructuralError("scene delta with given bodies names no bodies of its own");
  }
  LayoutScene next;
  next.orders_ = orders_;
  next.baseStamp_ = stamp_;
  next.bodies_ = std::move(bodies);
  return next;
}

LayoutScene LayoutScene::deltaWithGivenBodiesInternal(const LayoutSceneDelta& changes,
                                                      PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies,
                                                      PersistentLayoutSet<LayoutBodyId> changedBodies,
                                                      const std::vector<LayoutStackKey>& bodyStacks,
                                                      LayoutSceneRuns runs) const {
  LayoutScene next = nextWithGivenBodies(changes, std::move(bodies));
  // The stacks the changed bodies leave and enter, among the few candidates: once each is found the
  // walk stops, so a ripple over both stacks reads a handful of bodies, not every one it moved. A
  // run names its stack.
  std::vector<LayoutStackKey> open = bodyStacks;
  std::vector<LayoutStackKey> changedStacks;
  const auto noteStack = [&](const LayoutStackKey& key) {
    const auto it = std::ranges::find(open, key);
    if (it == open.end()) return;
    changedStacks.push_back(*it);
    open.erase(it);
  };
  const auto note = [&](const LayoutBody* body) {
    if (body != nullptr) noteStack(body->partition().key);
  };
  if (runs != nullptr) {
    for (const LayoutSceneRun& run : runs->runs) noteStack(run.stack);
  }
  for (auto it = changedBodies.begin(); it != std::default_sentinel && !open.empty(); ++it) {
    note(bodies_.find(*it));
    note(next.bodies_.find(*it));
  }
  next.takeOrders(*this, changes, true, changedStacks);
  next.changedBodies_ = std::move(changedBodies);
  if (runs != nullptr && !runs->members.empty()) next.changedRuns_ = std::move(runs);
  next.changedStacks_ = PersistentLayoutSet<LayoutStackKey>::of(changedStacks);
  return next;
}

LayoutScene LayoutScene::deltaWithGivenStacksInternal(const LayoutSceneDelta& changes,
                                                      PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies,
                                                      PersistentLayoutSet<LayoutBodyId> changedBodies,
                                                      std::vector<LayoutStackKey> bodyStacks,
                                                      LayoutSceneRuns runs) const {
  LayoutScene next = nextWithGivenBodies(changes, std::move(bodies));
  next.takeOrders(*this, changes, false, bodyStacks);
  next.changedBodies_ = std::move(changedBodies);
  if (runs != nullptr && !runs->members.empty()) next.changedRuns_ = std::move(runs);
  next.changedStacks_ = PersistentLayoutSet<LayoutStackKey>::of(bodyStacks);
  return next;
}

LayoutOrderChangeRef LayoutScene::orderChangeFor(const LayoutStackKey& key) const {
  const LayoutStackOrder* order = orders_.find(key);
  return order == nullptr ? nullptr : order->change;
}

}  // namespace velmor::timeline::layout
