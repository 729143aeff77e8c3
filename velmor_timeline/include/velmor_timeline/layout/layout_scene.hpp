#pragma once
// LayoutScene: the complete input of one layout, every body to place and every stack's order.
//
// Immutable; its maps are persistent, so a scene made by delta shares everything unchanged with its
// base and names what changed in changedBodies and changedStacks. Each scene has a fresh stamp
// (copies of a scene share it); a scene made by delta records its base's stamp. Stored orders never
// carry recorded history (it is stripped), and an order stored by delta carries its change from the
// base scene's order with the base sequence dropped.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_identity.hpp>
#include <velmor_timeline/layout/layout_order_sequence.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {

// How LayoutScene::delta rebuilds the body map: automatic rebuilds afresh from sorted input once the
// changed bodies would cost more inserted one by one; the others force either way (for tests).
enum class LayoutSceneDeltaMode : std::uint8_t { automatic, incremental, rebuild };

class LayoutScene;

// A stack whose bodies a delta moved in time by one shift, their shape and partition kept.
struct LayoutSceneRun {
  LayoutStackKey stack;
  std::int64_t shift = 0;
};
// The runs of a scene delta, one a stack, and the bodies they moved: each member in the base scene
// and in the scene made, in the stack of one run, moved by its shift. Members ascend by identity.
struct LayoutSceneRunSet {
  std::vector<LayoutSceneRun> runs;
  std::vector<LayoutBodyId> members;
};
using LayoutSceneRuns = std::shared_ptr<const LayoutSceneRunSet>;

// The bodies a scene delta changed: those it names one by one and the runs' members, none in both.
// Read in ascending identity order, a run's member costing a vector's step, not a tree node. A view
// into the scene, valid while the scene lives.
class LayoutChangedBodies {
 public:
  LayoutChangedBodies(const PersistentLayoutSet<LayoutBodyId>& named, const LayoutSceneRuns& runs) noexcept
      : named_(&named), runs_(runs.get()) {}

  // Over the named ones alone where there are no runs: the set's own steps.
  class Iterator {
   public:
    using value_type = LayoutBodyId;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(PersistentLayoutSet<LayoutBodyId>::Iterator named, std::span<const LayoutBodyId> members)
        : named_(std::move(named)), at_(members.data()), end_(members.data() + members.size()) {
      merging_ = at_ != end_;
      if (merging_) settle();
    }
    const LayoutBodyId& operator*() const noexcept { return merging_ ? *current_ : *named_; }
    const LayoutBodyId* operator->() const noexcept { return &**this; }
    Iterator& operator++() {
      if (!merging_) [[likely]] {
        ++named_;
        return *this;
      }
      if (fromNamed_) {
        ++named_;
      } else {
        ++at_;
      }
      settle();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t s) noexcept {
      return a.merging_ ? a.current_ == nullptr : a.named_ == s;
    }

   private:
    // The lesser of the next named identity and the next member.
    void settle() noexcept {
      const LayoutBodyId* named = named_ != std::default_sentinel ? &*named_ : nullptr;
      fromNamed_ = named != nullptr && (at_ == end_ || *named < *at_);
      current_ = fromNamed_ ? named : (at_ != end_ ? at_ : nullptr);
    }
    PersistentLayoutSet<LayoutBodyId>::Iterator named_;
    const LayoutBodyId* at_ = nullptr;
    const LayoutBodyId* end_ = nullptr;
    const LayoutBodyId* current_ = nullptr;
    bool fromNamed_ = false;
    bool merging_ = false;
  };

  [[nodiscard]] Iterator begin() const { return Iterator(named_->begin(), members()); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
  [[nodiscard]] std::int64_t length() const noexcept { return named_->length() + std::ssize(members()); }
  [[nodiscard]] bool isEmpty() const noexcept { return length() == 0; }
  [[nodiscard]] bool contains(const LayoutBodyId& id) const noexcept;
  // The bodies named one by one, without the runs' members.
  [[nodiscard]] const PersistentLayoutSet<LayoutBodyId>& named() const noexcept { return *named_; }
  [[nodiscard]] std::span<const LayoutSceneRun> runs() const noexcept {
    return runs_ != nullptr ? std::span<const LayoutSceneRun>(runs_->runs) : std::span<const LayoutSceneRun>();
  }
  [[nodiscard]] std::span<const LayoutBodyId> members() const noexcept {
    return runs_ != nullptr ? std::span<const LayoutBodyId>(runs_->members) : std::span<const LayoutBodyId>();
  }

 private:
  const PersistentLayoutSet<LayoutBodyId>* named_;
  const LayoutSceneRunSet* runs_;
};

// The named arguments of LayoutScene::delta; each list may stay empty.
struct LayoutSceneDelta {
  std::vector<LayoutBody> upsertBodies = {};
  std::vector<LayoutBodyId> removedBodies = {};
  std::vector<LayoutStackOrder> upsertOrders = {};
  std::vector<LayoutStackKey> removedStacks = {};
};

// A delta's bodies as the caller found them: each list in key order, beside it the node of each
// identity in the base's body map (or null).
struct LayoutSceneSortedBodies {
  using Node = PersistentLayoutMap<LayoutBodyId, LayoutBody>::Node;
  std::vector<const LayoutBodyId*> removed = {};
  std::vector<const Node*> removedOlds = {};
  std::vector<const LayoutBody*> upserted = {};
  std::vector<const Node*> upsertedOlds = {};
};

// A scene body as read: the body stored in the scene's map and the shift in time the scene applies
// to it on read (none yet). Null where the scene holds no such body. Cheap to copy; valid while the
// scene lives. `->` reads through the handle itself, so it reads like the pointer it replaces.
class LayoutSceneBodyRef {
 public:
  LayoutSceneBodyRef() = default;
  LayoutSceneBodyRef(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  LayoutSceneBodyRef(const LayoutBody* stored, std::int64_t shift) noexcept : stored_(stored), shift_(shift) {}

  explicit operator bool() const noexcept { return stored_ != nullptr; }
  friend bool operator==(const LayoutSceneBodyRef& a, std::nullptr_t) noexcept { return a.stored_ == nullptr; }
  const LayoutSceneBodyRef* operator->() const noexcept { return this; }

  [[nodiscard]] const LayoutBodyId& id() const noexcept { return stored_->id(); }
  [[nodiscard]] std::int64_t start() const noexcept { return stored_->start() + shift_; }
  [[nodiscard]] std::int64_t end() const noexcept { return stored_->end() + shift_; }
  [[nodiscard]] std::int64_t height() const noexcept { return stored_->height(); }
  [[nodiscard]] const LayoutPartition& partition() const noexcept { return stored_->partition(); }
  [[nodiscard]] LayoutPlacementClass placementClass() const noexcept { return stored_->placementClass(); }
  // The body as read, a copy. There is no `*`: a reader that kept the address of such a copy would
  // outlive it; LayoutSceneBodyRead lends one for a scope.
  [[nodiscard]] LayoutBody value() const { return shift_ == 0 ? *stored_ : stored_->copyWith(start(), end()); }
  // Whether the body as read equals that one, without copying either.
  [[nodiscard]] bool readsAs(const LayoutBody& body) const noexcept {
    return start() == body.start() && end() == body.end() && id() == body.id() && height() == body.height() &&
           partition() == body.partition() && placementClass() == body.placementClass();
  }
  [[nodiscard]] bool readsAs(const LayoutSceneBodyRef& other) const noexcept {
    return start() == other.start() && end() == other.end() && id() == other.id() && height() == other.height() &&
           partition() == other.partition() && placementClass() == other.placementClass();
  }
  // The body over another interval, as LayoutBody::copyWith.
  [[nodiscard]] LayoutBody copyWith(std::int64_t start, std::int64_t end) const {
    return stored_->copyWith(start, end);
  }

  // The value in the map, without the shift: for readers of the map's structure, never for a reader
  // of the body's interval.
  [[nodiscard]] const LayoutBody* stored() const noexcept { return stored_; }
  [[nodiscard]] std::int64_t shift() const noexcept { return shift_; }

 private:
  const LayoutBody* stored_ = nullptr;
  std::int64_t shift_ = 0;
};

// A scene body as read, lent for a scope to a reader that takes a LayoutBody: the stored value
// itself where the shift is zero, else a shifted copy held here. Neither copied nor moved, so the
// body it lends lives as long as it does.
class LayoutSceneBodyRead {
 public:
  // Inline, so that a read known unshifted is the stored pointer alone.
  [[gnu::always_inline]] explicit LayoutSceneBodyRead(const LayoutSceneBodyRef& ref)
      : body_(ref.shift() == 0 ? ref.stored() : &copy_.emplace(ref.value())) {}
  LayoutSceneBodyRead(const LayoutSceneBodyRead&) = delete;
  LayoutSceneBodyRead& operator=(const LayoutSceneBodyRead&) = delete;

  [[nodiscard]] const LayoutBody& operator*() const noexcept { return *body_; }
  const LayoutBody* operator->() const noexcept { return body_; }

 private:
  std::optional<LayoutBody> copy_;
  const LayoutBody* body_;
};

// Every body of a scene as read, in ascending identity order.
class LayoutSceneBodies {
 public:
  using Map = PersistentLayoutMap<LayoutBodyId, LayoutBody>;
  explicit LayoutSceneBodies(const Map& map) noexcept : map_(&map) {}

  class Iterator {
   public:
    using value_type = LayoutSceneBodyRef;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(Map::Iterator at) : at_(std::move(at)) {}
    LayoutSceneBodyRef operator*() const noexcept { return {&at_->value, 0}; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t s) noexcept { return a.at_ == s; }

   private:
    Map::Iterator at_;
  };

  [[nodiscard]] Iterator begin() const { return Iterator(map_->begin()); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
  [[nodiscard]] std::int64_t length() const noexcept { return map_->length(); }

 private:
  const Map* map_;
};

class LayoutScene {
 public:
  // Fails with "layout body identities must be unique", then "layout stack keys must be unique".
  LayoutScene(const std::vector<LayoutBody>& bodies, const std::vector<LayoutStackOrder>& orders);

  // The scene after the changes; LayoutStructuralError "scene delta inputs must contain distinct
  // identities" for an identity repeated within one list.
  [[nodiscard]] LayoutScene delta(const LayoutSceneDelta& changes) const;
  // The scene delta makes, its body map taken as given: bodies must be exactly what applying the
  // changes' bodies would give (a later scene of an unbroken delta chain from this one).
  [[nodiscard]] LayoutScene deltaWithBodiesInternal(const LayoutSceneDelta& changes,
                                                    const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies) const;
  // The scene delta makes, each upserted order's change taken as given: it must be the change from
  // this scene's order of that key (another scene's, sharing this scene's order sequences).
  [[nodiscard]] LayoutScene deltaWithOrderChangesInternal(const LayoutSceneDelta& changes) const;
  // The scene delta makes of changes that name no bodies, with the sorted bodies in their place:
  // each node must be this scene's of its identity, and bodyStacks must hold every stack the bodies
  // leave or enter (more may be listed). An identity both removed and upserted is upserted; one
  // repeated within a list, or out of key order, fails as delta does.
  [[nodiscard]] LayoutScene deltaWithSortedBodiesInternal(const LayoutSceneDelta& changes,
                                                          LayoutSceneSortedBodies bodies,
                                                          const std::vector<LayoutStackKey>& bodyStacks) const;
  // deltaWithOrderChangesInternal of changes that also name the bodies of changedBodies, upserted
  // where bodies holds them and removed where not, with the outcome taken as given: bodies must be
  // what applying them gives, and bodyStacks must hold every stack those bodies leave or enter (more
  // may be listed). changes itself names no bodies, only orders and stacks.
  // Runs, where given, are taken as given: their members are not in changedBodies.
  [[nodiscard]] LayoutScene deltaWithGivenBodiesInternal(const LayoutSceneDelta& changes,
                                                         PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies,
                                                         PersistentLayoutSet<LayoutBodyId> changedBodies,
                                                         const std::vector<LayoutStackKey>& bodyStacks,
                                                         LayoutSceneRuns runs = nullptr) const;

  // The scene delta makes of changes that name no bodies, with the body map, the changed bodies and
  // the runs taken as given: bodies must be what applying those gives, no run member among
  // changedBodies, and bodyStacks exactly the stacks they leave or enter. Each upserted order's
  // change is found as delta finds it.
  [[nodiscard]] LayoutScene deltaWithGivenStacksInternal(const LayoutSceneDelta& changes,
                                                         PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies,
                                                         PersistentLayoutSet<LayoutBodyId> changedBodies,
                                                         std::vector<LayoutStackKey> bodyStacks,
                                                         LayoutSceneRuns runs = nullptr) const;

  // The body of that identity as read, or null.
  [[nodiscard]] LayoutSceneBodyRef body(const LayoutBodyId& id) const noexcept { return {bodies_.find(id), 0}; }
  [[nodiscard]] bool containsBody(const LayoutBodyId& id) const noexcept { return bodies_.containsKey(id); }
  [[nodiscard]] std::int64_t bodyCount() const noexcept { return bodies_.length(); }
  // Every body as read, ascending by identity.
  [[nodiscard]] LayoutSceneBodies allBodies() const noexcept { return LayoutSceneBodies(bodies_); }
  [[nodiscard]] auto bodyIds() const { return bodies_.keys(); }
  // The body map as stored, its values without a read's shift: only for readers of its structure
  // (shared nodes, roots, a delta's given map), never for a body's interval.
  [[nodiscard]] const PersistentLayoutMap<LayoutBodyId, LayoutBody>& storedBodies() const noexcept { return bodies_; }
  [[nodiscard]] const PersistentLayoutMap<LayoutStackKey, LayoutStackOrder>& orders() const noexcept { return orders_; }
  [[nodiscard]] LayoutIdentityToken stamp() const noexcept { return stamp_; }
  [[nodiscard]] const std::optional<LayoutIdentityToken>& baseStamp() const noexcept { return baseStamp_; }
  [[nodiscard]] LayoutChangedBodies changedBodies() const noexcept { return {changedBodies_, changedRuns_}; }
  // The runs of changedBodies as stored (null where none), for a scene that takes them on.
  [[nodiscard]] const LayoutSceneRuns& sharedChangedRuns() const noexcept { return changedRuns_; }
  [[nodiscard]] const PersistentLayoutSet<LayoutStackKey>& changedStacks() const noexcept { return changedStacks_; }

  // True exactly when this scene was made from that very scene by one delta.
  [[nodiscard]] bool isDirectSuccessorOf(const LayoutScene& other) const noexcept { return baseStamp_ == other.stamp_; }
  [[nodiscard]] bool isIdenticalTo(const LayoutScene& other) const noexcept { return stamp_ == other.stamp_; }
  // The change stored with the stack's order, or null.
  [[nodiscard]] LayoutOrderChangeRef orderChangeFor(const LayoutStackKey& key) const;

  // The mode of this thread's deltas; a test forces one and restores automatic.
  static void setDeltaMode(LayoutSceneDeltaMode mode) noexcept;

 private:
  LayoutScene() = default;
  [[nodiscard]] LayoutScene deltaOnto(const LayoutSceneDelta& changes,
                                      const PersistentLayoutMap<LayoutBodyId, LayoutBody>* given,
                                      bool givenOrderChanges = false) const;
  // The next scene over the given body map, for changes that name no bodies: its orders not taken yet.
  [[nodiscard]] LayoutScene nextWithGivenBodies(const LayoutSceneDelta& changes,
                                                PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies) const;
  // Takes the changes' orders and stacks into this scene, which is being made by delta from base,
  // adding the stacks they touch to changedStacks.
  void takeOrders(const LayoutScene& base, const LayoutSceneDelta& changes, bool givenOrderChanges,
                  std::vector<LayoutStackKey>& changedStacks);

  PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies_;
  PersistentLayoutMap<LayoutStackKey, LayoutStackOrder> orders_;
  LayoutIdentityToken stamp_ = LayoutIdentityToken::fresh();
  std::optional<LayoutIdentityToken> baseStamp_;
  PersistentLayoutSet<LayoutBodyId> changedBodies_;
  LayoutSceneRuns changedRuns_;
  PersistentLayoutSet<LayoutStackKey> changedStacks_;
};

}  // namespace velmor::timeline::layout
