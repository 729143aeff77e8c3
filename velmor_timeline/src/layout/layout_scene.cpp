#include <velmor_timeline/layout/layout_scene.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace {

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

bool containsSorted(const std::vector<const LayoutBodyId*>& sorted, const LayoutBodyId& id) {
  return std::ranges::binary_search(sorted, &id, [](const LayoutBodyId* a, const LayoutBodyId* b) { return *a < *b; });
}

std::int64_t depthOf(std::int64_t n) {
  std::int64_t depth = 1;
  for (; n > 1; n >>= 1) ++depth;
  return depth;
}

// The body of each sorted identity in the map, or null, read off one in-order walk of the map
// where they are many (a ripple replaces nearly every body); empty where looking each one up is
// cheaper.
std::vector<const LayoutBody*> presentBodies(const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies,
                                             const std::vector<const LayoutBody*>& sorted) {
  std::vector<const LayoutBody*> out;
  if (static_cast<std::int64_t>(sorted.size()) * depthOf(bodies.length()) < 2 * bodies.length()) return out;
  out.reserve(sorted.size());
  auto it = bodies.begin();
  for (const LayoutBody* body : sorted) {
    while (it != std::default_sentinel && it->key < body->id()) ++it;
    out.push_back(it != std::default_sentinel && it->key == body->id() ? &it->value : nullptr);
  }
  return out;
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
  changedBodies_ = PersistentLayoutSet<LayoutBodyId>::of(bodies_.keys());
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

}  // namespace

void LayoutScene::setDeltaMode(LayoutSceneDeltaMode mode) noexcept { deltaMode = mode; }

LayoutScene LayoutScene::delta(const LayoutSceneDelta& changes) const { return deltaOnto(changes, nullptr); }

LayoutScene LayoutScene::deltaWithBodiesInternal(const LayoutSceneDelta& changes,
                                                 const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies) const {
  return deltaOnto(changes, &bodies);
}

LayoutScene LayoutScene::deltaWithOrderChangesInternal(const LayoutSceneDelta& changes) const {
  return deltaOnto(changes, nullptr, true);
}

LayoutScene LayoutScene::deltaOnto(const LayoutSceneDelta& changes,
                                   const PersistentLayoutMap<LayoutBodyId, LayoutBody>* given,
                                   bool givenOrderChanges) const {
  LayoutScene next;
  next.orders_ = orders_;
  next.baseStamp_ = stamp_;

  // A delta's changed bodies mostly fall in a few stacks, often alternating between them in key
  // order (a ripple over both sides of a storyline): a key among the first few noted is noted once,
  // so the set of them is not sorted out of a list as long as the bodies.
  std::vector<LayoutStackKey> changedStacks;
  const auto noteStack = [&](const LayoutStackKey& key) {
    constexpr std::size_t kFew = 8;
    if (!changedStacks.empty() && changedStacks.back() == key) return;
    if (changedStacks.size() <= kFew && std::ranges::find(changedStacks, key) != changedStacks.end()) return;
    changedStacks.push_back(key);
  };
  const std::vector<const LayoutBodyId*> removed = sortedDistinct(changes.removedBodies);
  std::int64_t present = 0;
  for (const auto& id : changes.removedBodies) {
    if (const LayoutBody* old = bodies_.find(id)) {
      noteStack(old->partition().key);
      ++present;
    }
  }
  const std::vector<const LayoutBody*> upserted = sortedDistinct(changes.upsertBodies, &LayoutBody::id);
  std::int64_t replaced = 0;
  const std::vector<const LayoutBody*> olds = presentBodies(bodies_, upserted);
  for (std::size_t i = 0; i < upserted.size(); ++i) {
    const LayoutBody& body = *upserted[i];
    // A body removed in this same delta no longer has its old stack (it was counted on removal).
    const LayoutBody* old = olds.empty() ? bodies_.find(body.id()) : olds[i];
    if (old != nullptr && !containsSorted(removed, body.id())) {
      noteStack(old->partition().key);
      ++replaced;
    }
    noteStack(body.partition().key);
  }

  // Every input from here on comes in key order, so no map build below sorts.
  std::vector<std::pair<LayoutBodyId, LayoutBody>> upserts;
  if (given == nullptr) {
    upserts.reserve(upserted.size());
    for (const LayoutBody* body : upserted) upserts.emplace_back(body->id(), *body);
  }
  const std::int64_t changed = present + static_cast<std::int64_t>(upserts.size());
  if (given != nullptr) {
    next.bodies_ = *given;
  } else if (changed == 0) {
    next.bodies_ = bodies_;
  } else if (rebuildsBodies(bodies_.length(), changed - replaced, replaced)) {
    // The surviving bodies merged with the upserts, an upsert replacing the body of its key.
    std::vector<std::pair<LayoutBodyId, LayoutBody>> all;
    all.reserve(static_cast<std::size_t>(bodies_.length()) + upserts.size());
    auto up = upserts.begin();
    auto gone = removed.begin();
    bodies_.forEach([&](const LayoutBodyId& id, const LayoutBody& body) {
      for (; up != upserts.end() && up->first < id; ++up) all.push_back(std::move(*up));
      while (gone != removed.end() && **gone < id) ++gone;
      if (up != upserts.end() && up->first == id) {
        all.push_back(std::move(*up++));
      } else if (gone == removed.end() || **gone != id) {
        all.emplace_back(id, body);
      }
    });
    for (; up != upserts.end(); ++up) all.push_back(std::move(*up));
    next.bodies_ = PersistentLayoutMap<LayoutBodyId, LayoutBody>{}.updatedAll(std::move(all));
  } else {
    next.bodies_ = bodies_;
    for (const auto& id : changes.removedBodies) next.bodies_ = next.bodies_.removed(id);
    next.bodies_ = next.bodies_.updatedAll(std::move(upserts));
  }

  std::vector<LayoutBodyId> changedBodies;
  changedBodies.reserve(removed.size() + upserted.size());
  {
    auto r = removed.begin();
    auto u = upserted.begin();
    while (r != removed.end() || u != upserted.end()) {
      if (u == upserted.end() || (r != removed.end() && **r < (*u)->id())) {
        changedBodies.push_back(**r++);
      } else if (r == removed.end() || (*u)->id() < **r) {
        changedBodies.push_back((*u++)->id());
      } else {
        changedBodies.push_back(**r++);
        ++u;
      }
    }
  }

  next.takeOrders(*this, changes, givenOrderChanges, changedStacks);
  next.changedBodies_ = PersistentLayoutSet<LayoutBodyId>::of(changedBodies);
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

LayoutScene LayoutScene::deltaWithGivenBodiesInternal(const LayoutSceneDelta& changes,
                                                      PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies,
                                                      PersistentLayoutSet<LayoutBodyId> changedBodies,
                                                      const std::vector<LayoutStackKey>& bodyStacks) const {
  if (!changes.upsertBodies.empty() || !changes.removedBodies.empty()) {
    throw LayoutStructuralError("scene delta with given bodies names no bodies of its own");
  }
  LayoutScene next;
  next.orders_ = orders_;
  next.baseStamp_ = stamp_;
  next.bodies_ = std::move(bodies);
  // The stacks the changed bodies leave and enter, among the few candidates: once each is found the
  // walk stops, so a ripple over both stacks reads a handful of bodies, not every one it moved.
  std::vector<LayoutStackKey> open = bodyStacks;
  std::vector<LayoutStackKey> changedStacks;
  const auto note = [&](const LayoutBody* body) {
    if (body == nullptr) return;
    const auto it = std::ranges::find(open, body->partition().key);
    if (it == open.end()) return;
    changedStacks.push_back(*it);
    open.erase(it);
  };
  for (auto it = changedBodies.begin(); it != std::default_sentinel && !open.empty(); ++it) {
    note(bodies_.find(*it));
    note(next.bodies_.find(*it));
  }
  next.takeOrders(*this, changes, true, changedStacks);
  next.changedBodies_ = std::move(changedBodies);
  next.changedStacks_ = PersistentLayoutSet<LayoutStackKey>::of(changedStacks);
  return next;
}

LayoutOrderChangeRef LayoutScene::orderChangeFor(const LayoutStackKey& key) const {
  const LayoutStackOrder* order = orders_.find(key);
  return order == nullptr ? nullptr : order->change;
}

}  // namespace velmor::timeline::layout
