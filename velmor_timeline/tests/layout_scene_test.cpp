/*
 * Checks the layout scene and the values it is built from: bodies, stack policies, orders and the
 * deltas that derive one scene from another. The helpers make bodies that differ only in slot,
 * stack and start, so an expected result can be worked out by hand. A scene is built whole, then
 * read back through shifted references or changed by a delta, and each derived scene is asked
 * which bodies and stacks it names as changed. The base scene is read again afterwards to show
 * that deriving leaves it alone. The parameterized tests repeat this under each delta mode, and a
 * later test supplies presorted bodies with their map nodes and compares that result with an
 * ordinary delta.
 */
#include <velmor_timeline/layout/layout_scene.hpp>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>

namespace velmor::timeline::layout {
namespace {

const LayoutStackKey kSceneAbove{storylineHandleAt(0), ConnectionSide::above};
const LayoutStackKey kSceneBelow{storylineHandleAt(0), ConnectionSide::below};
const LayoutDomainId kSceneEditor{"editor"};

LayoutBodyId sceneIdOf(int slot) { return LayoutBodyId::element(ElementHandle(slot, 1)); }
// The interval always lasts 10 and the height is always 20, so body(3, kSceneBelow, 40) covers 40
// to 50 on the lower stack.
LayoutBody body(int slot, const LayoutStackKey& key = kSceneAbove, std::int64_t start = 0) {
  return LayoutBody(sceneIdOf(slot), start, start + 10, 20, LayoutPartition{key, kSceneEditor},
                    LayoutPlacementClass::visualLike);
}
// The ids need not match the scene's bodies: tests pass empty orders beside populated stacks and
// name slots that have no body.
LayoutStackOrder orderOf(const LayoutStackKey& key, std::vector<LayoutBodyId> ids) {
  return LayoutStackOrder{key, LayoutOrderSequence::of(ids), nullptr};
}

using velmor::timeline::testing::failure;

// Copies the keys in iteration order, so comparing with a vector checks the order of the stacks as
// well as which ones changed. The copies also let a test pass a temporary scene.
std::vector<LayoutStackKey> stacksOf(const LayoutScene& scene) {
  std::vector<LayoutStackKey> keys;
  for (const auto& key : scene.changedStacks()) keys.push_back(key);
  return keys;
}

TEST(LayoutBody, RefusesEmptyIntervalsBeforeBadHeights) {
  const LayoutPartition p{kSceneAbove, kSceneEditor};
  // Yields the message of the refusal, so each case below shows which check fired first.
  auto make = [&](std::int64_t start, std::int64_t end, std::int64_t height) {
    return failure<ArgumentFailure>(
        [&] { LayoutBody(sceneIdOf(1), start, end, height, p, LayoutPlacementClass::audioOnly); });
  };
  // The height of 0 is bad too, but the interval is judged first; the height message appears only
  // once the interval is sound, as with 0 to 5.
  EXPECT_EQ(make(5, 5, 0), "body interval must be non-empty");
  EXPECT_EQ(make(6, 5, -1), "body interval must be non-empty");
  EXPECT_EQ(make(0, 5, 0), "must be positive");
  const LayoutBody ok(sceneIdOf(1), 0, 5, 3, p, LayoutPlacementClass::audioOnly);
  // Moving a body goes through the same interval check as building one, and the refused call
  // leaves the source with its old end.
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)ok.copyWith(7, 7); }), "body interval must be non-empty");
  EXPECT_EQ(ok.end(), 5);
  const auto moved = ok.copyWith(10, 20);
  EXPECT_EQ(moved, LayoutBody(sceneIdOf(1), 10, 20, 3, p, LayoutPlacementClass::audioOnly));
}

TEST(LayoutPolicy, StackPoliciesAndPoliciesAreValidatedAndComparedByIdentity) {
  EXPECT_EQ(failure<ArgumentFailure>([] { LayoutStackPolicy(kSceneAbove, 48, {kSceneEditor, kSceneEditor}); }),
            "domain order must not contain duplicates");
  const LayoutStackPolicy above(kSceneAbove, 48, {kSceneEditor});
  const LayoutStackPolicy below(kSceneBelow, 136, {kSceneEditor});
  EXPECT_EQ(failure<ArgumentFailure>([&] { LayoutPolicy({above, above}); }), "layout stack policies must be unique");
  const LayoutPolicy first({above, below});
  // Holds the same stack policies as the first, yet is no successor of it: content does not count
  // here, only being the same policy.
  const LayoutPolicy second({above, below});
  EXPECT_TRUE(first.isLocalSuccessorOf(first));
  EXPECT_FALSE(first.isLocalSuccessorOf(second));
  EXPECT_EQ(first.stacks().length(), 2);
  EXPECT_EQ(first.stacks().find(kSceneBelow)->primaryBoundary(), 136);

  const LayoutPartition p{kSceneAbove, kSceneEditor};
  const auto id = sceneIdOf(1);
  // Depth is measured away from the stack's boundary to the body's far edge. Above, that edge is
  // the top: 48 - 20 = 28. Below, it is the bottom: 150 + 10 - 136 = 24.
  EXPECT_EQ(layoutLocalFarDepth(above, LayoutPlacement{id, 1, 20, 10, p, {}}), 28);
  EXPECT_EQ(layoutLocalFarDepth(below, LayoutPlacement{id, 1, 150, 10, {kSceneBelow, kSceneEditor}, {}}), 24);
}

TEST(LayoutScene, ConstructionRefusesDuplicatesAndStripsHistory) {
  // Bodies and stack keys are both repeated, and the body message wins; the next case has a single
  // body so that the stack check is reached.
  EXPECT_EQ(failure<ArgumentFailure>(
                [] { LayoutScene({body(1), body(1)}, {orderOf(kSceneAbove, {}), orderOf(kSceneAbove, {})}); }),
            "layout body identities must be unique");
  EXPECT_EQ(
      failure<ArgumentFailure>([] { LayoutScene({body(1)}, {orderOf(kSceneAbove, {}), orderOf(kSceneAbove, {})}); }),
      "layout stack keys must be unique");
  // An order produced by an insertion goes into the scene. The stored copy reports no change but
  // keeps the identity, which later deltas need to recognise what an edit was based on.
  const auto edited = LayoutOrderSequence::of({sceneIdOf(1)}).inserted(1, {sceneIdOf(2)});
  const LayoutScene scene({body(1), body(2)}, {LayoutStackOrder{kSceneAbove, edited, nullptr}});
  const LayoutStackOrder& stored = *scene.orders().find(kSceneAbove);
  EXPECT_EQ(stored.order.change(), nullptr);
  EXPECT_EQ(stored.order.identity(), edited.identity());
  // A scene built whole has no predecessor to differ from, so each of its bodies and stacks counts
  // as changed and there is no base stamp.
  EXPECT_EQ(scene.changedBodies().length(), 2);
  EXPECT_EQ(stacksOf(scene), std::vector<LayoutStackKey>{kSceneAbove});
  EXPECT_FALSE(scene.baseStamp().has_value());
}

// A body read through a shift keeps its shape and moves its interval, in its comparisons and in the
// body it lends too; a read of an absent identity is null, and every body is read once, in identity
// order.
TEST(LayoutScene, BodiesAreReadThroughAShift) {
  const LayoutBody stored = body(3, kSceneBelow, 40);
  // The reference keeps a pointer to the stored body and applies the shift on reading: 40 to 50
  // with -15 reads as 25 to 35. The stored body must therefore outlive it.
  const LayoutSceneBodyRef moved(&stored, -15);
  EXPECT_EQ(moved->start(), 25);
  EXPECT_EQ(moved->end(), 35);
  EXPECT_EQ(moved.id(), stored.id());
  EXPECT_EQ(moved.height(), stored.height());
  EXPECT_EQ(moved.partition(), stored.partition());
  EXPECT_EQ(moved.value(), stored.copyWith(25, 35));
  EXPECT_EQ(moved.stored(), &stored);
  EXPECT_EQ(LayoutSceneBodyRef(&stored, 0).value(), stored);
  // Compared and lent as read, not as stored.
  EXPECT_TRUE(moved.readsAs(stored.copyWith(25, 35)));
  EXPECT_FALSE(moved.readsAs(stored));
  EXPECT_FALSE(moved.readsAs(LayoutSceneBodyRef(&stored, 0)));
  EXPECT_TRUE(moved.readsAs(LayoutSceneBodyRef(&stored, -15)));
  // With a shift, the lent body has to carry the moved interval. With a shift of 0 the stored body
  // itself is lent, which the address comparison below proves.
  const LayoutSceneBodyRead lent(moved);
  EXPECT_EQ(*lent, stored.copyWith(25, 35));
  EXPECT_EQ(&*LayoutSceneBodyRead(LayoutSceneBodyRef(&stored, 0)), &stored);

  // Given with slot 2 first, so the walk over all bodies further down can only yield 1 before 2 by
  // following identity order.
  const LayoutScene scene({body(2, kSceneAbove, 5), body(1)}, {});
  EXPECT_EQ(scene.body(sceneIdOf(7)), nullptr);
  // An absent body is also false as a condition, besides comparing equal to null.
  EXPECT_FALSE(scene.body(sceneIdOf(7)));
  ASSERT_NE(scene.body(sceneIdOf(2)), nullptr);
  EXPECT_EQ(scene.body(sceneIdOf(2)).value(), body(2, kSceneAbove, 5));
  std::vector<LayoutBody> all;
  for (const LayoutSceneBodyRef b : scene.allBodies()) all.push_back(b.value());
  EXPECT_EQ(all, (std::vector<LayoutBody>{body(1), body(2, kSceneAbove, 5)}));
  EXPECT_EQ(scene.bodyCount(), 2);
  EXPECT_TRUE(scene.containsBody(sceneIdOf(1)));
}

// Both ways of building the delta's body map (one by one, afresh from sorted input) and the
// automatic choice name and store the same.
class LayoutSceneDeltaModes : public ::testing::TestWithParam<LayoutSceneDeltaMode> {
 protected:
  // The mode is set on the class rather than on one scene, so it would outlast the test; TearDown
  // puts the automatic choice back for whatever runs next.
  void SetUp() override { LayoutScene::setDeltaMode(GetParam()); }
  void TearDown() override { LayoutScene::setDeltaMode(LayoutSceneDeltaMode::automatic); }
};

TEST_P(LayoutSceneDeltaModes, NamesEveryChangedBodyAndStack) {
  const LayoutScene scene({body(1), body(2)}, {orderOf(kSceneAbove, {sceneIdOf(1), sceneIdOf(2)})});
  // Removing an unknown identity: changed, but no stack.
  const auto ghost = scene.delta({.removedBodies = {sceneIdOf(9)}});
  EXPECT_TRUE(ghost.changedBodies().contains(sceneIdOf(9)));
  EXPECT_EQ(ghost.changedStacks().length(), 0);
  // Removed and upserted at once, onto another stack: the upsert wins, both stacks changed.
  const auto moved = scene.delta({.upsertBodies = {body(1, kSceneBelow, 30)}, .removedBodies = {sceneIdOf(1)}});
  EXPECT_EQ(moved.body(sceneIdOf(1))->partition().key, kSceneBelow);
  EXPECT_EQ(stacksOf(moved), (std::vector<LayoutStackKey>{kSceneAbove, kSceneBelow}));
  // The identity stands in both lists of the delta but is named once.
  EXPECT_EQ(moved.changedBodies().length(), 1);
  EXPECT_EQ(scene.body(sceneIdOf(1))->partition().key, kSceneAbove);  // the base is untouched
  // Each delta repeats an identity within a single list, and all four lists refuse with the same
  // message. An overlap between upserts and removals is allowed, as the move above shows.
  for (const LayoutSceneDelta& bad :
       {LayoutSceneDelta{.upsertBodies = {body(1), body(1)}},
        LayoutSceneDelta{.removedBodies = {sceneIdOf(1), sceneIdOf(1)}},
        LayoutSceneDelta{.removedStacks = {kSceneAbove, kSceneAbove}},
        LayoutSceneDelta{.upsertOrders = {orderOf(kSceneBelow, {}), orderOf(kSceneBelow, {})}}}) {
    EXPECT_EQ(failure<LayoutStructuralError>([&] { (void)scene.delta(bad); }),
              "scene delta inputs must contain distinct identities");
  }
  // No body is listed here, so the stack counts as changed purely because its order was removed.
  const auto dropped = scene.delta({.removedStacks = {kSceneAbove}});
  EXPECT_FALSE(dropped.orders().containsKey(kSceneAbove));
  EXPECT_EQ(stacksOf(dropped), std::vector<LayoutStackKey>{kSceneAbove});
}

TEST_P(LayoutSceneDeltaModes, KeepsEveryUntouchedBodyAmongMany) {
  std::vector<LayoutBody> bodies;
  // Even slots lie above and odd ones below, each starting at its own slot number, so the start
  // alone tells later whether a body was touched.
  for (int slot = 0; slot < 64; ++slot) bodies.push_back(body(slot, slot % 2 == 0 ? kSceneAbove : kSceneBelow, slot));
  const LayoutScene scene(bodies, {orderOf(kSceneAbove, {}), orderOf(kSceneBelow, {})});
  // Every odd slot moved, slots 0-9 removed, 100-139 new: past the automatic break-even.
  std::vector<LayoutBody> upserts;
  std::vector<LayoutBodyId> removed;
  // Moves 32 bodies by 100 along their own stack: slot 7 goes from start 7 to 107.
  for (int slot = 1; slot < 64; slot += 2) upserts.push_back(body(slot, kSceneBelow, slot + 100));
  for (int slot = 100; slot < 140; ++slot) upserts.push_back(body(slot, kSceneAbove, slot));
  // The step of two removes five bodies, 0, 2, 4, 6 and 8, none of which is among the upserts.
  for (int slot = 0; slot < 10; slot += 2) removed.push_back(sceneIdOf(slot));
  const LayoutScene next = scene.delta({.upsertBodies = upserts, .removedBodies = removed});
  EXPECT_EQ(next.bodyCount(), 64 - 5 + 40);
  for (int slot = 0; slot < 140; ++slot) {
    const LayoutSceneBodyRef found = next.body(sceneIdOf(slot));
    // Slot 4 was removed and slot 70 never existed, so both must be absent; slot 7 is odd and
    // stays.
    const bool gone = (slot < 10 && slot % 2 == 0) || (slot >= 64 && slot < 100);
    ASSERT_EQ(found == nullptr, gone) << slot;
    if (gone) continue;
    // Only odd slots below 64 were moved. Slot 101 is odd too, but it is new and starts at 101.
    const int start = slot % 2 == 1 && slot < 64 ? slot + 100 : slot;
    EXPECT_EQ(found->start(), start) << slot;
  }
  // 32 moved, 40 new and 5 removed make 77 names; slot 10 was left alone and must not be among
  // them.
  EXPECT_EQ(next.changedBodies().length(), 32 + 40 + 5);
  EXPECT_FALSE(next.changedBodies().contains(sceneIdOf(10)));
  EXPECT_EQ(stacksOf(next), (std::vector<LayoutStackKey>{kSceneAbove, kSceneBelow}));
  EXPECT_EQ(scene.body(sceneIdOf(1))->start(), 1);  // the base is untouched
}

TEST_P(LayoutSceneDeltaModes, NamesTheStackEveryMovedBodyLeaves) {
  std::vector<LayoutBody> bodies;
  for (int slot = 0; slot < 64; ++slot) bodies.push_back(body(slot));
  const LayoutScene scene(bodies, {orderOf(kSceneAbove, {}), orderOf(kSceneBelow, {})});
  // A few bodies are looked up one by one, most are read off one walk of the map.
  for (const int moved : {1, 3, 40, 64}) {
    std::vector<LayoutBody> upserts;
    // Takes the last slots, so a count of 3 moves 61 to 63 and a count of 64 empties the upper
    // stack. Slot 63 moves in every round, which is why it is the one read back.
    for (int slot = 64 - moved; slot < 64; ++slot) upserts.push_back(body(slot, kSceneBelow, slot));
    const LayoutScene next = scene.delta({.upsertBodies = upserts});
    // The upserts mention only the lower stack, so the upper one can be named only by looking up
    // where the bodies lay before.
    EXPECT_EQ(stacksOf(next), (std::vector<LayoutStackKey>{kSceneAbove, kSceneBelow})) << moved;
    EXPECT_EQ(next.body(sceneIdOf(63))->partition().key, kSceneBelow) << moved;
    EXPECT_EQ(next.bodyCount(), 64) << moved;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LayoutSceneDeltaModes,
                         ::testing::Values(LayoutSceneDeltaMode::incremental, LayoutSceneDeltaMode::rebuild,
                                           LayoutSceneDeltaMode::automatic));

// Sorted bodies with the nodes the caller found give the scene delta gives; the nodes are taken as
// given (the stack a body leaves is read from them), stacks are noted only among the candidates,
// and lists out of key order are refused.
TEST(LayoutScene, SortedBodiesTheCallerFoundGiveTheDeltasScene) {
  const LayoutStackKey third{storylineHandleAt(1), ConnectionSide::above};
  const LayoutScene scene({body(1), body(2, kSceneBelow), body(3), body(4)}, {});
  // The nodes belong to this scene's stored map, so they may be used only while the scene lives.
  const auto node = [&](int slot) { return scene.storedBodies().findNode(sceneIdOf(slot)); };
  // 1 moves to the third stack, 2 along its own, 3 leaves and comes back shifted, 4 leaves, 5 is new.
  const std::vector<LayoutBody> upserts{body(1, third), body(2, kSceneBelow, 5), body(3, kSceneAbove, 7), body(5)};
  const std::vector<LayoutBodyId> removed{sceneIdOf(3), sceneIdOf(4)};
  // Builds a fresh argument on each call because it is moved into the delta. It points into the
  // upserts and removals above, which must stay in place, and each node list runs parallel to its
  // body list.
  const auto sorted = [&](std::vector<const LayoutSceneSortedBodies::Node*> olds,
                          const std::vector<LayoutStackKey>& stacks) {
    // Slot 3 is removed here and upserted as well, so its old node is handed over in both lists.
    LayoutSceneSortedBodies bodies{.removed = {&removed[0], &removed[1]}, .removedOlds = {node(3), node(4)}};
    for (const LayoutBody& b : upserts) bodies.upserted.push_back(&b);
    bodies.upsertedOlds = std::move(olds);
    return scene.deltaWithSortedBodiesInternal({}, std::move(bodies), stacks);
  };
  const std::vector<LayoutStackKey> all{kSceneAbove, kSceneBelow, third};
  const LayoutScene plain = scene.delta({.upsertBodies = upserts, .removedBodies = removed});
  // Slot 5 is new to the scene; its null entry keeps the node list as long as the body list.
  const LayoutScene given = sorted({node(1), node(2), node(3), nullptr}, all);
  EXPECT_TRUE(given.isDirectSuccessorOf(scene));
  EXPECT_EQ(stacksOf(given), stacksOf(plain));
  ASSERT_EQ(given.bodyCount(), plain.bodyCount());
  for (const LayoutSceneBodyRef b : plain.allBodies()) EXPECT_EQ(given.body(b.id()).value(), b.value());
  std::vector<LayoutBodyId> changed;
  for (const LayoutBodyId& id : given.changedBodies()) changed.push_back(id);
  // Slot 3 comes from both lists and appears once, merged into identity order.
  EXPECT_EQ(changed, (std::vector<LayoutBodyId>{sceneIdOf(1), sceneIdOf(2), sceneIdOf(3), sceneIdOf(4), sceneIdOf(5)}));
  // Only the candidates are noted.
  EXPECT_EQ(stacksOf(sorted({node(1), node(2), node(3), nullptr}, {third})), std::vector<LayoutStackKey>{third});
  // Taken as given: with no node, nothing says the body left a stack.
  LayoutSceneSortedBodies alone{.upserted = {&upserts[1]}, .upsertedOlds = {nullptr}};
  EXPECT_EQ(stacksOf(scene.deltaWithSortedBodiesInternal({}, std::move(alone), all)),
            std::vector<LayoutStackKey>{kSceneBelow});
  // Slot 1 really leaves the upper stack, which is among the candidates, but the null node hides
  // that: only its destination is named.
  LayoutSceneSortedBodies leftBelow{.upserted = {&upserts[0]}, .upsertedOlds = {nullptr}};
  EXPECT_EQ(stacksOf(scene.deltaWithSortedBodiesInternal({}, std::move(leftBelow), all)),
            std::vector<LayoutStackKey>{third});
  const auto refused = [&](LayoutSceneSortedBodies bodies) {
    return failure<LayoutStructuralError>(
        [&] { (void)scene.deltaWithSortedBodiesInternal({}, std::move(bodies), all); });
  };
  // Slot 2 before slot 1 is refused with the same message as a repeated identity, so the keys must
  // strictly increase.
  EXPECT_EQ(refused({.upserted = {&upserts[1], &upserts[0]}, .upsertedOlds = {node(2), node(1)}}),
            "scene delta inputs must contain distinct identities");
  EXPECT_EQ(refused({.removed = {&removed[0], &removed[0]}, .removedOlds = {node(3), node(3)}}),
            "scene delta inputs must contain distinct identities");
  // One body with an empty node list: a new body still needs its null entry.
  EXPECT_EQ(refused({.upserted = {&upserts[0]}}), "sorted scene delta bodies need a node entry each");
  EXPECT_EQ(failure<LayoutStructuralError>(
                [&] { (void)scene.deltaWithSortedBodiesInternal({.upsertBodies = {body(6)}}, {}, all); }),
            "scene delta with given bodies names no bodies of its own");
}

TEST(LayoutScene, DeltaSuccessionAndOrderChanges) {
  const LayoutScene scene({body(1), body(2)}, {orderOf(kSceneAbove, {sceneIdOf(1), sceneIdOf(2)})});
  // A reference into the scene's own orders, so that the insertion below starts from the stored
  // order and can be traced back to it.
  const auto& stored = scene.orders().find(kSceneAbove)->order;
  const auto next =
      scene.delta({.upsertOrders = {LayoutStackOrder{kSceneAbove, stored.inserted(0, {sceneIdOf(3)}), nullptr},
                                    orderOf(kSceneBelow, {sceneIdOf(4)})}});
  EXPECT_TRUE(next.isDirectSuccessorOf(scene));
  EXPECT_FALSE(scene.isDirectSuccessorOf(next));
  // Even an empty delta adds a step: its result succeeds next, not the scene two steps back.
  EXPECT_FALSE(next.delta({}).isDirectSuccessorOf(scene));
  EXPECT_FALSE(scene.isDirectSuccessorOf(scene));
  const auto change = next.orderChangeFor(kSceneAbove);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->inserted, std::vector<LayoutBodyId>{sceneIdOf(3)});
  // The change names its base by identity alone and does not hold the old order. The stored order
  // itself reports no change; the edit is read through the scene.
  EXPECT_FALSE(change->base.has_value());
  EXPECT_EQ(change->baseIdentity, stored.identity());
  EXPECT_EQ(next.orders().find(kSceneAbove)->order.change(), nullptr);
  EXPECT_EQ(next.orderChangeFor(kSceneBelow), nullptr);  // a stack new to the scene
  EXPECT_EQ(next.orderChangeFor({storylineHandleAt(7), ConnectionSide::above}), nullptr);
  // An order without history back to the old one carries no change.
  const auto unrelated = scene.delta({.upsertOrders = {orderOf(kSceneAbove, {sceneIdOf(2), sceneIdOf(1)})}});
  EXPECT_EQ(unrelated.orderChangeFor(kSceneAbove), nullptr);
}

}  // namespace
}  // namespace velmor::timeline::layout
