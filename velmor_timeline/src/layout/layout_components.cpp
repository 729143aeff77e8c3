#include <velmor_timeline/layout/layout_components.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "layout/layout_flat_handles.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_segment.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

// The element's absolute start and end, the end as absoluteEnd makes it (the start plus the
// duration): one walk to the start, not two. last, when given, carries the rope leaf from the
// owner before: owners taken in order mostly hang on clips of one leaf.
LayoutOwnerExtent extentOf(const TimelineQuery& query, ElementHandle element, RopeLeafBase* last = nullptr) {
  const std::int64_t start = last != nullptr ? query.absoluteStart(element, *last) : query.absoluteStart(element);
  return {start, checked::add_or_throw(start, query.element(element).duration(), throwTickOverflow)};
}

std::vector<LayoutDerivedAttachment> resolveGroup(const LayoutGroupResolver& resolver, const TimelineQuery& query,
                                                  const LayoutBodyId& owner, const LayoutScene& scene,
                                                  RopeLeafBase* last) {
  const LayoutOwnerExtent extent = extentOf(query, owner.source(), last);
  std::vector<LayoutDerivedAttachment> group = resolver(query, owner, extent, scene);
  for (const LayoutDerivedAttachment& a : group) {
    const LayoutBodyId& id = a.body.id();
    if (!id.isDerived() || id.source() != owner.source()) {
      throw LayoutStructuralError("component identity does not match its registered occurrence");
    }
  }
  return group;
}

LayoutExternalDependencies resolveDependencies(const LayoutDependencyResolver& resolver, const TimelineQuery& query,
                                               const std::vector<LayoutBodyId>& owners) {
  LayoutExternalDependencies map;
  for (const LayoutBodyId& owner : owners) map.emplace_back(owner, resolver(query, owner));
  return map;
}

// The ids of the lists, distinct and in identity order: a list that comes sorted (the owners a
// ripple reaches, the scene's changed bodies) is merged in, not sorted again.
std::vector<LayoutBodyId> distinctSorted(std::initializer_list<std::span<const LayoutBodyId>> lists) {
  std::vector<LayoutBodyId> out;
  std::size_t total = 0;
  for (const auto list : lists) total += list.size();
  out.reserve(total);
  for (const auto list : lists) {
    const auto middle = static_cast<std::ptrdiff_t>(out.size());
    out.insert(out.end(), list.begin(), list.end());
    if (!std::is_sorted(out.begin() + middle, out.end())) std::sort(out.begin() + middle, out.end());
    std::inplace_merge(out.begin(), out.begin() + middle, out.end());
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether the owner has the same bodies beside it in both orders of its stack: the order shared, or
// the same neighbour (or none) on either side.
bool sameNeighbours(const LayoutScene& was, const LayoutScene& is, const LayoutBodyId& owner,
                    const LayoutStackKey& stack) {
  const LayoutStackOrder* a = was.orders().find(stack);
  const LayoutStackOrder* b = is.orders().find(stack);
  if (a == nullptr || b == nullptr) return false;
  if (a->order.isIdenticalTo(b->order)) return true;
  const std::int64_t ra = a->order.rankOf(owner);
  const std::int64_t rb = b->order.rankOf(owner);
  if (ra < 0 || rb < 0) return false;
  const auto at = [](const LayoutOrderSequence& order, std::int64_t rank) -> const LayoutBodyId* {
    return rank >= 0 && rank < order.length() ? &order[rank] : nullptr;
  };
  const auto same = [](const LayoutBodyId* x, const LayoutBodyId* y) {
    return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
  };
  return same(at(a->order, ra - 1), at(b->order, rb - 1)) && same(at(a->order, ra + 1), at(b->order, rb + 1));
}

// The values of a persistent map for keys asked in strictly ascending order: found by one walk of
// the map where the keys are most of its entries (a ripple touches nearly every owner), by a search
// each otherwise.
template <class Map>
class AscendingLookup {
 public:
  AscendingLookup(const Map& map, std::size_t keys) : map_(map) {
    if (4 * keys >= static_cast<std::size_t>(map.length())) cursor_.emplace(map.begin());
  }
  template <class K>
  [[nodiscard]] auto find(const K& key) -> decltype(std::declval<const Map&>().find(key)) {
    if (!cursor_) return map_.find(key);
    auto& at = *cursor_;
    while (at != std::default_sentinel && at->key < key) ++at;
    return at != std::default_sentinel && at->key == key ? &at->value : nullptr;
  }

 private:
  const Map& map_;
  std::optional<typename Map::Iterator> cursor_;
};

// Whether bodies keep their neighbours in their stacks' orders, asked of many bodies of a few
// stacks: a body inside one of the stretches the order now takes whole from the order before (found
// once a stack) has the same bodies beside it; one at a stretch's edge is compared as
// sameNeighbours does.
class StackNeighbours {
 public:
  StackNeighbours(const LayoutScene& was, const LayoutScene& is) : was_(was), is_(is) {}

  [[nodiscard]] bool kept(const LayoutBodyId& id, const LayoutStackKey& key) {
    const Stack& stack = stackOf(key);
    if (stack.now == nullptr) return false;
    if (stack.same) return true;
    const std::int64_t rank = stack.now->rankOf(id);
    const auto after =
        std::ranges::upper_bound(stack.stretches, rank, {}, &std::pair<std::int64_t, std::int64_t>::first);
    if (after != stack.stretches.begin() && std::prev(after)->first < rank && rank + 1 < std::prev(after)->second) {
      return true;
    }
    return sameNeighbours(was_, is_, id, key);
  }

  // As kept, for a member of the scene's runs (which lies in its run's stack and its order): only a
  // member at a kept stretch's edge or outside the stretches is looked for, among the few such
  // bodies of the runs' stacks found once; the others keep their neighbours.
  [[nodiscard]] bool keptMember(const LayoutBodyId& id, std::span<const LayoutSceneRun> runs, std::size_t members) {
    if (!edges_) edges_ = edgesOf(runs, members);
    if (*edges_ && !std::ranges::binary_search(**edges_, id)) return true;
    return kept(id, is_.body(id)->partition().key);
  }

 private:
  // A stack's order now (null where either scene lacks it), whether it is the order before, and
  // its kept stretches as ranks [first, end) now, ascending.
  struct Stack {
    LayoutStackKey key;
    const LayoutOrderSequence* now = nullptr;
    bool same = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
  };
  const Stack& stackOf(const LayoutStackKey& key) {
    for (const Stack& s : stacks_) {
      if (s.key == key) return s;
    }
    Stack& s = stacks_.emplace_back(Stack{key, nullptr, false, {}});
    const LayoutStackOrder* a = was_.orders().find(key);
    const LayoutStackOrder* b = is_.orders().find(key);
    if (a == nullptr || b == nullptr) return s;
    s.now = &b->order;
    s.same = a->order.isIdenticalTo(b->order);
    if (s.same) return s;
    std::int64_t at = 0;
    for (const LayoutOrderSegment& segment : b->order.recipeFrom(a->order)) {
      if (segment.isReuse() && segment.count > 0) s.stretches.emplace_back(at, at + segment.count);
      at += segment.count;
    }
    return s;
  }

  // The bodies of the runs' changed stacks outside the stretches' insides, in identity order; none
  // where a run's stack is missing from either scene or they are too many to pay for themselves.
  std::optional<std::vector<LayoutBodyId>> edgesOf(std::span<const LayoutSceneRun> runs, std::size_t members) {
    std::vector<LayoutBodyId> edges;
    std::vector<std::int64_t> ranks;
    const auto fits = [&](std::int64_t more) {
      return 4 * (edges.size() + ranks.size() + static_cast<std::size_t>(more)) <= members;
    };
    for (const LayoutSceneRun& run : runs) {
      const Stack& s = stackOf(run.stack);
      if (s.now == nullptr) return std::nullopt;
      if (s.same) continue;
      ranks.clear();
      std::int64_t from = 0;
      for (const auto& [first, end] : s.stretches) {
        if (!fits(first - from + 2)) return std::nullopt;
        for (; from <= first; ++from) ranks.push_back(from);
        if (end - 1 > first) ranks.push_back(end - 1);
        from = end;
      }
      if (!fits(s.now->length() - from)) return std::nullopt;
      for (; from < s.now->length(); ++from) ranks.push_back(from);
      for (const std::int64_t r : ranks) edges.push_back((*s.now)[r]);
    }
    std::ranges::sort(edges);
    return edges;
  }

  const LayoutScene& was_;
  const LayoutScene& is_;
  std::vector<Stack> stacks_;
  // Found at the first keptMember; none inside where they do not pay or a stack is missing.
  std::optional<std::optional<std::vector<LayoutBodyId>>> edges_;
};

// Each invalidated owner is expanded, already or by this advance.
void requireExpanded(std::span<const LayoutBodyId> invalidated, std::span<const LayoutBodyId> expanded,
                     const LayoutComponentDependencies& working) {
  std::optional<std::unordered_set<LayoutBodyId>> expanding;
  // Invalidated owners are mostly owners: asked of the owner set itself, past the slot filter.
  for (const LayoutBodyId& id : invalidated) {
    if (!working.owners().contains(id)) {
      if (!expanding) expanding.emplace(expanded.begin(), expanded.end());
      if (!expanding->contains(id)) throw LayoutStructuralError("invalidated component owner is not expanded");
    }
  }
}

bool sameAttachment(const LayoutDerivedAttachment& a, const LayoutDerivedAttachment& b) {
  return a.body == b.body && a.boundary == b.boundary && a.rank == b.rank && a.ordinal == b.ordinal;
}

// A tracked attachment as it is now: its slot and member as tracked, its body as the appearance's
// derived scene holds it.
struct TrackedNow {
  const LayoutDerivedAttachment* slot = nullptr;
  LayoutSceneBodyRef body;

  explicit operator bool() const noexcept { return slot != nullptr; }
  [[nodiscard]] bool sameAttachment(const LayoutDerivedAttachment& b) const noexcept {
    return body.readsAs(b.body) && slot->boundary == b.boundary && slot->rank == b.rank && slot->ordinal == b.ordinal;
  }
  // b differs from it in its body's interval or height at most: b takes its slot as it is, and the
  // tracked attachment stays.
  [[nodiscard]] bool sameSlot(const LayoutDerivedAttachment& b) const noexcept {
    return slot->boundary == b.boundary && slot->rank == b.rank && slot->ordinal == b.ordinal &&
           slot->member == b.member && body.partition() == b.body.partition();
  }
};

}  // namespace

// What one advance hands the appearance: the derived bodies that leave and the attachments that
// arrive (an attachment equal to the tracked one of its identity does neither).
struct TimelineLayoutComponents::AttachmentChanges {
  std::vector<LayoutBodyId> removed;
  std::vector<LayoutDerivedAttachment> added;
  // Those that keep the slot of the tracked one of their identity (a ripple moves a caption's
  // cues), in strictly increasing identity order: swapped in place by the appearance.
  std::vector<LayoutDerivedAttachment> replaced;
  // The groups that move by one delta with their owners, in identity order: shifted by the
  // appearance.
  std::vector<LayoutDerivedShift> shifted;

  // The tracked attachments as they are now, found by one walk of the tracked map and one of the
  // derived bodies where the groups come in identity order and touch most of them (a ripple near
  // the start), by a search each otherwise.
  class Tracked {
   public:
    Tracked(const LayoutAppearanceProjection& appearance, bool walk)
        : map_(appearance.tracked()), derived_(appearance.derived()) {
      if (!walk) return;
      cursor_.emplace(map_.begin());
      bodies_.emplace(derived_.allBodies().begin());
    }
    [[nodiscard]] TrackedNow find(const LayoutBodyId& id) {
      // The walk goes forward only: an identity before it, or past its end, is searched for.
      if (!cursor_ || *cursor_ == std::default_sentinel || id < (*cursor_)->key) return found(map_.find(id), id);
      auto& at = *cursor_;
      while (at != std::default_sentinel && at->key < id) ++at;
      return at != std::default_sentinel && at->key == id ? found(&at->value, id) : TrackedNow{};
    }

   private:
    // A tracked identity's body, read by the walk where it lies ahead, else searched for.
    TrackedNow found(const LayoutDerivedAttachmentRef* ref, const LayoutBodyId& id) {
      if (ref == nullptr) return {};
      LayoutSceneBodyRef body;
      if (bodies_ && *bodies_ != std::default_sentinel && !(id < (**bodies_).id())) {
        auto& at = *bodies_;
        while (at != std::default_sentinel && (*at).id() < id) ++at;
        if (at != std::default_sentinel && (*at).id() == id) body = *at;
      }
      if (body == nullptr) body = derived_.body(id);
      // A tracked body is always in the derived scene; one that is not breaks the invariant.
      if (body == nullptr) throw LayoutStructuralError("tracked attachment without a derived body");
      return {ref->get(), body};
    }

    const LayoutTrackedAttachments& map_;
    const LayoutScene& derived_;
    std::optional<LayoutTrackedAttachments::Iterator> cursor_;
    std::optional<LayoutSceneBodies::Iterator> bodies_;
  };

  // A group that moves with its owner: each tracked attachment of it moved by delta, in its slot.
  void moveGroup(Tracked& tracked, const std::vector<LayoutBodyId>& ids, std::int64_t delta) {
    for (const LayoutBodyId& id : ids) {
      const TrackedNow now = tracked.find(id);
      LayoutDerivedAttachment a = *now.slot;
      a.body = now.body.copyWith(checked::add_or_throw(now.body.start(), delta, throwTickOverflow),
                                 checked::add_or_throw(now.body.end(), delta, throwTickOverflow));
      if (replaced.empty() || replaced.back().body.id() < id) {
        replaced.push_back(std::move(a));
      } else {
        removed.push_back(id);
        added.push_back(std::move(a));
      }
    }
  }

  // The moved groups from next on whose owners come before bound (all of them without one). A group
  // in identity order after the shifts before it goes over as one shift, its bodies remade by the
  // appearance from those it stores; another is moved attachment by attachment.
  void moveGroupsBefore(const LayoutBodyId* bound, const std::vector<MovedOwner>& moved, std::size_t& next,
                        Tracked& tracked) {
    for (; next < moved.size() && (bound == nullptr || moved[next].owner < *bound); ++next) {
      if (moved[next].delta != 0) shiftGroup(tracked, *moved[next].bodies, moved[next].delta);
    }
  }

  // A group that moves with its owner, as one shift where it can be.
  void shiftGroup(Tracked& tracked, const std::vector<LayoutBodyId>& ids, std::int64_t delta) {
    if (ids.empty()) return;
    if ((shifted.empty() || shifted.back().bodies.back() < ids.front()) &&
        std::ranges::adjacent_find(ids, std::greater_equal<>()) == ids.end()) {
      shifted.push_back({ids, delta});
    } else {
      moveGroup(tracked, ids, delta);
    }
  }

  // A group resolved whole, replacing the owner's old list.
  void replaceGroup(Tracked& tracked, const std::vector<LayoutBodyId>* old,
                    std::vector<LayoutDerivedAttachment>& group) {
    // The same bodies in the same order (a ripple moves every cue of a caption): each old identity
    // leaves exactly where its new attachment differs.
    if (old != nullptr && std::ranges::equal(*old, group, {}, {}, [](const LayoutDerivedAttachment& a) -> const auto& {
          return a.body.id();
        })) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        const TrackedNow there = tracked.find(group[i].body.id());
        if (there && there.sameAttachment(group[i])) continue;
        if (there && there.sameSlot(group[i]) && (replaced.empty() || replaced.back().body.id() < group[i].body.id())) {
          replaced.push_back(std::move(group[i]));
          continue;
        }
        removed.push_back((*old)[i]);
        added.push_back(std::move(group[i]));
      }
      return;
    }
    std::unordered_set<LayoutBodyId> kept;
    for (LayoutDerivedAttachment& a : group) {
      const TrackedNow there = old != nullptr ? tracked.find(a.body.id()) : TrackedNow{};
      if (there && there.sameAttachment(a)) {
        kept.insert(a.body.id());
      } else {
        added.push_back(std::move(a));
      }
    }
    if (old == nullptr) return;
    for (const LayoutBodyId& id : *old) {
      if (!kept.contains(id)) removed.push_back(id);
    }
  }
};

namespace {

// Each owner's body list and, where the group resolver named them, its members' bodies.
struct Groups {
  using BodyList = std::shared_ptr<const std::vector<LayoutBodyId>>;
  using MemberBodies = std::shared_ptr<const std::unordered_map<std::int64_t, std::vector<LayoutBodyId>>>;
  PersistentLayoutMap<LayoutBodyId, BodyList> bodies;
  PersistentLayoutMap<LayoutBodyId, MemberBodies> members;

  // old, when given, is the owner's stored list: kept where the group names the same bodies in the
  // same order (a ripple moves every cue of a caption, keeping them all).
  void store(const LayoutBodyId& owner, const std::vector<LayoutDerivedAttachment>& group,
             const BodyList& old = nullptr) {
    const bool unnamed = std::ranges::any_of(group, [](const LayoutDerivedAttachment& a) { return !a.member; });
    const bool sameBodies = old != nullptr && std::ranges::equal(*old, group, {}, {}, [](const auto& a) -> const auto& {
                              return a.body.id();
                            });
    if (!sameBodies) {
      auto ids = std::make_shared<std::vector<LayoutBodyId>>();
      ids->reserve(group.size());
      for (const LayoutDerivedAttachment& a : group) ids->push_back(a.body.id());
      bodies = bodies.updated(owner, std::move(ids));
    }
    // A group with a body of no named member cannot be resolved member by member.
    if (unnamed) {
      members = members.removed(owner);
      return;
    }
    auto named = std::make_shared<std::unordered_map<std::int64_t, std::vector<LayoutBodyId>>>();
    for (const LayoutDerivedAttachment& a : group) (*named)[a.member->packedKey()].push_back(a.body.id());
    members = members.updated(owner, std::move(named));
  }
  void drop(const LayoutBodyId& owner) {
    bodies = bodies.removed(owner);
    members = members.removed(owner);
  }
};

// Where the member path may run: the owner's hits stay members of the same storylines at the same
// indexes, and those storylines keep their lengths.
bool membersStayInPlace(const TimelineQuery& before, const TimelineQuery& after, std::span<const ElementHandle> hits) {
  std::unordered_set<std::int64_t> storylines;
  for (const ElementHandle h : hits) {
    const std::optional<ElementOwner> was = before.ownerOf(h);
    const std::optional<ElementOwner> is = after.ownerOf(h);
    if (!was || !is || *was != *is || !std::holds_alternative<StorylineHandle>(*is)) return false;
    const StorylinePosition p0 = before.positionOf(h);
    const StorylinePosition p1 = after.positionOf(h);
    if (p0.storyline != p1.storyline || p0.index != p1.index) return false;
    if (storylines.insert(p1.storyline.packedKey()).second &&
        before.storylineLength(p1.storyline) != after.storylineLength(p1.storyline)) {
      return false;
    }
  }
  return true;
}

}  // namespace

TimelineLayoutComponents TimelineLayoutComponents::build(LayoutDependencyResolver dependencyResolver,
                                                         std::span<const LayoutBodyId> owners,
                                                         LayoutGroupResolver groupResolver,
                                                         const TimelineLayoutSceneProjection& projection,
                                                         LayoutGroupMemberResolver memberResolver,
                                                         LayoutGroupMotion motion) {
  const std::vector<LayoutBodyId> list(owners.begin(), owners.end());
  const TimelineQuery& query = projection.version()->sharedQuery();
  const LayoutComponentDependencies dependencies =
      LayoutComponentDependencies::empty(projection.version())
          .subscribe(list, resolveDependencies(dependencyResolver, query, list), {});
  Groups groups;
  std::vector<LayoutDerivedAttachment> all;
  RopeLeafBase last;
  for (const LayoutBodyId& owner : list) {
    std::vector<LayoutDerivedAttachment> group = resolveGroup(groupResolver, query, owner, projection.scene(), &last);
    groups.store(owner, group);
    for (LayoutDerivedAttachment& a : group) all.push_back(std::move(a));
  }
  LayoutAppearanceProjection appearance = kTimelineLayoutAppearanceComposer.project(all, projection.scene());
  return TimelineLayoutComponents(std::make_shared<const Data>(
      Data{projection, std::move(appearance), dependencies, std::move(groups.bodies), std::move(groups.members),
           std::move(groupResolver), std::move(dependencyResolver), std::move(memberResolver), motion}));
}

std::optional<std::int64_t> TimelineLayoutComponents::ownerDelta(const LayoutBodyId& owner, const LayoutScene& scene,
                                                                 const TimelineLayoutUpdate& update,
                                                                 RopeLeafBase& before, RopeLeafBase& after) const {
  const LayoutScene& previous = sceneProjection().scene();
  const LayoutSceneBodyRef was = previous.body(owner);
  const LayoutSceneBodyRef is = scene.body(owner);
  if (was == nullptr || is == nullptr) return std::nullopt;
  const std::int64_t delta = is->start() - was->start();
  if (is->end() - was->end() != delta || is->height() != was->height() || is->partition() != was->partition() ||
      is->placementClass() != was->placementClass()) {
    return std::nullopt;
  }
  const LayoutOwnerExtent from = extentOf(update.previous()->sharedQuery(), owner.source(), &before);
  const LayoutOwnerExtent to = extentOf(update.next()->sharedQuery(), owner.source(), &after);
  if (to.first - from.first != delta || to.second - from.second != delta ||
      !sameNeighbours(previous, scene, owner, is->partition().key)) {
    return std::nullopt;
  }
  return delta;
}

std::optional<TimelineLayoutComponents::RunShift> TimelineLayoutComponents::runShift(
    const TimelineLayoutSceneProjection& projection, const TimelineLayoutUpdate& update) const {
  const LayoutScene& previous = sceneProjection().scene();
  const LayoutScene& scene = projection.scene();
  const std::span<const LayoutSceneRun> runs = scene.changedBodies().runs();
  // The builder places an element's body at the element's place in the definition, which is the
  // primary storyline, where that place is the element's extent: a run that moves the body moves
  // the extent alike.
  const StorylineHandle definition = projection.definition();
  if (runs.empty() || !scene.isDirectSuccessorOf(previous) ||
      update.previous()->roots().primaryStoryline != definition ||
      update.next()->roots().primaryStoryline != definition) {
    return std::nullopt;
  }
  RunShift out{runs.front().shift, true};
  for (const LayoutSceneRun& run : runs) {
    if (run.shift != out.shift || run.stack.storyline != definition) return std::nullopt;
    const LayoutStackOrder* was = previous.orders().find(run.stack);
    const LayoutStackOrder* is = scene.orders().find(run.stack);
    out.ordersKept = out.ordersKept && was != nullptr && is != nullptr && was->order.isIdenticalTo(is->order);
  }
  return out;
}

std::vector<TimelineLayoutComponents::MovedOwner> TimelineLayoutComponents::takeMovedOwners(
    std::vector<LayoutBodyId>& touched, std::span<const LayoutBodyId> expanded,
    const LayoutComponentDependencies& working, const TimelineLayoutSceneProjection& projection,
    const TimelineLayoutUpdate& update) const {
  std::vector<MovedOwner> moved;
  if (data_->motion != LayoutGroupMotion::withOwner || touched.empty()) return moved;
  // A chain reconnected or moved out of its storyline must be bound again.
  const std::optional<std::unordered_set<std::int64_t>> inputs = working.recipeInputChanges(update, touched.size());
  if (!inputs) return moved;
  // The elements whose records changed, and the owners whose held content did.
  FlatOrderedHandles records;
  for (const ElementHandle e : update.changedElements()) records.add(e);
  for (const ConnectionRecordChange& c : update.connectionRecordChanges()) records.add(c.target);
  for (const TransitionRecordChange& c : update.transitionRecordChanges()) {
    for (const auto* record : {&c.before, &c.after}) {
      if (!*record) continue;
      if ((*record)->left()) records.add(*(*record)->left());
      if ((*record)->right()) records.add(*(*record)->right());
    }
  }
  std::unordered_set<std::int64_t> holding;
  const std::vector<StorylineHandle> storylines = update.changedStorylines().toVector();
  for (const TimelineQuery* q : {&update.previous()->sharedQuery(), &update.next()->sharedQuery()}) {
    for (const ElementHandle h : q->containerDependents(records.items(), storylines)) holding.insert(h.packedKey());
  }
  const std::vector<LayoutBodyId> fresh = distinctSorted({expanded});
  // A ripple moves most owners as members of their stacks' runs: their delta is the run's, without
  // a walk to either extent. Both lists ascend by identity.
  const std::optional<RunShift> runs = runShift(projection, update);
  const LayoutScene& scene = projection.scene();
  const std::span<const LayoutBodyId> members =
      runs ? scene.changedBodies().members() : std::span<const LayoutBodyId>();
  // A run member's delta: the shift, where its neighbours stay.
  StackNeighbours neighbours(sceneProjection().scene(), scene);
  const auto runDelta = [&](const LayoutBodyId& id) -> std::optional<std::int64_t> {
    if (!runs->ordersKept && !neighbours.keptMember(id, scene.changedBodies().runs(), members.size())) {
      return std::nullopt;
    }
    return runs->shift;
  };
  auto member = members.begin();
  RopeLeafBase before;
  RopeLeafBase after;
  std::vector<LayoutBodyId> rest;
  AscendingLookup stored(data_->bodiesByOwner, touched.size());
  const std::vector<const LayoutElementList*> recipes = working.recipesKeepingChain(touched, *inputs);
  for (std::size_t i = 0; i < touched.size(); ++i) {
    LayoutBodyId& id = touched[i];
    const BodyList* bodies = stored.find(id);
    const LayoutElementList* recipe = bodies != nullptr ? recipes[i] : nullptr;
    std::optional<std::int64_t> delta;
    if (recipe != nullptr && !std::ranges::binary_search(fresh, id) && !holding.contains(id.source().packedKey()) &&
        std::ranges::none_of(**recipe, [&](ElementHandle e) { return records.contains(e); })) {
      while (member != members.end() && *member < id) ++member;
      delta = member != members.end() && *member == id ? runDelta(id) : ownerDelta(id, scene, update, before, after);
    }
    if (delta) {
      moved.push_back({id, *delta, bodies->get()});
    } else {
      rest.push_back(std::move(id));
    }
  }
  touched = std::move(rest);
  return moved;
}

std::optional<std::pair<std::vector<LayoutBodyId>, std::vector<LayoutDerivedAttachment>>>
TimelineLayoutComponents::memberChanges(const LayoutBodyId& owner, std::span<const ElementHandle> hits,
                                        const TimelineLayoutSceneProjection& projection,
                                        const TimelineLayoutUpdate& update) const {
  const TimelineQuery& before = update.previous()->sharedQuery();
  const TimelineQuery& after = update.next()->sharedQuery();
  const ElementHandle source = owner.source();
  const MemberBodies* named = data_->membersByOwner.find(owner);
  if (named == nullptr || std::ranges::find(hits, source) != hits.end() || !before.ownerOf(source) ||
      !after.ownerOf(source)) {
    return std::nullopt;
  }
  const LayoutOwnerExtent extent = extentOf(after, source);
  const LayoutSceneBodyRef was = sceneProjection().scene().body(owner);
  const LayoutSceneBodyRef is = projection.scene().body(owner);
  if (extent != extentOf(before, source) || was == nullptr || is == nullptr || !was.readsAs(is) ||
      !membersStayInPlace(before, after, hits)) {
    return std::nullopt;
  }
  std::vector<LayoutGroupMember> members;
  std::vector<LayoutBodyId> previous;
  for (const ElementHandle h : hits) {
    LayoutGroupMember& member = members.emplace_back(LayoutGroupMember{h, {}});
    const auto found = (*named)->find(h.packedKey());
    if (found == (*named)->end()) continue;
    for (const LayoutBodyId& id : found->second) {
      std::optional<LayoutDerivedAttachment> there = data_->appearance.attachment(id);
      if (!there) return std::nullopt;
      member.previous.push_back(std::move(*there));
      previous.push_back(id);
    }
  }
  auto fresh = data_->memberResolver(after, owner, extent, projection.scene(), members);
  if (!fresh || fresh->size() != previous.size()) return std::nullopt;
  std::pair<std::vector<LayoutBodyId>, std::vector<LayoutDerivedAttachment>> changes;
  for (std::size_t i = 0; i < fresh->size(); ++i) {
    LayoutDerivedAttachment& a = (*fresh)[i];
    if (a.body.id() != previous[i]) return std::nullopt;
    if (sameAttachment(*data_->appearance.attachment(previous[i]), a)) continue;
    changes.first.push_back(previous[i]);
    changes.second.push_back(std::move(a));
  }
  return changes;
}

// Called with a member resolver only: without one every touched owner is resolved whole, and
// advance takes the touched list as it is.
std::vector<LayoutBodyId> TimelineLayoutComponents::resolveMembers(const std::vector<LayoutBodyId>& touched,
                                                                   const std::unordered_set<LayoutBodyId>& whole,
                                                                   const LayoutComponentDependencies& working,
                                                                   const LayoutDependencyCauses& causes,
                                                                   const TimelineLayoutSceneProjection& projection,
                                                                   const TimelineLayoutUpdate& update,
                                                                   AttachmentChanges& changes) const {
  std::vector<LayoutBodyId> rest;
  for (const LayoutBodyId& id : touched) {
    const auto hits = causes.elements.find(id);
    std::optional<std::pair<std::vector<LayoutBodyId>, std::vector<LayoutDerivedAttachment>>> members;
    if (data_->memberResolver && !whole.contains(id) && !causes.subtree.contains(id) && hits != causes.elements.end() &&
        working.owners().contains(id)) {
      members = memberChanges(id, hits->second, projection, update);
    }
    if (!members) {
      rest.push_back(id);
      continue;
    }
    for (LayoutBodyId& removed : members->first) changes.removed.push_back(std::move(removed));
    for (LayoutDerivedAttachment& a : members->second) changes.added.push_back(std::move(a));
  }
  return rest;
}

TimelineLayoutComponents TimelineLayoutComponents::advance(const TimelineLayoutSceneProjection& projection,
                                                           const TimelineLayoutUpdate& update,
                                                           std::span<const LayoutBodyId> expanded,
                                                           std::span<const LayoutBodyId> invalidated) const {
  if (update.previous() != version() || projection.version() != update.next()) {
    throw LayoutStructuralError("component update requires exact Kernel and semantic versions");
  }
  LayoutDependencyCauses causes;
  auto [affected, working] = data_->dependencies.advance(update, data_->memberResolver ? &causes : nullptr);

  requireExpanded(invalidated, expanded, working);
  // Distinct and in identity order, the order the groups are resolved in: a ripple touches every
  // owner, and one sort costs less than a hash set's node each.
  std::vector<LayoutBodyId> touched = distinctSorted({affected, expanded, invalidated});
  const std::vector<MovedOwner> moved = takeMovedOwners(touched, expanded, working, projection, update);
  // Only the member path asks which owners must be resolved whole.
  std::unordered_set<LayoutBodyId> whole;
  if (data_->memberResolver) {
    whole.insert(expanded.begin(), expanded.end());
    whole.insert(invalidated.begin(), invalidated.end());
  }

  AttachmentChanges changes;
  std::vector<LayoutBodyId> rest;
  if (data_->memberResolver) rest = resolveMembers(touched, whole, working, causes, projection, update, changes);
  const std::vector<LayoutBodyId>& resolved = data_->memberResolver ? rest : touched;
  const TimelineQuery& query = update.next()->sharedQuery();
  // A subscribed owner whose chain the update kept is still attached: no look-up of its owner.
  const std::optional<std::unordered_set<std::int64_t>> inputs =
      resolved.empty() ? std::nullopt : working.recipeInputChanges(update, resolved.size());
  std::vector<LayoutBodyId> detached;
  std::vector<LayoutBodyId> live;
  for (const LayoutBodyId& id : resolved) {
    const bool attached = (inputs && working.keepsChain(id, *inputs)) || query.ownerOf(id.source());
    (attached ? live : detached).push_back(id);
  }
  std::vector<LayoutBodyId> retained;
  std::vector<LayoutBodyId> added;
  // The live are mostly owners already: asked of the owner set itself, past the slot filter.
  for (const LayoutBodyId& id : live) (working.owners().contains(id) ? retained : added).push_back(id);
  working = working.rebindExternal(resolveDependencies(data_->dependencyResolver, query, retained), update,
                                   inputs ? &*inputs : nullptr);
  working = working.subscribe(added, resolveDependencies(data_->dependencyResolver, query, added), {});

  Groups groups{data_->bodiesByOwner, data_->membersByOwner};
  for (const LayoutBodyId& id : detached) {
    if (const BodyList* old = groups.bodies.find(id)) {
      changes.removed.insert(changes.removed.end(), (*old)->begin(), (*old)->end());
    }
    groups.drop(id);
  }
  // live keeps touched's identity order, so the appearance gets its attachments sorted (each group
  // is, by member).
  const bool most = 4 * (live.size() + moved.size()) >= static_cast<std::size_t>(data_->bodiesByOwner.length());
  AttachmentChanges::Tracked tracked(data_->appearance, most);
  // Resolving most groups (a ripple moves every caption) mostly replaces the tracked attachments in
  // place: room for them all, not a regrowth of the list.
  if (most) changes.replaced.reserve(static_cast<std::size_t>(data_->appearance.tracked().length()));
  // Carrying the leaf pays where owners follow one another on a leaf; a few owners seldom do.
  RopeLeafBase last;
  RopeLeafBase* carried = most ? &last : nullptr;
  // The moved groups go in among the resolved ones, keeping the identity order.
  std::size_t next = 0;
  for (const LayoutBodyId& id : live) {
    changes.moveGroupsBefore(&id, moved, next, tracked);
    std::vector<LayoutDerivedAttachment> group =
        resolveGroup(data_->groupResolver, query, id, projection.scene(), carried);
    const BodyList* old = groups.bodies.find(id);
    const BodyList kept = old != nullptr ? *old : nullptr;
    groups.store(id, group, kept);
    changes.replaceGroup(tracked, kept.get(), group);
  }
  changes.moveGroupsBefore(nullptr, moved, next, tracked);
  working = working.subscribe({}, {}, detached);
  LayoutAppearanceProjection appearance = data_->appearance.advanceReplacingInternal(
      projection.scene(), changes.added, changes.removed, std::move(changes.replaced), changes.shifted);
  return TimelineLayoutComponents(std::make_shared<const Data>(
      Data{projection, std::move(appearance), std::move(working), std::move(groups.bodies), std::move(groups.members),
           data_->groupResolver, data_->dependencyResolver, data_->memberResolver, data_->motion}));
}

const std::vector<LayoutBodyId>& TimelineLayoutComponents::componentBodies(const LayoutBodyId& owner) const {
  static const std::vector<LayoutBodyId> none;
  const BodyList* found = data_->bodiesByOwner.find(owner);
  return found != nullptr ? **found : none;
}

std::vector<LayoutBodyId> TimelineLayoutComponents::expandedOwners() const {
  std::vector<LayoutBodyId> owners;
  for (const auto& entry : data_->bodiesByOwner) owners.push_back(entry.key);
  return owners;
}

}  // namespace velmor::timeline::layout
