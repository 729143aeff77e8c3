#pragma once
// A classifier by element id (ids starting "au" are audio-only clips), a geometry by id (ids
// starting "cap" are one unit high) and checks that an advanced media index or scene projection
// holds what a fresh build of its version holds, shared by the media, scene and pipeline tests.

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "transaction_fixture.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_media_index.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>

namespace velmor::timeline::layout::projection_fixture {

inline LayoutMediaLeafClass byId(const ElementRecord& r) {
  return r.id().value().starts_with("au") ? LayoutMediaLeafClass::audioOnly : LayoutMediaLeafClass::nonAudio;
}

// Every live element and every storyline has the aggregate a fresh build gives; stale entries of
// removed elements and storylines are gone.
inline void expectSameAsBuild(const TimelineLayoutMediaIndex& advanced) {
  const TimelineLayoutMediaIndex fresh = TimelineLayoutMediaIndex::build(advanced.classifier(), advanced.version());
  EXPECT_EQ(advanced.definitions().length(), fresh.definitions().length());
  fresh.definitions().forEach([&](std::int64_t key, const LayoutMediaAggregate& a) {
    const LayoutMediaAggregate* b = advanced.definitions().find(key);
    ASSERT_NE(b, nullptr) << "storyline " << key;
    EXPECT_EQ(*b, a) << "storyline " << key;
  });
  EXPECT_EQ(advanced.elements().length(), fresh.elements().length());
  fresh.elements().forEach([&](std::int64_t key, const LayoutMediaAggregate& a) {
    const LayoutMediaAggregate* b = advanced.elements().find(key);
    ASSERT_NE(b, nullptr) << "element " << key;
    EXPECT_EQ(*b, a) << "element " << key;
  });
}

inline LayoutBodyGeometry byIdHeight(const TimelineQuery& q, const ConnectionRecord& c, const LayoutStackKey&) {
  return {LayoutDomainId{"editor"}, q.element(c.target()).id().value().starts_with("cap") ? 1 : 76};
}

inline std::vector<LayoutBodyId> ids(const LayoutOrderSequence& order) {
  std::vector<LayoutBodyId> list;
  for (const LayoutBodyId& id : order) list.push_back(id);
  return list;
}

inline std::vector<bool> maskValues(const LayoutOrderMask& mask) {
  std::vector<bool> values;
  for (std::int64_t i = 0; i < mask.length(); ++i) values.push_back(mask.prefix(i + 1) > mask.prefix(i));
  return values;
}

// Bodies, stack orders, raw orders and masks equal a full build of the projection's version.
inline void expectSameAsBuild(const TimelineLayoutSceneProjection& advanced) {
  const TimelineLayoutMediaIndex media =
      TimelineLayoutMediaIndex::build(advanced.media()->classifier(), advanced.version());
  const TimelineLayoutSceneProjection fresh =
      kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(advanced.definition(), advanced.geometry(), media);
  const LayoutScene& a = advanced.scene();
  const LayoutScene& b = fresh.scene();
  EXPECT_EQ(a.bodyCount(), b.bodyCount());
  for (const LayoutSceneBodyRef read : b.allBodies()) {
    const LayoutBodyId& id = read.id();
    const LayoutBody body = read.value();
    const LayoutSceneBodyRef found = a.body(id);
    ASSERT_NE(found, nullptr) << id.toString();
    EXPECT_EQ(found.value(), body) << id.toString();
  }
  ASSERT_EQ(a.orders().length(), 2);
  b.orders().forEach([&](const LayoutStackKey& k, const LayoutStackOrder& order) {
    const LayoutStackOrder* found = a.orders().find(k);
    ASSERT_NE(found, nullptr) << k.toString();
    EXPECT_EQ(ids(found->order), ids(order.order)) << k.toString();
    const detail::ProjectionOrder* mine = advanced.orders().find(k);
    const detail::ProjectionOrder* theirs = fresh.orders().find(k);
    ASSERT_TRUE(mine != nullptr && theirs != nullptr) << k.toString();
    EXPECT_EQ(ids(mine->rawOrder), ids(theirs->rawOrder)) << k.toString();
    EXPECT_EQ(maskValues(mine->mask), maskValues(theirs->mask)) << k.toString();
  });
}

// A scene made by one delta from was lists every body it added, removed or changed (readers such
// as the appearance's join and the session's invalidation take the list as complete).
inline void expectChangesListed(const LayoutScene& was, const LayoutScene& now, const std::string& context) {
  ASSERT_TRUE(now.isDirectSuccessorOf(was)) << context;
  const LayoutChangedBodies changed = now.changedBodies();
  for (const LayoutSceneBodyRef read : now.allBodies()) {
    const LayoutSceneBodyRef old = was.body(read.id());
    if (old == nullptr || !old.readsAs(read)) {
      EXPECT_TRUE(changed.contains(read.id())) << context << " misses " << read.id().toString();
    }
  }
  for (const LayoutBodyId& id : was.bodyIds()) {
    if (!now.containsBody(id)) EXPECT_TRUE(changed.contains(id)) << context << " misses removed " << id.toString();
  }
}

// A treap's keys root first: for one key set, equal lists mean equal shapes.
template <class Node>
std::vector<LayoutBodyId> preorder(const Node* n) {
  std::vector<LayoutBodyId> keys;
  std::vector<const Node*> open;
  if (n != nullptr) open.push_back(n);
  while (!open.empty()) {
    const Node* at = open.back();
    open.pop_back();
    keys.push_back(at->key);
    if (at->right) open.push_back(at->right.get());
    if (at->left) open.push_back(at->left.get());
  }
  return keys;
}

// Two updates of one projection to one version agree in everything the layout reads: bodies, stack
// orders with their recorded changes, raw orders and masks, and the changed bodies and stacks.
inline void expectSameUpdate(const TimelineLayoutSceneProjection& a, const TimelineLayoutSceneProjection& b) {
  const LayoutScene& x = a.scene();
  const LayoutScene& y = b.scene();
  ASSERT_EQ(a.version(), b.version());
  ASSERT_EQ(x.baseStamp(), y.baseStamp());
  EXPECT_EQ(x.bodyCount(), y.bodyCount());
  for (const LayoutSceneBodyRef read : x.allBodies()) {
    const LayoutBodyId& id = read.id();
    const LayoutBody body = read.value();
    const LayoutSceneBodyRef found = y.body(id);
    EXPECT_TRUE(found != nullptr && found.value() == body) << id.toString();
  }
  const auto list = [](const auto& set) {
    std::vector<std::decay_t<decltype(*set.begin())>> values;
    for (const auto& v : set) values.push_back(v);
    return values;
  };
  EXPECT_EQ(list(x.changedBodies()), list(y.changedBodies()));
  for (const LayoutScene* s : {&x, &y}) {
    // Runs and named ids read as one: each id once, counted and found.
    const LayoutChangedBodies changed = s->changedBodies();
    const auto all = list(changed);
    EXPECT_TRUE(std::ranges::adjacent_find(all, std::greater_equal{}) == all.end());
    EXPECT_EQ(changed.length(), std::ssize(all));
    EXPECT_TRUE(std::ranges::all_of(all, [&](const LayoutBodyId& id) { return changed.contains(id); }));
    for (const LayoutBodyId& id : s->bodyIds()) {
      EXPECT_EQ(changed.contains(id), std::ranges::binary_search(all, id)) << id.toString();
    }
    // Shaped as the set of those ids made afresh: no node was taken from a body of another key.
    EXPECT_EQ(preorder(changed.named().root()),
              preorder(PersistentLayoutSet<LayoutBodyId>::of(list(changed.named())).root()));
  }
  EXPECT_EQ(list(x.changedStacks()), list(y.changedStacks()));
  ASSERT_EQ(x.orders().length(), y.orders().length());
  x.orders().forEach([&](const LayoutStackKey& k, const LayoutStackOrder& order) {
    const LayoutStackOrder* found = y.orders().find(k);
    ASSERT_NE(found, nullptr) << k.toString();
    EXPECT_EQ(ids(order.order), ids(found->order)) << k.toString();
    const LayoutOrderChangeRef& c = order.change;
    const LayoutOrderChangeRef& d = found->change;
    ASSERT_EQ(c == nullptr, d == nullptr) << k.toString();
    if (c != nullptr) {
      EXPECT_EQ(c->inserted, d->inserted) << k.toString();
      EXPECT_EQ(c->removed.toVector(), d->removed.toVector()) << k.toString();
      EXPECT_EQ(c->moved.toVector(), d->moved.toVector()) << k.toString();
    }
    const detail::ProjectionOrder* mine = a.orders().find(k);
    const detail::ProjectionOrder* theirs = b.orders().find(k);
    ASSERT_TRUE(mine != nullptr && theirs != nullptr) << k.toString();
    EXPECT_EQ(ids(mine->rawOrder), ids(theirs->rawOrder)) << k.toString();
    EXPECT_EQ(maskValues(mine->mask), maskValues(theirs->mask)) << k.toString();
  });
}

// Forces the scene builder's update mode for a scope.
class ProjectionUpdateModeScope {
 public:
  explicit ProjectionUpdateModeScope(LayoutProjectionUpdateMode mode) {
    TimelineLayoutSceneBuilder::setUpdateMode(mode);
  }
  ~ProjectionUpdateModeScope() { TimelineLayoutSceneBuilder::setUpdateMode(LayoutProjectionUpdateMode::automatic); }
  ProjectionUpdateModeScope(const ProjectionUpdateModeScope&) = delete;
  ProjectionUpdateModeScope& operator=(const ProjectionUpdateModeScope&) = delete;
};

// Each member of a scene delta's runs lies in the stack of exactly one run and reads as its base
// body moved by that run's shift, its shape and partition kept.
inline void expectRunsMoveTheirMembers(const LayoutScene& base, const LayoutScene& next) {
  const LayoutChangedBodies changed = next.changedBodies();
  for (const LayoutBodyId& id : changed.members()) {
    const LayoutSceneBodyRef before = base.body(id);
    const LayoutSceneBodyRef after = next.body(id);
    ASSERT_TRUE(before != nullptr && after != nullptr) << id.toString();
    const auto inStack = [&](const LayoutSceneRun& run) { return run.stack == after.partition().key; };
    ASSERT_EQ(std::ranges::count_if(changed.runs(), inStack), 1) << id.toString();
    const std::int64_t shift = std::ranges::find_if(changed.runs(), inStack)->shift;
    EXPECT_TRUE(after.readsAs(before.copyWith(before.start() + shift, before.end() + shift))) << id.toString();
  }
}

// The update under each forced mode, each equal to the automatic one, which is returned.
inline TimelineLayoutSceneProjection updateEitherWay(const TimelineLayoutSceneProjection& projection,
                                                     const TimelineLayoutUpdate& update) {
  const TimelineLayoutSceneProjection automatic = kTimelineLayoutSceneBuilder.updateProjection(projection, update);
  expectRunsMoveTheirMembers(projection.scene(), automatic.scene());
  for (const LayoutProjectionUpdateMode mode : {LayoutProjectionUpdateMode::walk, LayoutProjectionUpdateMode::fresh}) {
    const ProjectionUpdateModeScope forced(mode);
    SCOPED_TRACE(mode == LayoutProjectionUpdateMode::walk ? "walked" : "projected afresh");
    expectSameUpdate(kTimelineLayoutSceneBuilder.updateProjection(projection, update), automatic);
  }
  return automatic;
}

}  // namespace velmor::timeline::layout::projection_fixture
