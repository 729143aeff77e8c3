#pragma once
// LayoutScene: the complete input of one layout, every body to place and every stack's order.
//
// Immutable; its maps are persistent, so a scene made by delta shares everything unchanged with its
// base and names what changed in changedBodies and changedStacks. Each scene has a fresh stamp
// (copies of a scene share it); a scene made by delta records its base's stamp. Stored orders never
// carry recorded history (it is stripped), and an order stored by delta carries its change from the
// base scene's order with the base sequence dropped.

#include <cstdint>
#include <optional>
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
  [[nodiscard]] LayoutScene deltaWithGivenBodiesInternal(const LayoutSceneDelta& changes,
                                                         PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies,
                                                         PersistentLayoutSet<LayoutBodyId> changedBodies,
                                                         const std::vector<LayoutStackKey>& bodyStacks) const;

  // The scene delta makes of changes that name no bodies, with the body map and the changed bodies
  // taken as given: bodies must be what applying those gives, and bodyStacks exactly the stacks they
  // leave or enter. Each upserted order's change is found as delta finds it.
  [[nodiscard]] LayoutScene deltaWithGivenStacksInternal(const LayoutSceneDelta& changes,
                                                         PersistentLayoutMap<LayoutBodyId, LayoutBody> bodies,
                                                         PersistentLayoutSet<LayoutBodyId> changedBodies,
                                                         std::vector<LayoutStackKey> bodyStacks) const;

  [[nodiscard]] const PersistentLayoutMap<LayoutBodyId, LayoutBody>& bodies() const noexcept { return bodies_; }
  [[nodiscard]] const PersistentLayoutMap<LayoutStackKey, LayoutStackOrder>& orders() const noexcept { return orders_; }
  [[nodiscard]] LayoutIdentityToken stamp() const noexcept { return stamp_; }
  [[nodiscard]] const std::optional<LayoutIdentityToken>& baseStamp() const noexcept { return baseStamp_; }
  [[nodiscard]] const PersistentLayoutSet<LayoutBodyId>& changedBodies() const noexcept { return changedBodies_; }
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
  PersistentLayoutSet<LayoutStackKey> changedStacks_;
};

}  // namespace velmor::timeline::layout
