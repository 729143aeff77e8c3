#include <velmor_timeline/layout/layout_appearance.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <ranges>
#include <set>
#include <utility>
#include <vector>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_segment.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

[[noreturn]] void fail(std::string message) { throw LayoutStructuralError(std::move(message)); }

void checkSemanticBoundary(const LayoutDerivedAttachment& attachment) {
  const auto& b = attachment.boundary;
  if ((b.before() && !b.before()->isElement()) || (b.after() && !b.after()->isElement())) {
    fail("tracked attachment requires a semantic boundary");
  }
}

bool slotLess(const LayoutDerivedAttachment& a, const LayoutDerivedAttachment& b) {
  return std::pair(a.rank, a.ordinal) < std::pair(b.rank, b.ordinal);
}

// Stack keys in first-seen order, each with its entries.
template <class V>
class StackGroups {
 public:
  std::vector<V>& at(const LayoutStackKey& key) {
    auto [it, fresh] = groups_.try_emplace(key);
    if (fresh) keys_.push_back(key);
    return it->second;
  }
  [[nodiscard]] const std::vector<LayoutStackKey>& keys() const noexcept { return keys_; }
  [[nodiscard]] const std::vector<V>* find(const LayoutStackKey& key) const {
    const auto it = groups_.find(key);
    return it == groups_.end() ? nullptr : &it->second;
  }

 private:
  std::map<LayoutStackKey, std::vector<V>> groups_;
  std::vector<LayoutStackKey> keys_;
};

// The runs of [0, length) between the given ranks, ascending.
std::vector<LayoutOrderSegment> runsAround(std::vector<std::int64_t> ranks, std::int64_t length) {
  std::ranges::sort(ranks);
  std::vector<LayoutOrderSegment> segments;
  std::int64_t a = 0;
  for (const std::int64_t b : ranks) {
    if (a < b) segments.push_back(LayoutOrderSegment::reuse(a, b - a));
    a = b + 1;
  }
  if (a < length) segments.push_back(LayoutOrderSegment::reuse(a, length - a));
  return segments;
}

// The order with the attachments in their slots.
LayoutOrderSequence withAttachments(const LayoutOrderSequence& order,
                                    const std::vector<const LayoutDerivedAttachment*>& attachments) {
  std::map<std::int64_t, std::vector<const LayoutDerivedAttachment*>> slots;
  for (const auto* a : attachments) slots[detail::appearanceBoundaryIndex(order, a->boundary)].push_back(a);
  if (slots.empty()) return order;
  std::vector<LayoutOrderSegment> segments;
  std::int64_t a = 0;
  for (auto& [slot, list] : slots) {
    std::ranges::stable_sort(list, [](const auto* x, const auto* y) { return slotLess(*x, *y); });
    std::vector<LayoutBodyId> ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0 && !slotLess(*list[i - 1], *list[i])) {
        fail("derived attachment rank and ordinal must uniquely order a slot");
      }
      ids.push_back(list[i]->body.id());
    }
    if (a < slot) segments.push_back(LayoutOrderSegment::reuse(a, slot - a));
    segments.push_back(LayoutOrderSegment::explicitBodies(std::move(ids)));
    a = slot;
  }
  if (a < order.length()) segments.push_back(LayoutOrderSegment::reuse(a, order.length() - a));
  return order.reconciled(segments);
}

}  // namespace

namespace detail {

std::int64_t appearanceBoundaryIndex(const LayoutOrderSequence& order, const LayoutOrderBoundary& boundary) {
  switch (boundary.kind()) {
    case LayoutBoundaryKind::begin:
      return 0;
    case LayoutBoundaryKind::end:
      return order.length();
    case LayoutBoundaryKind::between:
      break;
  }
  if (!boundary.before() || !boundary.after()) fail("invalid derived attachment boundary");
  const std::int64_t a = order.rankOf(*boundary.before());
  const std::int64_t b = order.rankOf(*boundary.after());
  if (a < 0 || b != a + 1) fail("derived attachment boundary is stale or non-adjacent");
  return b;
}

LayoutScene flattenLayoutScenes(const LayoutScene& base, const std::vector<LayoutScene>& scenes) {
  std::vector<const LayoutScene*> candidates;
  for (const LayoutScene& s : scenes) {
    if (s.isIdenticalTo(base)) continue;
    if (std::ranges::none_of(candidates, [&](const LayoutScene* c) { return c->isIdenticalTo(s); })) {
      candidates.push_back(&s);
    }
  }
  if (candidates.empty()) return base;
  const LayoutScene& last = scenes.back();
  if (last.isDirectSuccessorOf(base)) return last;

  // Each scene names its changes in key order: merging them keeps the union sorted without a tree
  // node a body.
  std::vector<LayoutBodyId> touchedBodies;
  std::set<LayoutStackKey> touchedStacks;
  for (const LayoutScene* c : candidates) {
    const auto middle = static_cast<std::ptrdiff_t>(touchedBodies.size());
    for (const LayoutBodyId& id : c->changedBodies()) touchedBodies.push_back(id);
    std::inplace_merge(touchedBodies.begin(), touchedBodies.begin() + middle, touchedBodies.end());
    for (const LayoutStackKey& key : c->changedStacks()) touchedStacks.insert(key);
  }
  touchedBodies.erase(std::unique(touchedBodies.begin(), touchedBodies.end()), touchedBodies.end());
  LayoutSceneDelta delta;
  for (const LayoutBodyId& id : touchedBodies) {
    if (const LayoutSceneBodyRef body = last.body(id)) {
      delta.upsertBodies.push_back(body.value());
    } else {
      delta.removedBodies.push_back(id);
    }
  }
  for (const LayoutStackKey& key : touchedStacks) {
    const LayoutStackOrder* now = last.orders().find(key);
    if (now == nullptr) {
      delta.removedStacks.push_back(key);
      continue;
    }
    const LayoutStackOrder* then = base.orders().find(key);
    if (then == nullptr) {
      delta.upsertOrders.push_back(LayoutStackOrder{key, now->order, nullptr});
      continue;
    }
    std::vector<LayoutOrderChangeRef> changes;
    for (const LayoutScene& s : scenes) {
      if (LayoutOrderChangeRef change = s.orderChangeFor(key)) changes.push_back(std::move(change));
    }
    delta.upsertOrders.push_back(
        LayoutStackOrder{key, composeLayoutOrderChangesInternal(then->order, changes, now->order), nullptr});
  }
  // The chain ends in last: its bodies are what the joined changes make of base's.
  // The stored map is handed on whole, as stored.
  return base.deltaWithBodiesInternal(delta, last.storedBodies());
}

}  // namespace detail

LayoutScene TimelineLayoutAppearanceComposer::update(const LayoutScene& scene,
                                                     const std::vector<LayoutDerivedAttachment>& added,
                                                     const std::vector<LayoutBodyId>& removed) const {
  StackGroups<std::int64_t> removedRanks;
  std::set<LayoutBodyId> removedIds;
  for (const LayoutBodyId& id : removed) {
    if (!id.isDerived() || !removedIds.insert(id).second)
      fail("appearance removal requires distinct derived identities");
    const LayoutSceneBodyRef body = scene.body(id);
    if (body == nullptr) fail("removed derived body is absent");
    const LayoutStackOrder* order = scene.orders().find(body->partition().key);
    const std::int64_t rank = order != nullptr ? order->order.rankOf(id) : -1;
    if (rank < 0) fail("derived body is absent from order");
    removedRanks.at(body->partition().key).push_back(rank);
  }
  StackGroups<const LayoutDerivedAttachment*> additions;
  std::set<LayoutBodyId> addedIds;
  std::vector<LayoutBody> bodies;
  for (const LayoutDerivedAttachment& a : added) {
    const LayoutBodyId& id = a.body.id();
    if (!id.isDerived()) fail("appearance attachment must use a derived body identity");
    if (!addedIds.insert(id).second || (scene.containsBody(id) && !removedIds.contains(id))) {
      fail("duplicate derived body " + id.toString());
    }
    if (a.rank < 0 || a.ordinal < 0) fail("derived attachment ranks must be non-negative");
    bodies.push_back(a.body);
    additions.at(a.body.partition().key).push_back(&a);
  }
  for (const LayoutStackKey& key : additions.keys()) {
    if (!scene.orders().containsKey(key)) fail("derived body references missing stack " + key.toString());
  }
  if (added.empty() && removed.empty()) return scene;

  std::vector<LayoutStackKey> keys = removedRanks.keys();
  for (const LayoutStackKey& key : additions.keys()) {
    if (removedRanks.find(key) == nullptr) keys.push_back(key);
  }
  LayoutSceneDelta delta{.upsertBodies = std::move(bodies), .removedBodies = removed};
  for (const LayoutStackKey& key : keys) {
    LayoutOrderSequence order = scene.orders().find(key)->order;
    if (const auto* ranks = removedRanks.find(key)) order = order.reconciled(runsAround(*ranks, order.length()));
    if (const auto* list = additions.find(key)) order = withAttachments(order, *list);
    delta.upsertOrders.push_back(LayoutStackOrder{key, LayoutOrderSequence::of(order), nullptr});
  }
  return scene.delta(delta);
}

namespace {

// What one step leaves of the derived scene, the tracked attachments and their identities.
struct DerivedStep {
  LayoutScene derived;
  LayoutTrackedAttachments tracked;
  PersistentLayoutSet<LayoutBodyId> ids;
};

// Each attachment's slot in the composed order of q, as a boundary there; the attachment boundaries
// refer to source, and tracked holds every body already in q's orders.
std::vector<LayoutDerivedAttachment> placed(const LayoutScene& source, const LayoutScene& q,
                                            const LayoutTrackedAttachments& tracked,
                                            const std::vector<LayoutDerivedAttachment>& added) {
  std::vector<LayoutDerivedAttachment> out;
  out.reserve(added.size());
  for (const LayoutDerivedAttachment& a : added) {
    checkSemanticBoundary(a);
    const LayoutStackKey& key = a.body.partition().key;
    const LayoutStackOrder* s = source.orders().find(key);
    const LayoutStackOrder* c = q.orders().find(key);
    if (s == nullptr || c == nullptr) fail("attachment stack is absent");
    const std::int64_t i = detail::appearanceBoundaryIndex(s->order, a.boundary);
    std::int64_t lo = i == 0 ? 0 : 1 + c->order.rankOf(s->order[i - 1]);
    std::int64_t hi = i == s->order.length() ? c->order.length() : c->order.rankOf(s->order[i]);
    if (lo < 0 || hi < lo) fail("invalid composed attachment slot");
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      const LayoutDerivedAttachmentRef* there = tracked.find(c->order[mid]);
      if (there == nullptr) fail("untracked body inside attachment slot");
      if (!slotLess(**there, a) && !slotLess(a, **there)) fail("duplicate attachment slot rank");
      if (slotLess(**there, a)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    LayoutDerivedAttachment composedAttachment = a;
    composedAttachment.boundary = lo == 0 ? LayoutOrderBoundary::begin()
                                  : lo == c->order.length()
                                      ? LayoutOrderBoundary::end()
                                      : LayoutOrderBoundary::between(c->order[lo - 1], c->order[lo]);
    out.push_back(std::move(composedAttachment));
  }
  return out;
}

// Removes the derived bodies removed, then adds the attachments, whose boundaries refer to source.
DerivedStep attach(const LayoutScene& source, const DerivedStep& from,
                   const std::vector<LayoutDerivedAttachment>& added, const std::vector<LayoutBodyId>& removed) {
  if (added.empty() && removed.empty()) return from;
  const LayoutScene q = kTimelineLayoutAppearanceComposer.update(from.derived, {}, removed);
  LayoutTrackedAttachments tracked = from.tracked;
  PersistentLayoutSet<LayoutBodyId> ids = from.ids;
  for (const LayoutBodyId& id : removed) {
    if (!tracked.containsKey(id)) fail("untracked attachment removal");
    tracked = tracked.removed(id);
    ids = ids.removed(id);
  }
  std::set<LayoutBodyId> seen;
  for (const LayoutDerivedAttachment& a : added) {
    if (!seen.insert(a.body.id()).second || tracked.containsKey(a.body.id())) {
      fail("attachment identity already present");
    }
  }
  const LayoutScene p = kTimelineLayoutAppearanceComposer.update(q, placed(source, q, tracked, added));
  for (const LayoutDerivedAttachment& a : added) {
    tracked = tracked.updated(a.body.id(), std::make_shared<const LayoutDerivedAttachment>(a));
    ids = ids.updated(a.body.id());
  }
  return {detail::flattenLayoutScenes(from.derived, {q, p}), std::move(tracked), std::move(ids)};
}

// A derived body an advance remakes in place: as given (a replaced attachment's body), or, where
// none is given, its stored body moved by delta (a moved group's).
struct BodyChange {
  const LayoutBodyId* id = nullptr;
  const LayoutBody* body = nullptr;
  std::int64_t delta = 0;
};

// The replaced attachments' bodies and the shifted groups' merged in identity order, which both
// lists keep; a failure where the two name one body or break the order.
std::vector<BodyChange> bodyChanges(const std::vector<LayoutDerivedAttachment>& replaced,
                                    const std::vector<LayoutDerivedShift>& shifted) {
  std::size_t count = replaced.size();
  for (const LayoutDerivedShift& s : shifted) count += s.bodies.size();
  std::vector<BodyChange> out;
  out.reserve(count);
  auto r = replaced.begin();
  const auto given = [&](const LayoutBodyId* bound) {
    for (; r != replaced.end() && (bound == nullptr || r->body.id() < *bound); ++r) {
      out.push_back({&r->body.id(), &r->body, 0});
    }
  };
  for (const LayoutDerivedShift& s : shifted) {
    for (const LayoutBodyId& id : s.bodies) {
      given(&id);
      out.push_back({&id, nullptr, s.delta});
    }
  }
  given(nullptr);
  if (std::ranges::adjacent_find(out, [](const BodyChange& a, const BodyChange& b) { return !(*a.id < *b.id); }) !=
      out.end()) {
    fail("replaced and shifted derived bodies must be distinct and in identity order");
  }
  return out;
}

// A change's body, made where the map stores it; an overflow of a shift is noted, the body kept.
struct RemadeBody {
  bool& overflowed;

  struct Made {
    const LayoutBody* given;
    const LayoutBody& old;
    std::int64_t delta;
    // NOLINTNEXTLINE(google-explicit-constructor): the map makes its value from it.
    [[gnu::always_inline]] operator LayoutBody() const {
      return given != nullptr ? *given : old.copyWith(old.start() + delta, old.end() + delta);
    }
  };

  [[gnu::always_inline]] std::optional<Made> operator()(const BodyChange& c, const LayoutBody& old) const noexcept {
    std::int64_t moved = 0;
    if (c.body == nullptr &&
        (__builtin_add_overflow(old.start(), c.delta, &moved) || __builtin_add_overflow(old.end(), c.delta, &moved))) {
      overflowed = true;
      return std::nullopt;
    }
    if (c.body == nullptr && c.delta == 0) return std::nullopt;
    return Made{c.body, old, c.delta};
  }
};

// The set of the sorted identities of changes, all of them tracked in tracked: where they are all
// but a few of those (a ripple before nearly every caption), the tracked set without the few.
PersistentLayoutSet<LayoutBodyId> replacedSet(const PersistentLayoutSet<LayoutBodyId>& tracked,
                                              const std::vector<BodyChange>& changes) {
  const auto idOf = [](const BodyChange& c) -> const LayoutBodyId& { return *c.id; };
  const auto left = static_cast<std::size_t>(tracked.length()) - changes.size();
  if (left > changes.size() / 8) return PersistentLayoutSet<LayoutBodyId>::of(changes | std::views::transform(idOf));
  PersistentLayoutSet<LayoutBodyId> set = tracked;
  auto next = changes.begin();
  for (const LayoutBodyId& id : tracked) {
    if (next != changes.end() && idOf(*next) == id) {
      ++next;
    } else {
      set = set.removed(id);
    }
  }
  return set;
}

// k's successor with the changed bodies (distinct, in identity order, each tracked among ids)
// in place of the tracked ones' and the orders and stacks of step (which names no bodies): the key
// set stays, so the body map keeps its shape with new values, made in one pass over it, and the
// changed bodies are those, taken as given rather than sorted and looked up again by a delta.
LayoutScene withReplaced(const LayoutScene& k, const PersistentLayoutSet<LayoutBodyId>& ids,
                         const std::vector<BodyChange>& changes, LayoutSceneDelta step) {
  // The given orders carry their changes from k's, as a delta would derive them.
  for (LayoutStackOrder& order : step.upsertOrders) {
    const LayoutStackOrder* old = k.orders().find(order.key);
    if (old == nullptr) continue;
    if (LayoutOrderChangeRef change = order.order.changesSince(old->order)) order.change = change->withoutBase();
  }
  bool overflowed = false;
  std::vector<const PersistentLayoutMap<LayoutBodyId, LayoutBody>::Node*> olds;
  // A new stored map over k's, sharing its nodes; each body made in its node.
  PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies = k.storedBodies().remadeAllSorted(
      changes, [](const BodyChange& c) -> const LayoutBodyId& { return *c.id; }, RemadeBody{overflowed}, olds);
  std::vector<LayoutStackKey> stacks;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A tracked body is always in the derived scene; one that is not breaks the invariant.
    if (olds[i] == nullptr) fail("tracked attachment without a derived body");
    if (overflowed && changes[i].body == nullptr) {
      (void)checked::add_or_throw(olds[i]->value.start(), changes[i].delta, throwTickOverflow);
      (void)checked::add_or_throw(olds[i]->value.end(), changes[i].delta, throwTickOverflow);
    }
    // A body keeps its stack in place; a ripple's bodies fall in a few stacks.
    const LayoutStackKey& key = olds[i]->value.partition().key;
    if (stacks.empty() || stacks.back() != key) {
      if (std::ranges::find(stacks, key) == stacks.end()) stacks.push_back(key);
    }
  }
  return k.deltaWithGivenBodiesInternal(step, std::move(bodies), replacedSet(ids, changes), stacks);
}

// The composed order c0 moved as the source order moved from s0 to s1, adding the derived bodies
// left outside every carried run to displaced.
LayoutOrderSequence translatedOrder(const LayoutOrderSequence& s0, const LayoutOrderSequence& s1,
                                    const LayoutOrderSequence& c0, std::vector<LayoutBodyId>& displaced) {
  std::vector<LayoutOrderSegment> translated;
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  const std::vector<LayoutOrderSegment> recipe = s1.recipeFrom(s0);
  for (std::size_t i = 0; i < recipe.size(); ++i) {
    const LayoutOrderSegment& segment = recipe[i];
    if (!segment.isReuse()) {
      translated.push_back(segment);
      continue;
    }
    const std::int64_t d = *segment.start;
    std::int64_t cs = c0.rankOf(s0[d]);
    std::int64_t ce = 1 + c0.rankOf(s0[d + segment.count - 1]);
    if (cs < 0 || cs >= ce) fail("semantic/composed order mismatch");
    // A run that begins both orders keeps the attachments before it (their boundary is the order's
    // begin) and one that ends both keeps those after it (the end): re-attached, each would land
    // where it already lies.
    if (i == 0 && d == 0) cs = 0;
    if (i + 1 == recipe.size() && d + segment.count == s0.length()) ce = c0.length();
    translated.push_back(LayoutOrderSegment::reuse(cs, ce - cs));
    runs.emplace_back(cs, ce);
  }
  std::ranges::sort(runs);
  std::int64_t gap = 0;
  for (const auto& [start, end] : runs) {
    if (gap < start) {
      for (auto& id : c0.derivedInRange(gap, start)) displaced.push_back(std::move(id));
    }
    gap = std::max(gap, end);
  }
  if (gap < c0.length()) {
    for (auto& id : c0.derivedInRange(gap, c0.length())) displaced.push_back(std::move(id));
  }
  return c0.reconciled(translated);
}

// Whether every identity of the subtree is an element's: its nodes walked directly, without an
// iterator's stack (a ripple's source delta names nearly every body).
template <class Node>
bool allElements(const Node* n) {
  for (; n != nullptr; n = n->right.get()) {
    if (!n->key.isElement() || !allElements(n->left.get())) return false;
  }
  return true;
}

// Moves the derived scene's orders from source o to its direct successor scene, re-attaching the
// derived bodies whose semantic neighbours moved: the chain of scenes that takes from.derived there,
// each a direct successor of the one before, for the caller to flatten with its other steps once.
// Where no body is displaced the one step also takes the replaced attachments' bodies, and
// tookReplaced says so.
std::vector<LayoutScene> rebase(const LayoutScene& o, const LayoutScene& scene, const DerivedStep& from,
                                const std::vector<BodyChange>& replaced, bool& tookReplaced) {
  tookReplaced = false;
  const LayoutScene& k = from.derived;
  if (scene.isIdenticalTo(o)) return {};
  if (!scene.isDirectSuccessorOf(o)) fail("appearance requires an exact semantic scene delta");
  // A run's members are bodies of the base scene, which is semantic: only the bodies named one by
  // one can bring a derived body in, so a ripple's thousands of members are not read here.
  if (!allElements(scene.changedBodies().named().root())) fail("appearance source delta must be semantic");
  std::vector<LayoutBodyId> displaced;
  LayoutSceneDelta step;
  for (const LayoutStackKey& key : scene.changedStacks()) {
    const LayoutStackOrder* s0 = o.orders().find(key);
    const LayoutStackOrder* s1 = scene.orders().find(key);
    const LayoutStackOrder* c0 = k.orders().find(key);
    if (s1 == nullptr) {
      if (c0 != nullptr) {
        for (auto& id : c0->order.derivedInRange(0, c0->order.length())) displaced.push_back(std::move(id));
      }
      step.removedStacks.push_back(key);
      continue;
    }
    if (s0 == nullptr) {
      step.upsertOrders.push_back(LayoutStackOrder{key, s1->order, nullptr});
      continue;
    }
    if (s0->order.isIdenticalTo(s1->order)) continue;
    if (c0 == nullptr) fail("missing composed order");
    step.upsertOrders.push_back(
        LayoutStackOrder{key, translatedOrder(s0->order, s1->order, c0->order, displaced), nullptr});
  }
  // Every order kept (a ripple moves bodies, not ranks): the derived scene stays as it is.
  if (step.upsertOrders.empty() && step.removedStacks.empty() && displaced.empty()) return {};
  // The semantic bodies themselves reach the composed scene when the steps are joined.
  step.removedBodies = displaced;
  tookReplaced = displaced.empty() && !replaced.empty();
  const LayoutScene stepped = tookReplaced ? withReplaced(k, from.ids, replaced, std::move(step)) : k.delta(step);

  // The displaced attachments go back by their own boundaries, each with its body as it is now, and
  // stay tracked as they are: the slot search only reads the bodies left in the stepped orders.
  std::vector<LayoutDerivedAttachment> reattached;
  reattached.reserve(displaced.size());
  for (const LayoutBodyId& id : displaced) {
    const LayoutDerivedAttachmentRef* found = from.tracked.find(id);
    // A derived body of the composed scene is always tracked; one that is not breaks the invariant.
    if (found == nullptr) fail("untracked body inside attachment slot");
    if ((*found)->body.id() != id) fail("attachment rebase must preserve identity");
    const LayoutSceneBodyRef body = k.body(id);
    if (body == nullptr) fail("untracked body inside attachment slot");
    LayoutDerivedAttachment& a = reattached.emplace_back(**found);
    a.body = body.value();
  }
  if (reattached.empty()) return {stepped};
  LayoutScene r = kTimelineLayoutAppearanceComposer.update(stepped, placed(scene, stepped, from.tracked, reattached));
  return {stepped, std::move(r)};
}

// The changes of the derived scene's orders from `from` to `to`.
void takeDerivedOrders(const LayoutScene& from, const LayoutScene& to, LayoutSceneDelta& delta) {
  for (const LayoutStackKey& key : to.changedStacks()) {
    const LayoutStackOrder* now = to.orders().find(key);
    const LayoutStackOrder* then = from.orders().find(key);
    if (now == nullptr) {
      if (then != nullptr) delta.removedStacks.push_back(key);
    } else if (then == nullptr || !then->order.isIdenticalTo(now->order)) {
      delta.upsertOrders.push_back(*now);
    }
  }
}

// joined where the source changed at least as many bodies as there are derived ones (a ripple, a
// deletion near the start): the composed bodies are the source's and the derived scene's, united
// with each one's untouched subtrees shared, and the changed bodies the union of theirs, so the
// moved bodies are paid for once, by the source, not again here.
LayoutScene united(const LayoutScene& composed, const LayoutScene& from, const LayoutScene& to,
                   const LayoutScene& source) {
  const bool derivedMoved = !to.isIdenticalTo(from);
  LayoutSceneDelta delta;
  std::vector<LayoutStackKey> bodyStacks;
  for (const LayoutStackKey& key : source.changedStacks()) bodyStacks.push_back(key);
  // The source's runs stay runs: their members are semantic, so no derived change names them.
  PersistentLayoutSet<LayoutBodyId> changed = source.changedBodies().named();
  LayoutSceneRuns runs = source.sharedChangedRuns();
  if (derivedMoved) {
    takeDerivedOrders(from, to, delta);
    changed = changed.unitedWith(to.changedBodies().named());
    if (const LayoutSceneRuns& more = to.sharedChangedRuns(); more != nullptr) {
      LayoutSceneRunSet both;
      if (runs != nullptr) both = *runs;
      both.runs.insert(both.runs.end(), more->runs.begin(), more->runs.end());
      std::vector<LayoutBodyId> members;
      std::ranges::merge(both.members, more->members, std::back_inserter(members));
      both.members = std::move(members);
      runs = std::make_shared<const LayoutSceneRunSet>(std::move(both));
    }
    for (const LayoutStackKey& key : to.changedStacks()) {
      if (std::ranges::find(bodyStacks, key) == bodyStacks.end()) bodyStacks.push_back(key);
    }
  }
  // Unites the stored maps by their shared nodes.
  return composed.deltaWithGivenBodiesInternal(delta, source.storedBodies().unitedWith(to.storedBodies()),
                                               std::move(changed), bodyStacks, std::move(runs));
}

// The composed scene once the derived scene moved from `from` to `to` (the same scene or one direct
// successor) and, unless source is null, the source to its direct successor source: one delta
// with the changes of both, carrying `to`'s very orders and their changes.
LayoutScene joined(const LayoutScene& composed, const LayoutScene& from, const LayoutScene& to,
                   const LayoutScene* source) {
  const bool derivedMoved = !to.isIdenticalTo(from);
  if (!derivedMoved && source == nullptr) return composed;
  if (source != nullptr && source->changedBodies().length() >= to.bodyCount()) {
    return united(composed, from, to, *source);
  }
  // Derived and semantic identities are disjoint; each list comes in key order, and so does the
  // merge of the two.
  const auto split = [](const LayoutScene& scene, std::vector<LayoutBody>& upserts, std::vector<LayoutBodyId>& gone) {
    // A ripple changes nearly every body: no regrowth of the list.
    upserts.reserve(static_cast<std::size_t>(scene.changedBodies().length()));
    for (const LayoutBodyId& id : scene.changedBodies()) {
      if (const LayoutSceneBodyRef body = scene.body(id)) {
        upserts.push_back(*LayoutSceneBodyRead(body));
      } else {
        gone.push_back(id);
      }
    }
  };
  std::vector<LayoutBody> derivedUpserts;
  std::vector<LayoutBody> sourceUpserts;
  LayoutSceneDelta delta;
  if (derivedMoved) split(to, derivedUpserts, delta.removedBodies);
  if (source != nullptr) split(*source, sourceUpserts, delta.removedBodies);
  delta.upsertBodies.reserve(derivedUpserts.size() + sourceUpserts.size());
  std::merge(std::make_move_iterator(derivedUpserts.begin()), std::make_move_iterator(derivedUpserts.end()),
             std::make_move_iterator(sourceUpserts.begin()), std::make_move_iterator(sourceUpserts.end()),
             std::back_inserter(delta.upsertBodies),
             [](const LayoutBody& a, const LayoutBody& b) { return a.id() < b.id(); });
  if (derivedMoved) takeDerivedOrders(from, to, delta);
  return composed.deltaWithOrderChangesInternal(delta);
}

// An advance's attachments split: those replacing a tracked one in place (in identity order), and
// the rest to remove and add.
struct InPlace {
  std::vector<LayoutDerivedAttachment> added;
  std::vector<LayoutBodyId> removed;
  std::vector<LayoutDerivedAttachment> replaced;
};

// The positions 0..n-1 sorted by the identity idAt gives each.
template <class IdAt>
std::vector<std::size_t> sortedBy(std::size_t n, const IdAt& idAt) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // The components hand their groups over in owner order, each in identity order: no sort.
  const auto less = [&](std::size_t x, std::size_t y) { return idAt(x) < idAt(y); };
  if (!std::ranges::is_sorted(order, less)) std::ranges::sort(order, less);
  return order;
}

// The attachments that arrive for a derived body leaving in the same step with the same stack,
// boundary, rank and ordinal (a ripple or a deletion before a caption moves its cues with it):
// removed and added again, each would land where it lies once the source's order moves (a slot
// holds its bodies sorted by rank and ordinal, and the rebase either carries the slot along whole
// or re-attaches the body by that same boundary), so only its body changes. Lists that repeat an
// identity are left whole for the steps to refuse.
InPlace inPlace(const LayoutTrackedAttachments& tracked, const std::vector<LayoutDerivedAttachment>& added,
                const std::vector<LayoutBodyId>& removed) {
  if (added.empty() || removed.empty()) return InPlace{added, removed, {}};
  // A ripple replaces nearly every derived body: both lists sorted by identity and walked side by
  // side, not a tree node or a search an identity. Where both name the same identities in the
  // same order (each group resolved again with its bodies moved) one sort serves both.
  const auto addedId = [&](std::size_t i) -> const LayoutBodyId& { return added[i].body.id(); };
  const auto removedId = [&](std::size_t i) -> const LayoutBodyId& { return removed[i]; };
  const bool paired = added.size() == removed.size() &&
                      std::ranges::equal(added, removed, {}, [](const auto& a) -> const auto& { return a.body.id(); });
  const std::vector<std::size_t> arriving = sortedBy(added.size(), addedId);
  const std::vector<std::size_t> leaving = paired ? arriving : sortedBy(removed.size(), removedId);
  const auto repeats = [](const std::vector<std::size_t>& order, const auto& idAt) {
    return std::ranges::adjacent_find(order, [&](std::size_t x, std::size_t y) { return idAt(x) == idAt(y); }) !=
           order.end();
  };
  if (repeats(arriving, addedId) || (!paired && repeats(leaving, removedId))) return InPlace{added, removed, {}};
  std::vector<bool> keptAdded(added.size());
  // Paired lists keep the same positions on both sides.
  std::vector<bool> keptRemoved(paired ? 0 : removed.size());
  InPlace out;
  // A ripple replaces nearly all of them: no regrowth of the list.
  out.replaced.reserve(std::min(added.size(), removed.size()));
  // The identities come in order: where they are many, one walk of the tracked map finds them all.
  const bool walk = 4 * arriving.size() >= static_cast<std::size_t>(tracked.length());
  auto cursor = tracked.begin();
  const auto trackedAt = [&](const LayoutBodyId& id) -> const LayoutDerivedAttachmentRef* {
    if (!walk) return tracked.find(id);
    while (cursor != std::default_sentinel && cursor->key < id) ++cursor;
    return cursor != std::default_sentinel && cursor->key == id ? &cursor->value : nullptr;
  };
  // The attachment at a arrives for the removed body at r, both of its identity.
  const auto meet = [&](std::size_t a, std::size_t r) {
    const LayoutDerivedAttachment& x = added[a];
    const LayoutDerivedAttachmentRef* there = trackedAt(x.body.id());
    if (there != nullptr && (*there)->boundary == x.boundary && (*there)->rank == x.rank &&
        (*there)->ordinal == x.ordinal && (*there)->member == x.member &&
        (*there)->body.partition() == x.body.partition()) {
      keptAdded[a] = true;
      if (!paired) keptRemoved[r] = true;
      out.replaced.push_back(x);
    }
  };
  if (paired) {
    for (const std::size_t a : arriving) meet(a, a);
  } else {
    for (std::size_t a = 0, r = 0; a < arriving.size() && r < leaving.size();) {
      const LayoutBodyId& id = addedId(arriving[a]);
      if (id < removedId(leaving[r])) {
        ++a;
      } else if (removedId(leaving[r]) < id) {
        ++r;
      } else {
        meet(arriving[a++], leaving[r++]);
      }
    }
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (!keptAdded[i]) out.added.push_back(added[i]);
  }
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (!(paired ? keptAdded[i] : keptRemoved[i])) out.removed.push_back(removed[i]);
  }
  return out;
}

// The derived scene with the replaced attachments' bodies (distinct, in identity order) in place of
// the tracked ones' (unless an earlier step of the call took them already) and the orders
// untouched: the key set stays, so the body map is the old one's shape with new values and the
// changed bodies are the replaced ones, taken as given rather than found again by a delta. Each
// keeps the slot and member of the tracked one of its identity, so the tracked attachments stay
// as they are: a ripple's moved cues are paid for in the derived scene alone.
DerivedStep replacedInPlace(const DerivedStep& from, const std::vector<BodyChange>& replaced, bool bodiesTaken) {
  if (replaced.empty() || bodiesTaken) return {from.derived, from.tracked, from.ids};
  return {withReplaced(from.derived, from.ids, replaced, {}), from.tracked, from.ids};
}

}  // namespace

LayoutAppearanceProjection TimelineLayoutAppearanceComposer::project(
    const std::vector<LayoutDerivedAttachment>& attachments, const LayoutScene& scene) const {
  for (const LayoutBodyId& id : scene.bodyIds()) {
    if (!id.isElement()) fail("appearance source must be semantic");
  }
  for (const auto& a : attachments) checkSemanticBoundary(a);
  LayoutScene composed = update(scene, attachments);
  LayoutTrackedAttachments tracked;
  std::vector<LayoutBody> bodies;
  std::vector<LayoutBodyId> ids;
  for (const auto& a : attachments) {
    tracked = tracked.updated(a.body.id(), std::make_shared<const LayoutDerivedAttachment>(a));
    bodies.push_back(a.body);
    ids.push_back(a.body.id());
  }
  std::vector<LayoutStackOrder> orders;
  composed.orders().forEach([&](const LayoutStackKey&, const LayoutStackOrder& order) { orders.push_back(order); });
  LayoutScene derived(bodies, orders);
  return LayoutAppearanceProjection::make(scene, std::move(composed), std::move(derived), std::move(tracked),
                                          PersistentLayoutSet<LayoutBodyId>::of(ids));
}

LayoutAppearanceProjection LayoutAppearanceProjection::make(LayoutScene source, LayoutScene composed,
                                                            LayoutScene derived, LayoutTrackedAttachments tracked,
                                                            PersistentLayoutSet<LayoutBodyId> ids) {
  return LayoutAppearanceProjection(std::make_shared<const Data>(
      Data{std::move(source), std::move(composed), std::move(derived), std::move(tracked), std::move(ids)}));
}

std::optional<LayoutDerivedAttachment> LayoutAppearanceProjection::attachment(const LayoutBodyId& id) const {
  const LayoutDerivedAttachmentRef* tracked = data_->tracked.find(id);
  const LayoutSceneBodyRef body = data_->derived.body(id);
  if (tracked == nullptr || body == nullptr) return std::nullopt;
  LayoutDerivedAttachment a = **tracked;
  a.body = body.value();
  return a;
}

LayoutAppearanceProjection LayoutAppearanceProjection::updateAttachments(
    const std::vector<LayoutDerivedAttachment>& added, const std::vector<LayoutBodyId>& removed) const {
  if (added.empty() && removed.empty()) return *this;
  const DerivedStep step = attach(source(), {data_->derived, data_->tracked, data_->ids}, added, removed);
  return make(source(), joined(composed(), data_->derived, step.derived, nullptr), step.derived, step.tracked,
              step.ids);
}

LayoutAppearanceProjection LayoutAppearanceProjection::advance(const LayoutScene& scene,
                                                               const std::vector<LayoutDerivedAttachment>& added,
                                                               const std::vector<LayoutBodyId>& removed) const {
  return advanceReplacingInternal(scene, added, removed, {});
}

LayoutAppearanceProjection LayoutAppearanceProjection::advanceReplacingInternal(
    const LayoutScene& scene, const std::vector<LayoutDerivedAttachment>& added,
    const std::vector<LayoutBodyId>& removed, std::vector<LayoutDerivedAttachment> replaced,
    const std::vector<LayoutDerivedShift>& shifted) const {
  const bool rebased = !scene.isIdenticalTo(source());
  if (!rebased && added.empty() && removed.empty() && replaced.empty() && shifted.empty()) return *this;
  InPlace kept = inPlace(data_->tracked, added, removed);
  // Both in identity order, and disjoint: the caller's replaced are named by neither list.
  if (kept.replaced.empty()) {
    kept.replaced = std::move(replaced);
  } else if (!replaced.empty()) {
    std::vector<LayoutDerivedAttachment> both;
    both.reserve(kept.replaced.size() + replaced.size());
    const auto idOf = [](const LayoutDerivedAttachment& a) -> const LayoutBodyId& { return a.body.id(); };
    std::ranges::merge(std::make_move_iterator(kept.replaced.begin()), std::make_move_iterator(kept.replaced.end()),
                       std::make_move_iterator(replaced.begin()), std::make_move_iterator(replaced.end()),
                       std::back_inserter(both), {}, idOf, idOf);
    kept.replaced = std::move(both);
  }
  // Most edits replace and shift nothing.
  const std::vector<BodyChange> changes =
      kept.replaced.empty() && shifted.empty() ? std::vector<BodyChange>() : bodyChanges(kept.replaced, shifted);
  const DerivedStep s1 = attach(source(), {data_->derived, data_->tracked, data_->ids}, {}, kept.removed);
  // The rebase leaves the tracked attachments as they are.
  bool tookReplaced = false;
  std::vector<LayoutScene> chain = rebase(source(), scene, s1, changes, tookReplaced);
  chain.insert(chain.begin(), s1.derived);
  // The additions' slot search reads only ranks and ordinals, which the replaced bodies keep.
  const DerivedStep s3 = attach(scene, {chain.back(), s1.tracked, s1.ids}, kept.added, {});
  const DerivedStep s4 = replacedInPlace(s3, changes, tookReplaced);
  chain.push_back(s3.derived);
  chain.push_back(s4.derived);
  LayoutScene derived = detail::flattenLayoutScenes(data_->derived, chain);
  LayoutScene composed = joined(data_->composed, data_->derived, derived, rebased ? &scene : nullptr);
  return make(scene, std::move(composed), std::move(derived), s4.tracked, s4.ids);
}

}  // namespace velmor::timeline::layout
