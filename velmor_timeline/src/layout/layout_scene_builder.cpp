#include <velmor_timeline/layout/layout_scene_builder.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <unordered_set>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

const LayoutDomainId& editorDomain() {
  static const LayoutDomainId domain{"editor"};
  return domain;
}

std::array<LayoutStackKey, 2> definitionStacks(StorylineHandle definition) {
  return {LayoutStackKey{definition, ConnectionSide::above}, LayoutStackKey{definition, ConnectionSide::below}};
}

bool isLive(const TimelineQuery& q, ElementHandle h) { return q.ownerOf(h).has_value(); }

// The target's definition-local interval in the stack's storyline.
std::pair<std::int64_t, std::int64_t> interval(const TimelineQuery& q, ElementHandle target, const LayoutStackKey& k) {
  const LocalContext context = q.localContext(target);
  if (context.storyline != k.storyline) {
    throw LayoutStructuralError("connection belongs to another definition-local scene");
  }
  const std::int64_t end =
      checked::add_or_throw(context.start, q.element(target).duration(), LayoutOverflow{"definition-local body end"});
  return {context.start, end};
}

LayoutBody project(const TimelineQuery& q, const ConnectionRecord& c, const LayoutStackKey& k,
                   const LayoutAppearanceFunction& appearance) {
  const auto [start, end] = interval(q, c.target(), k);
  const LayoutBodyAppearance a = appearance(q, c, k);
  return LayoutBody(LayoutBodyId::element(c.target()), start, end, a.height, LayoutPartition{k, editorDomain()},
                    a.placementClass);
}

std::optional<LayoutBody> projectConnection(const LayoutAppearanceFunction& appearance, const TimelineQuery& q,
                                            const LayoutStackKey& k, ElementHandle target) {
  const std::optional<ConnectionRecord> c = q.connectionForTarget(target);
  if (!c || !isLive(q, target)) return std::nullopt;
  return project(q, *c, k, appearance);
}

// Stack keys with values in first-insertion order (a scene has two stacks, so a list is enough).
template <class V>
class StackList {
 public:
  V* find(const LayoutStackKey& k) {
    for (auto& [key, value] : items_) {
      if (key == k) return &value;
    }
    return nullptr;
  }
  V& at(const LayoutStackKey& k) {
    if (V* v = find(k)) return *v;
    return items_.emplace_back(k, V{}).second;
  }
  void put(const LayoutStackKey& k, V value) { at(k) = std::move(value); }
  [[nodiscard]] const std::vector<std::pair<LayoutStackKey, V>>& items() const noexcept { return items_; }

 private:
  std::vector<std::pair<LayoutStackKey, V>> items_;
};

// The changed elements that can move connected clips of the definition: live there before or after,
// and not plainly unchanged in place (for a container, also in its source window and selection).
bool canMoveConnections(ElementHandle h, const TimelineQuery& q0, const TimelineQuery& q1, StorylineHandle definition) {
  const bool live0 = isLive(q0, h);
  const bool live1 = isLive(q1, h);
  const bool in0 = live0 && q0.localContext(h).storyline == definition;
  const bool in1 = live1 && q1.localContext(h).storyline == definition;
  if (!in0 && !in1) return false;
  if (!live0 || !live1 || q0.localContext(h) != q1.localContext(h)) return true;
  const ElementRecord& a = q0.element(h);
  const ElementRecord& b = q1.element(h);
  if (a.containerStoryline() != b.containerStoryline()) return true;
  if (!a.containerStoryline()) return false;
  return a.sourceStart() != b.sourceStart() || a.sourceDuration() != b.sourceDuration() ||
         a.duration() != b.duration() || a.retime().get() != b.retime().get() || a.selectedChild() != b.selectedChild();
}

std::vector<LayoutOrderSegment> layoutSegments(const std::vector<RopeOrderSegment>& kernel) {
  std::vector<LayoutOrderSegment> segments;
  for (const RopeOrderSegment& s : kernel) {
    if (s.sourceStart) {
      if (s.length > 0) segments.push_back(LayoutOrderSegment::reuse(*s.sourceStart, s.length));
      continue;
    }
    if (s.values.empty()) continue;
    std::vector<LayoutBodyId> ids;
    ids.reserve(s.values.size());
    for (const ElementHandle h : s.values) ids.push_back(LayoutBodyId::element(h));
    segments.push_back(LayoutOrderSegment::explicitBodies(std::move(ids)));
  }
  return segments;
}

thread_local LayoutProjectionUpdateMode updateMode = LayoutProjectionUpdateMode::automatic;

// Walking a target costs about twice what projecting one connection afresh does (two order
// locations, a catalog match and two rank lookups more); the fresh pass also compares every body.
// Past two thirds of the bodies, every connection is projected afresh.
bool refreshFavoured(std::int64_t targets, std::int64_t bodies) {
  if (updateMode != LayoutProjectionUpdateMode::automatic) return updateMode == LayoutProjectionUpdateMode::fresh;
  return targets * 3 >= bodies * 2;
}
// The fewest targets at which automatic projects afresh: collecting more only to drop them is waste.
std::size_t refreshLimit(std::int64_t bodies) {
  if (updateMode != LayoutProjectionUpdateMode::automatic) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>((bodies * 2 + 2) / 3);
}

// The bodies of every connection of the definition's stacks projected afresh, as the changes from
// scene: the bodies that differ, and those that left the orders the kernel changed. Empty when a
// stack's raw or projected order no longer reads as it did (or as the reconciled order reads), which
// only the target walk reconciles.
struct FreshBodies {
  std::vector<LayoutBody> upserts;
  std::vector<LayoutBodyId> removed;
};

std::optional<FreshBodies> freshUpserts(const TimelineQuery& q, StorylineHandle definition,
                                        const LayoutAppearanceFunction& appearance, const LayoutScene& scene,
                                        const TimelineLayoutSceneProjection::Orders& orders,
                                        const std::vector<std::pair<LayoutStackKey, LayoutOrderSequence>>& pending) {
  FreshBodies out;
  // The bodies a reconciled order no longer holds, unless another stack takes them in.
  std::unordered_set<LayoutBodyId> leaving;
  for (const auto& [k, order] : pending) {
    if (!order.change()) return std::nullopt;
    order.change()->removed.forEach([&](const LayoutBodyId& id) { leaving.insert(id); });
  }
  for (const LayoutStackKey& k : definitionStacks(definition)) {
    const LayoutStackOrder* stack = scene.orders().find(k);
    const detail::ProjectionOrder* order = orders.find(k);
    if (stack == nullptr || order == nullptr) return std::nullopt;
    const LayoutOrderSequence* reconciled = &stack->order;
    for (const auto& [key, sequence] : pending) {
      if (key == k) reconciled = &sequence;
    }
    auto raw = order->rawOrder.begin();
    auto projected = reconciled->begin();
    for (const ConnectionRecord& c : q.connectionsInSemanticOrder(k.storyline, k.side)) {
      const LayoutBodyId id = LayoutBodyId::element(c.target());
      if (raw == std::default_sentinel || *raw != id) return std::nullopt;
      ++raw;
      if (!isLive(q, c.target())) continue;
      if (projected == std::default_sentinel || *projected != id) return std::nullopt;
      ++projected;
      if (!leaving.empty()) leaving.erase(id);
      LayoutBody body = project(q, c, k, appearance);
      const LayoutSceneBodyRef old = scene.body(id);
      if (old == nullptr || !old.readsAs(body)) out.upserts.push_back(std::move(body));
    }
    if (raw != std::default_sentinel || projected != std::default_sentinel) return std::nullopt;
  }
  for (const LayoutBodyId& id : leaving) {
    if (scene.containsBody(id)) out.removed.push_back(id);
  }
  std::ranges::sort(out.removed);
  return out;
}

// One projection update: the two versions and what the steps build up between them.
struct ProjectionUpdate {
  const TimelineLayoutUpdate& update;
  const TimelineVersionRef& previous;
  const TimelineQuery& q0;
  const TimelineQuery& q1;
  StorylineHandle definition;
  const LayoutScene& scene;
  const LayoutProjectionCatalog& catalog;
  const LayoutAppearanceFunction& appearance;
  TimelineLayoutSceneProjection::Orders orders;
  std::vector<ElementHandle> changedElements = {};
  // Targets whose bodies may have changed.
  OrderedHandles targets = {};
  // Targets carried by an anchor that only moved along the definition, with the time it moved:
  // unless also a target above, each keeps its body shifted by that time.
  std::vector<ShiftedConnectionTarget> shifted = {};
  // Stack orders that changed.
  StackList<LayoutOrderSequence> pending = {};
  // The target walk stopped at the refresh limit: targets holds only what it found first.
  bool saturated = false;

  [[nodiscard]] auto inCatalog() const {
    return [this](StorylineHandle s) { return catalog.hasUnqualified(s); };
  }
};

// With a limit, stops (saturated) once the targets reach it.
void collectTargets(ProjectionUpdate& u, const TimelineLayoutMediaIndex& media,
                    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  const StorylineHandle definition = u.definition;
  const auto inCatalog = u.inCatalog();
  u.targets.add(
      u.update.connectionProjectionTargets([&](StorylineHandle s) { return s == definition && inCatalog(s); }));
  // An anchor that only moved along the definition shifts its connected clips' bodies (automatic
  // mode; the walk re-projects them).
  const bool shifts = updateMode == LayoutProjectionUpdateMode::automatic;
  const std::vector<ElementHandle> serial = u.update.serialConnectionProjectionTargets(
      [&](StorylineHandle s) { return s == definition; },
      [&](StorylineHandle s, StorylineHandle t) { return s == definition && t == definition; }, limit,
      shifts ? &u.shifted : nullptr);
  u.targets.add(serial);
  // The walk may have stopped short; at its limit the fresh pass is favoured anyway.
  if (serial.size() >= limit) {
    u.saturated = true;
    return;
  }
  u.changedElements = u.update.changedElements().toVector();
  const std::vector<StorylineHandle> changedStorylines = u.update.changedStorylines().toVector();
  u.targets.add(u.changedElements);
  u.targets.add(media.changedElements());
  for (const TimelineQuery* q : {&u.q0, &u.q1}) {
    u.targets.add(q->containerDependents(u.changedElements, changedStorylines));
  }
}

// The stacks the moved bodies lie in, with how many moved and whether all by one shift.
struct StackShift {
  LayoutStackKey stack;
  std::int64_t shift = 0;
  std::size_t count = 0;
  bool uniform = true;
};
// The bodies of the shifted targets that are no target: the scene's body map with each one's
// previous body moved by its anchor's shift, made in one walk of the map (a ripple shifts nearly all
// of them), and the moved bodies in body order with their nodes in the scene's map, their shifts
// and stacks. A shifted target without a previous body becomes a target.
struct SettledShifts {
  using BodyMap = PersistentLayoutMap<LayoutBodyId, LayoutBody>;
  // A moved body: its node in the scene's map (which holds its identity), its shift and its stack's
  // place in stacks.
  struct Moved {
    const BodyMap::Node* node;
    std::int64_t shift;
    std::size_t stack;
    [[nodiscard]] const LayoutBodyId& id() const noexcept { return node->key; }
  };
  BodyMap bodies;
  std::vector<Moved> moved;
  std::vector<StackShift> stacks;
};
// The shifted targets that are no target, by identity, each with its shift.
using KeyedShifts = std::vector<std::pair<LayoutBodyId, std::int64_t>>;

// The bodies a shift walk met, noted as the map's walk passes their nodes in identity order: each
// moved body with its stack, and the first that overflows.
struct MovedNotes {
  using Node = SettledShifts::BodyMap::Node;
  static constexpr std::size_t kUnmet = std::numeric_limits<std::size_t>::max();
  StorylineHandle definition;
  SettledShifts& settled;
  // Each side of the definition's place in settled.stacks and its entry there, once met.
  std::array<std::size_t, 2> sides{kUnmet, kUnmet};
  std::array<StackShift*, 2> sideShifts{nullptr, nullptr};
  // A body of another stack than the definition's: its stacks are counted after the walk.
  bool foreign = false;
  const Node* overflowed = nullptr;
  std::int64_t overflowShift = 0;

  // settled.moved holds room for every entry and settled.stacks for both sides, so noting one
  // cannot throw, and an entry of settled.stacks stays where it is through the walk.
  [[gnu::always_inline]] void note(const Node& old, std::int64_t d) noexcept {
    const LayoutStackKey& key = old.value.partition().key;
    std::size_t stack = kUnmet;
    if (key.storyline == definition) {
      const std::size_t side = key.side == ConnectionSide::above ? 0 : 1;
      StackShift* s = sideShifts[side];
      if (s == nullptr) [[unlikely]] {
        sides[side] = settled.stacks.size();
        s = sideShifts[side] = &settled.stacks.emplace_back(StackShift{key, d, 0, true});
      }
      stack = sides[side];
      ++s->count;
      s->uniform &= s->shift == d;
    } else {
      foreign = true;
    }
    settled.moved.push_back({&old, d, stack});
  }
};

// A shifted target's body moved by its shift, noted as met: none where the shift is zero or
// overflows (noted, to be raised after the walk). Inlined into the map's walk, which cannot be
// flattened.
struct ShiftedBody {
  MovedNotes& notes;

  // The shifted body, made where it is stored: the map's node takes it without a copy between.
  struct Made {
    const LayoutBody& old;
    std::int64_t start;
    std::int64_t end;
    // NOLINTNEXTLINE(google-explicit-constructor): the map makes its value from it.
    [[gnu::always_inline]] operator LayoutBody() const { return old.copyWith(start, end); }
  };

  [[gnu::always_inline]] std::optional<Made> operator()(const std::pair<LayoutBodyId, std::int64_t>& k,
                                                        const SettledShifts::BodyMap::Node& node) const noexcept {
    return moved(k.second, node);
  }
  [[gnu::always_inline]] std::optional<Made> operator()(const ShiftedConnectionTarget& s,
                                                        const SettledShifts::BodyMap::Node& node) const noexcept {
    return moved(s.shift, node);
  }
  [[gnu::always_inline]] std::optional<Made> moved(std::int64_t d,
                                                   const SettledShifts::BodyMap::Node& node) const noexcept {
    const LayoutBody& old = node.value;
    notes.note(node, d);
    std::int64_t start = 0;
    std::int64_t end = 0;
    if (__builtin_add_overflow(old.start(), d, &start) || __builtin_add_overflow(old.end(), d, &end)) {
      if (notes.overflowed == nullptr) {
        notes.overflowed = &node;
        notes.overflowShift = d;
      }
      return std::nullopt;
    }
    if (d == 0) return std::nullopt;
    return Made{old, start, end};
  }
};

// A shifted target's body identity, compared with a stored one's without being made: a ripple's
// walk meets one a body.
struct ElementKey {
  ElementHandle source;

  [[gnu::always_inline]] friend std::strong_ordering operator<=>(const ElementKey& a, const LayoutBodyId& b) noexcept {
    const ElementHandle s = b.source();
    if (a.source.slot() != s.slot()) return a.source.slot() <=> s.slot();
    if (const auto c = (a.source.generation() & 0xffff) <=> (s.generation() & 0xffff); c != 0) return c;
    // An element's identity has ordinal and variant 0; another kind is ordered by its text.
    if (!b.isElement()) return LayoutBodyId::element(a.source) <=> b;
    if (const auto c = std::int64_t{0} <=> b.ordinal(); c != 0) return c;
    if (const auto c = std::int64_t{0} <=> b.variant(); c != 0) return c;
    return a.source.generation() <=> s.generation();
  }
  [[gnu::always_inline]] friend bool operator==(const ElementKey& a, const LayoutBodyId& b) noexcept {
    return (a <=> b) == 0;
  }
};
LayoutBodyId bodyIdOf(const ElementKey& key) { return LayoutBodyId::element(key.source); }
const LayoutBodyId& bodyIdOf(const LayoutBodyId& id) { return id; }
constexpr auto elementKeyOf = [](const ShiftedConnectionTarget& s) noexcept { return ElementKey{s.target}; };

// Whether the shifted targets strictly ascend by body identity and none is among the targets
// (sorted): then the walk reads them as they are (a ripple), with no list of identities made.
bool walkedAsShifted(const ProjectionUpdate& u, const std::vector<LayoutBodyId>& targets) {
  const auto less = [](ElementHandle a, ElementHandle b) {
    if (a.slot() != b.slot()) return a.slot() < b.slot();
    if ((a.generation() & 0xffff) != (b.generation() & 0xffff))
      return (a.generation() & 0xffff) < (b.generation() & 0xffff);
    return a.generation() < b.generation();
  };
  // Slots mostly rise from one to the next: the last one is held, and only an equal or lower slot
  // compares the whole handles.
  std::int32_t slot = u.shifted.empty() ? 0 : u.shifted.front().target.slot();
  for (std::size_t i = 1; i < u.shifted.size(); ++i) {
    const std::int32_t next = u.shifted[i].target.slot();
    if (next <= slot && !less(u.shifted[i - 1].target, u.shifted[i].target)) return false;
    slot = next;
  }
  // The targets are few: each is looked for among the shifted.
  for (const LayoutBodyId& target : targets) {
    const auto at = std::lower_bound(
        u.shifted.begin(), u.shifted.end(), target,
        [](const ShiftedConnectionTarget& a, const LayoutBodyId& b) { return (ElementKey{a.target} <=> b) < 0; });
    if (at != u.shifted.end() && elementKeyOf(*at) == target) return false;
  }
  return true;
}

// The shifted targets in identity order less the targets (sorted), each once.
KeyedShifts keyedShifts(const ProjectionUpdate& u, const std::vector<LayoutBodyId>& targets) {
  KeyedShifts keyed;
  keyed.reserve(u.shifted.size());
  // Mostly met in identity order already: strictly increasing is both sorted and distinct, and the
  // targets are left out on the way.
  auto target = targets.begin();
  const LayoutBodyId* last = nullptr;
  bool increasing = true;
  for (const ShiftedConnectionTarget& s : u.shifted) {
    const LayoutBodyId id = LayoutBodyId::element(s.target);
    if (last != nullptr && !(*last < id)) {
      increasing = false;
      break;
    }
    while (target != targets.end() && *target < id) ++target;
    const bool isTarget = target != targets.end() && *target == id;
    if (!isTarget) keyed.emplace_back(id, s.shift);
    last = isTarget ? &*target : &keyed.back().first;
  }
  if (increasing) return keyed;
  keyed.clear();
  for (const ShiftedConnectionTarget& s : u.shifted) keyed.emplace_back(LayoutBodyId::element(s.target), s.shift);
  std::ranges::sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
  target = targets.begin();
  std::erase_if(keyed, [&](const auto& k) {
    while (target != targets.end() && *target < k.first) ++target;
    return target != targets.end() && *target == k.first;
  });
  if (std::ranges::adjacent_find(keyed, [](const auto& a, const auto& b) { return a.first == b.first; }) !=
      keyed.end()) {
    throw LayoutStructuralError("scene delta inputs must contain distinct identities");
  }
  return keyed;
}

// Adds the shifted targets without a previous body to the targets, in the order they were shifted.
void addAbsentTargets(ProjectionUpdate& u, std::vector<LayoutBodyId> absent) {
  if (absent.empty()) return;
  std::ranges::sort(absent);
  for (const ShiftedConnectionTarget& s : u.shifted) {
    if (std::ranges::binary_search(absent, LayoutBodyId::element(s.target))) u.targets.add(s.target);
  }
}

// The stacks of the moved bodies counted afresh, for moved bodies outside the definition's stacks.
void countStacks(SettledShifts& settled) {
  settled.stacks.clear();
  for (SettledShifts::Moved& m : settled.moved) {
    const LayoutStackKey& key = m.node->value.partition().key;
    const auto it = std::ranges::find(settled.stacks, key, &StackShift::stack);
    m.stack = static_cast<std::size_t>(it - settled.stacks.begin());
    if (it == settled.stacks.end()) settled.stacks.push_back(StackShift{key, m.shift, 0, true});
    StackShift& s = settled.stacks[m.stack];
    ++s.count;
    s.uniform = s.uniform && s.shift == m.shift;
  }
}

// The shifted targets without a previous body: those of the entries the walk did not meet (both
// lists in identity order).
template <class Entries, class KeyOf>
std::vector<LayoutBodyId> absentOf(const Entries& entries, KeyOf key, const std::vector<SettledShifts::Moved>& moved) {
  std::vector<LayoutBodyId> absent;
  if (moved.size() == entries.size()) return absent;
  auto m = moved.begin();
  for (const auto& e : entries) {
    if (m != moved.end() && key(e) == m->id()) {
      ++m;
    } else {
      absent.push_back(bodyIdOf(key(e)));
    }
  }
  return absent;
}

// Flattened: a ripple shifts nearly every body through it. The map's walk notes each moved body as
// it passes its node, so the bodies are not walked again.
[[gnu::flatten]] SettledShifts settleShifts(ProjectionUpdate& u) {
  if (u.shifted.empty()) return {};
  std::vector<LayoutBodyId> targets;
  targets.reserve(u.targets.items().size());
  for (const ElementHandle t : u.targets.items()) targets.push_back(LayoutBodyId::element(t));
  std::ranges::sort(targets);
  SettledShifts settled;
  settled.stacks.reserve(2);
  MovedNotes notes{u.definition, settled};
  const bool direct = walkedAsShifted(u, targets);
  const KeyedShifts keyed = direct ? KeyedShifts{} : keyedShifts(u, targets);
  const auto keyOf = [](const auto& k) -> const LayoutBodyId& { return k.first; };
  settled.moved.reserve(direct ? u.shifted.size() : keyed.size());
  // Remakes the stored map, node by node: its values are stored bodies.
  const SettledShifts::BodyMap& stored = u.scene.storedBodies();
  settled.bodies = direct ? stored.remadeAllSortedFromNodes(u.shifted, elementKeyOf, ShiftedBody{notes})
                          : stored.remadeAllSortedFromNodes(keyed, keyOf, ShiftedBody{notes});
  // An overflow is raised after the walk, at the first body that overflows.
  if (notes.overflowed != nullptr) {
    (void)checked::add_or_throw(notes.overflowed->value.start(), notes.overflowShift,
                                LayoutOverflow{"shifted body start"});
    (void)checked::add_or_throw(notes.overflowed->value.end(), notes.overflowShift, LayoutOverflow{"shifted body end"});
  }
  if (notes.foreign) countStacks(settled);
  addAbsentTargets(u,
                   direct ? absentOf(u.shifted, elementKeyOf, settled.moved) : absentOf(keyed, keyOf, settled.moved));
  return settled;
}

// The kernel's raw order segments restated over the bodies that are projected.
std::vector<LayoutOrderSegment> projectedSegmentsOf(const TimelineQuery& q1, const LayoutOrderMask& mask,
                                                    const std::vector<LayoutOrderSegment>& segments) {
  std::vector<LayoutOrderSegment> projectedSegments;
  for (const LayoutOrderSegment& s : segments) {
    if (s.isReuse()) {
      const std::int64_t from = mask.prefix(*s.start);
      const std::int64_t count = mask.prefix(*s.start + s.count) - from;
      if (count > 0) projectedSegments.push_back(LayoutOrderSegment::reuse(from, count));
      continue;
    }
    std::vector<LayoutBodyId> live;
    for (const LayoutBodyId& id : s.bodies) {
      if (isLive(q1, id.source())) live.push_back(id);
    }
    if (!live.empty()) projectedSegments.push_back(LayoutOrderSegment::explicitBodies(std::move(live)));
  }
  return projectedSegments;
}

// Brings one stack's raw and projected order up to the kernel's changed segments.
void reconcileStackOrder(ProjectionUpdate& u, const LayoutStackKey& k,
                         const std::vector<LayoutOrderSegment>& segments) {
  const LayoutStackOrder* stack = u.scene.orders().find(k);
  const detail::ProjectionOrder* old = u.orders.find(k);
  if (stack == nullptr || old == nullptr) return;
  const TimelineQuery& q1 = u.q1;
  const LayoutOrderSequence& o = stack->order;
  const LayoutOrderSequence raw = old->rawOrder.reconciled(segments);
  const LayoutOrderMask mask = old->mask.reconciled(segments, [&](const LayoutOrderSegment& s, std::int64_t i) {
    return isLive(q1, s.bodies[static_cast<std::size_t>(i)].source());
  });
  const std::vector<LayoutOrderSegment> projectedSegments = projectedSegmentsOf(q1, old->mask, segments);
  // Where every connection is projected the two orders are one sequence (a fresh projection makes
  // them so), and stay one while the same segments apply to both: it is reconciled once.
  const bool sharesRaw = o.identity() == old->rawOrder.identity() && projectedSegments == segments;
  LayoutOrderSequence updated = o;
  if (sharesRaw) {
    if (raw.identity() != o.identity()) updated = raw;
  } else if (!projectedSegments.empty() || !o.isEmpty()) {
    updated = o.reconciled(projectedSegments);
  }
  u.orders = u.orders.updated(k, detail::ProjectionOrder{stripLayoutOrderHistoryInternal(raw), mask});
  if (updated.isIdenticalTo(o)) return;
  if (const LayoutOrderChangeRef& change = updated.change()) {
    for (const LayoutBodyId& id : change->inserted) u.targets.add(id.source());
    for (const LayoutBodyId& id : change->removed.toVector()) u.targets.add(id.source());
  }
  u.pending.put(k, updated);
}

void reconcileChangedOrders(ProjectionUpdate& u) {
  for (const ChangedConnectionOrder& changed : u.update.changedConnectionOrders()) {
    const LayoutProjectionCatalog::Contexts& contexts = u.catalog.matching({changed.storyline, changed.side});
    if (contexts.isEmpty()) continue;
    const std::vector<LayoutOrderSegment> segments =
        layoutSegments(u.q1.connectionOrderSegmentsFrom(u.previous, changed.storyline, changed.side));
    for (const LayoutStackKey& k : contexts) reconcileStackOrder(u, k, segments);
  }
}

// Adds the connected clips that changed elements can carry along.
void addMovedConnections(ProjectionUpdate& u) {
  std::vector<ElementHandle> moved;
  for (const ElementHandle h : u.changedElements) {
    if (canMoveConnections(h, u.q0, u.q1, u.definition)) moved.push_back(h);
  }
  if (moved.empty()) return;
  const auto inCatalog = u.inCatalog();
  for (const TimelineQuery* q : {&u.q0, &u.q1}) {
    for (const ConnectionRecord& c : q->connectionsInElementSubtrees(moved, inCatalog)) u.targets.add(c.target());
  }
}

// The targets under every scene stack either version places them in.
StackList<OrderedHandles> targetsByStack(const ProjectionUpdate& u) {
  StackList<OrderedHandles> byStack;
  for (const ElementHandle t : u.targets.items()) {
    for (const TimelineQuery* q : {&u.q0, &u.q1}) {
      const std::optional<ConnectionOrderLocation> at = q->connectionOrderLocation(t);
      if (!at) continue;
      for (const LayoutStackKey& k : u.catalog.matching({at->storyline, at->side})) {
        if (u.scene.orders().find(k) != nullptr) byStack.at(k).add(t);
      }
    }
  }
  return byStack;
}

// Enters or takes out a located target in its stack's order and projection mask.
void reorderTarget(ProjectionUpdate& u, const LayoutStackKey& k, const LayoutBodyId& id, bool projected) {
  const LayoutOrderSequence* current = u.pending.find(k);
  const LayoutOrderSequence& c = current != nullptr ? *current : u.scene.orders().find(k)->order;
  const detail::ProjectionOrder& order = *u.orders.find(k);
  const std::int64_t r = order.rawOrder.rankOf(id);
  if (r < 0) throw LayoutStructuralError("projected target absent from raw order");
  const std::int64_t rank = c.rankOf(id);
  LayoutOrderSequence changed = c;
  if (!projected && rank >= 0) changed = c.erased(rank, rank + 1);
  if (projected && rank < 0) changed = c.inserted(order.mask.prefix(r), {id});
  const LayoutOrderMask mask = order.mask.set(r, projected);
  if (!mask.isIdenticalTo(order.mask)) {
    u.orders = u.orders.updated(k, detail::ProjectionOrder{stripLayoutOrderHistoryInternal(order.rawOrder), mask});
  }
  if (!changed.isIdenticalTo(c)) u.pending.put(k, changed);
}

// The bodies the targets now have or lost, stack by stack.
struct ReprojectedBodies {
  std::vector<LayoutBody> upserts;
  std::vector<LayoutBodyId> removed;
  std::unordered_set<LayoutBodyId> removedSet;
};

void reprojectTarget(ProjectionUpdate& u, const LayoutStackKey& k, ElementHandle t, ReprojectedBodies& out) {
  const LayoutBodyId id = LayoutBodyId::element(t);
  const std::optional<ConnectionOrderLocation> at = u.q1.connectionOrderLocation(t);
  const bool located = at && at->storyline == k.storyline && at->side == k.side;
  std::optional<LayoutBody> body = located ? projectConnection(u.appearance, u.q1, k, t) : std::nullopt;
  if (located) reorderTarget(u, k, id, body.has_value());
  const LayoutSceneBodyRef old = u.scene.body(id);
  if (!body) {
    if (old != nullptr && out.removedSet.insert(id).second) out.removed.push_back(id);
    return;
  }
  out.removedSet.erase(id);
  if (old != nullptr && old.readsAs(*body)) return;
  out.upserts.push_back(std::move(*body));
}

// The walk's bodies in body order, each with its node in the scene's map.
LayoutSceneSortedBodies sortedBodies(const PersistentLayoutMap<LayoutBodyId, LayoutBody>& scene,
                                     ReprojectedBodies& walked) {
  const auto idOf = [](const LayoutBody* body) -> const LayoutBodyId& { return body->id(); };
  LayoutSceneSortedBodies out;
  std::ranges::sort(walked.removed);
  for (const LayoutBodyId& id : walked.removed) out.removed.push_back(&id);
  out.removedOlds = scene.findAllSorted(out.removed, [](const LayoutBodyId* id) -> const LayoutBodyId& { return *id; });
  out.upserted.reserve(walked.upserts.size());
  for (const LayoutBody& body : walked.upserts) out.upserted.push_back(&body);
  std::ranges::sort(out.upserted, {}, idOf);
  out.upsertedOlds = scene.findAllSorted(out.upserted, idOf);
  return out;
}

// Fewer bodies of a stack than this moved by one shift are named one by one: a run costs more to
// carry than their identities.
constexpr std::size_t kLeastSceneRun = 64;

// Whether the moved bodies of a stack are held as its run: all moved by one shift, and enough.
bool heldAsRun(const StackShift& s) { return s.uniform && s.count >= kLeastSceneRun; }

// The moved bodies split into the runs (the stacks held as runs, with their members) and the bodies
// named one by one, merged with the walk's others (identities with their nodes, in identity order),
// which no moved identity may name.
struct ChangedSplit {
  LayoutSceneRunSet runs;
  std::vector<std::pair<const LayoutBodyId*, const SettledShifts::BodyMap::Node*>> changed;
};
ChangedSplit splitChanged(const SettledShifts& shifted,
                          std::vector<std::pair<const LayoutBodyId*, const SettledShifts::BodyMap::Node*>> others) {
  ChangedSplit out;
  LayoutSceneRunSet& runs = out.runs;
  auto& changed = out.changed;
  std::size_t inRuns = 0;
  std::vector<bool> isRun;
  for (const StackShift& s : shifted.stacks) {
    isRun.push_back(heldAsRun(s));
    if (!isRun.back()) continue;
    runs.runs.push_back(LayoutSceneRun{s.stack, s.shift});
    inRuns += s.count;
  }
  const auto distinct = [] { throw LayoutStructuralError("scene delta inputs must contain distinct identities"); };
  if (inRuns == shifted.moved.size()) {
    // Every moved body is a run's member (a ripple): the members copied in one pass, the walk's few
    // bodies looked for among them.
    const auto ids = shifted.moved |
                     std::views::transform([](const SettledShifts::Moved& m) -> const LayoutBodyId& { return m.id(); });
    runs.members.assign(ids.begin(), ids.end());
    for (const auto& o : others) {
      if (std::ranges::binary_search(runs.members, *o.first)) distinct();
    }
    changed = std::move(others);
  } else {
    runs.members.reserve(inRuns);
    changed.reserve(shifted.moved.size() - inRuns + others.size());
    auto other = others.begin();
    for (const SettledShifts::Moved& m : shifted.moved) {
      const LayoutBodyId& id = m.id();
      for (; other != others.end() && *other->first < id; ++other) changed.push_back(*other);
      if (other != others.end() && *other->first == id) distinct();
      if (isRun[m.stack]) {
        runs.members.push_back(id);
      } else {
        changed.emplace_back(&id, m.node);
      }
    }
    changed.insert(changed.end(), other, others.end());
  }
  return out;
}

// The scene of the shifted bodies with the walk's few bodies on top: the moved map taken as it is,
// the bodies of a stack moved by one shift held as its run, the others' changed set made from the
// nodes found on the way.
LayoutScene shiftedScene(const ProjectionUpdate& u, const SettledShifts& shifted, const LayoutSceneSortedBodies& walk,
                         std::vector<LayoutStackOrder> upsertOrders) {
  using Node = SettledShifts::BodyMap::Node;
  SettledShifts::BodyMap bodies = shifted.bodies;
  for (const LayoutBodyId* id : walk.removed) bodies = bodies.removed(*id);
  bodies = bodies.updatedAllSorted(
      walk.upserted, [](const LayoutBody* body) -> const LayoutBodyId& { return body->id(); },
      [](const LayoutBody* body) -> const LayoutBody& { return *body; });
  // The moved bodies merged with the walk's removals and upserts, which no moved identity names.
  std::vector<std::pair<const LayoutBodyId*, const Node*>> others;
  others.reserve(walk.removed.size() + walk.upserted.size());
  for (std::size_t i = 0; i < walk.removed.size(); ++i) others.emplace_back(walk.removed[i], walk.removedOlds[i]);
  for (std::size_t i = 0; i < walk.upserted.size(); ++i) {
    others.emplace_back(&walk.upserted[i]->id(), walk.upsertedOlds[i]);
  }
  const auto byId = [](const auto& a, const auto& b) { return *a.first < *b.first; };
  std::ranges::sort(others, byId);
  ChangedSplit split = splitChanged(shifted, std::move(others));
  LayoutSceneRunSet& runs = split.runs;
  std::vector<std::pair<const LayoutBodyId*, const Node*>>& changed = split.changed;
  const auto distinct = [] { throw LayoutStructuralError("scene delta inputs must contain distinct identities"); };
  const auto same = [](const auto& a, const auto& b) { return *a.first == *b.first; };
  if (std::ranges::adjacent_find(changed, same) != changed.end()) distinct();
  // The stacks the bodies leave and enter, among the definition's two: once both are found the walk
  // stops. A moved body keeps its stack.
  const std::array<LayoutStackKey, 2> candidates = definitionStacks(u.definition);
  std::vector<LayoutStackKey> open(candidates.begin(), candidates.end());
  std::vector<LayoutStackKey> stacks;
  const auto noteStack = [&](const LayoutStackKey& key) {
    const auto it = std::ranges::find(open, key);
    if (it == open.end()) return;
    stacks.push_back(*it);
    open.erase(it);
  };
  const auto note = [&](const LayoutBody* b) {
    if (b != nullptr) noteStack(b->partition().key);
  };
  for (const LayoutSceneRun& run : runs.runs) noteStack(run.stack);
  for (std::size_t i = 0; i < walk.upserted.size() && !open.empty(); ++i) {
    note(walk.upserted[i]);
    note(walk.upsertedOlds[i] != nullptr ? &walk.upsertedOlds[i]->value : nullptr);
  }
  for (std::size_t i = 0; i < walk.removed.size() && !open.empty(); ++i) {
    note(walk.removedOlds[i] != nullptr ? &walk.removedOlds[i]->value : nullptr);
  }
  for (std::size_t i = 0; i < shifted.moved.size() && !open.empty(); ++i) note(&shifted.moved[i].node->value);
  // A moved body outside the definition's stacks (a scene laid by hand) changes its own.
  for (const StackShift& s : shifted.stacks) {
    if (s.stack.storyline != u.definition) stacks.push_back(s.stack);
  }
  PersistentLayoutSet<LayoutBodyId> changedSet = PersistentLayoutSet<LayoutBodyId>::ofSortedFound<LayoutBody>(
      changed, [](const auto& e) -> const LayoutBodyId& { return *e.first; }, [](const auto& e) { return e.second; });
  return u.scene.deltaWithGivenStacksInternal(
      {.upsertOrders = std::move(upsertOrders)}, std::move(bodies), std::move(changedSet), std::move(stacks),
      runs.members.empty() ? nullptr : std::make_shared<const LayoutSceneRunSet>(std::move(runs)));
}

// The scene after re-projecting the targets, stack by stack, with the shifted bodies.
LayoutScene walkedScene(ProjectionUpdate& u, const SettledShifts& shifted) {
  ReprojectedBodies bodies;
  const StackList<OrderedHandles> byStack = targetsByStack(u);
  for (const auto& [k, stackTargets] : byStack.items()) {
    for (const ElementHandle t : stackTargets.items()) reprojectTarget(u, k, t, bodies);
  }
  // A target that moved between the stacks is seen under both: it keeps its new body.
  std::erase_if(bodies.removed, [&](const LayoutBodyId& id) { return !bodies.removedSet.contains(id); });
  std::vector<LayoutStackOrder> upsertOrders;
  for (const auto& [k, order] : u.pending.items()) upsertOrders.push_back(LayoutStackOrder{k, order, nullptr});
  // The stored map's nodes, which the delta keeps or replaces: not a read of their bodies.
  LayoutSceneSortedBodies walk = sortedBodies(u.scene.storedBodies(), bodies);
  if (!shifted.moved.empty()) return shiftedScene(u, shifted, walk, std::move(upsertOrders));
  const std::array<LayoutStackKey, 2> stacks = definitionStacks(u.definition);
  return u.scene.deltaWithSortedBodiesInternal({.upsertOrders = std::move(upsertOrders)}, std::move(walk),
                                               std::vector<LayoutStackKey>(stacks.begin(), stacks.end()));
}

}  // namespace

void TimelineLayoutSceneBuilder::setUpdateMode(LayoutProjectionUpdateMode mode) noexcept { updateMode = mode; }

namespace detail {

LayoutAppearanceFunction indexedLayoutAppearance(const TimelineLayoutMediaIndex& media,
                                                 LayoutGeometryFunction geometry) {
  return [media, geometry = std::move(geometry)](const TimelineQuery& q, const ConnectionRecord& c,
                                                 const LayoutStackKey& k) {
    if (&q.version() != media.version().get()) throw StateFailure("media and geometry versions differ");
    const std::int64_t height = geometry(q, c, k).height;
    const LayoutPlacementClass placement =
        media.forElement(c.target()).isAudioOnly() ? LayoutPlacementClass::audioOnly : LayoutPlacementClass::visualLike;
    return LayoutBodyAppearance{height, editorDomain(), placement};
  };
}

}  // namespace detail

TimelineLayoutSceneProjection TimelineLayoutSceneBuilder::projectDefinitionWithMedia(
    StorylineHandle definition, LayoutGeometryFunction geometry, const TimelineLayoutMediaIndex& media) const {
  const TimelineVersionRef& version = media.version();
  const TimelineQuery& q = version->sharedQuery();
  if (!q.containsStoryline(definition)) throw StateFailure("unknown layout scene definition");
  LayoutAppearanceFunction appearance = detail::indexedLayoutAppearance(media, geometry);
  std::vector<LayoutBody> bodies;
  std::vector<LayoutStackOrder> stackOrders;
  std::unordered_set<LayoutBodyId> seen;
  LayoutProjectionCatalog catalog = LayoutProjectionCatalog::empty();
  TimelineLayoutSceneProjection::Orders orders;
  for (const LayoutStackKey& k : definitionStacks(definition)) {
    catalog = catalog.added(k, q);
    std::vector<LayoutBodyId> raw;
    std::vector<LayoutBodyId> projected;
    std::vector<bool> flags;
    for (const ConnectionRecord& c : q.connectionsInSemanticOrder(k.storyline, k.side)) {
      LayoutBodyId id = LayoutBodyId::element(c.target());
      raw.push_back(id);
      const bool live = isLive(q, c.target());
      flags.push_back(live);
      if (!live) continue;
      LayoutBody body = project(q, c, k, appearance);
      if (!seen.insert(id).second) {
        throw LayoutStructuralError("connection target occurs in more than one layout stack: " + id.toString());
      }
      bodies.push_back(std::move(body));
      projected.push_back(std::move(id));
    }
    const LayoutOrderSequence projectedOrder = LayoutOrderSequence::of(projected);
    stackOrders.push_back(LayoutStackOrder{k, projectedOrder, nullptr});
    const bool all = projected.size() == raw.size();
    const LayoutOrderSequence rawOrder = all ? projectedOrder : LayoutOrderSequence::of(raw);
    orders = orders.updated(
        k, detail::ProjectionOrder{stripLayoutOrderHistoryInternal(rawOrder), LayoutOrderMask::fromValues(flags)});
  }
  return TimelineLayoutSceneProjection(version, LayoutScene(bodies, stackOrders), definition, media,
                                       std::move(geometry), std::move(catalog), std::move(appearance),
                                       std::move(orders));
}

TimelineLayoutSceneProjection TimelineLayoutSceneBuilder::updateProjection(
    const TimelineLayoutSceneProjection& projection, const TimelineLayoutUpdate& update) const {
  // Checks, media and appearance.
  if (update.full() || update.previous() != projection.version() || !projection.media()) {
    throw StateFailure("projection requires its exact adjacent source version");
  }
  const TimelineLayoutMediaIndex media = projection.media()->update({}, update);
  LayoutAppearanceFunction appearance = detail::indexedLayoutAppearance(media, projection.geometry());
  const TimelineVersionRef& previous = projection.version();
  const TimelineVersionRef& next = update.next();
  const TimelineQuery& q0 = previous->sharedQuery();
  const TimelineQuery& q1 = next->sharedQuery();
  const StorylineHandle definition = projection.definition();
  if (!q1.containsStoryline(definition)) throw StateFailure("layout scene definition no longer exists");
  const LayoutScene& scene = projection.scene();
  const LayoutProjectionCatalog& catalog = projection.catalog();
  const auto result = [&](LayoutScene newScene, TimelineLayoutSceneProjection::Orders orders) {
    return TimelineLayoutSceneProjection(next, std::move(newScene), definition, media, projection.geometry(), catalog,
                                         std::move(appearance), std::move(orders));
  };

  // Quiet step: no connection on either side.
  if (previous->connectionCount() == 0 && next->connectionCount() == 0) {
    return result(scene.delta({}), projection.orders());
  }

  SettledShifts shifted;
  const auto collected = [&](std::size_t limit) {
    ProjectionUpdate u{update, previous, q0, q1, definition, scene, catalog, appearance, projection.orders()};
    collectTargets(u, media, limit);
    reconcileChangedOrders(u);
    if (!u.saturated) addMovedConnections(u);
    shifted = u.saturated ? SettledShifts{} : settleShifts(u);
    return u;
  };
  ProjectionUpdate u = collected(refreshLimit(scene.bodyCount()));

  // When most bodies may have moved (a ripple near the start, a deletion there), every connection is
  // projected afresh; the same bodies differ, so the delta is the walk's. Orders the kernel changed
  // keep their reconciled order and its change.
  if (refreshFavoured(std::ssize(u.targets.items()), scene.bodyCount())) {
    if (std::optional<FreshBodies> fresh =
            freshUpserts(q1, definition, appearance, scene, u.orders, u.pending.items())) {
      std::vector<LayoutStackOrder> upsertOrders;
      for (const auto& [k, order] : u.pending.items()) upsertOrders.push_back(LayoutStackOrder{k, order, nullptr});
      return result(scene.delta({.upsertBodies = std::move(fresh->upserts),
                                 .removedBodies = std::move(fresh->removed),
                                 .upsertOrders = std::move(upsertOrders)}),
                    std::move(u.orders));
    }
  }
  // The walk needs every target: a collection that stopped at the limit is made again without one.
  ProjectionUpdate walked = u.saturated ? collected(std::numeric_limits<std::size_t>::max()) : std::move(u);
  // The walk edits the orders it then hands over: it runs first.
  LayoutScene walkedNext = walkedScene(walked, shifted);
  return result(std::move(walkedNext), std::move(walked.orders));
}

}  // namespace velmor::timeline::layout
