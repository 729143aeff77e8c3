/*
 * Checks a layout solver that stacks timed bodies outward from a boundary, giving each a lane, a
 * top and the bodies that support it. Small scenes are compared with placements worked out by
 * hand, and random or long ones with a slow pairwise solver written here. The rest edit a solved
 * scene through a delta, solve only the changed stacks from the previous layout, and expect the
 * result of solving the whole edited scene. Such a partial solve needs the policy and layout of
 * the base scene, and a scene made from that base by a delta.
 */
#include <random>

#include <gtest/gtest.h>

#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout::layout_solver_full_test {
namespace {

using namespace solver_fixture;

const LayoutBodyId A = idOf(1), B = idOf(2), C = idOf(3);

LayoutVersion solved(const std::vector<LayoutBody>& bodies, const LayoutPolicy& policy = twoStacks()) {
  return kTimelineLayoutSolver.solve(nullptr, nullptr, policy, sceneOf(bodies));
}

// A support is the earlier body that decided the value beside it: laneSupport the lane, topSupport
// the depth. An empty support means that nothing overlapping came before, so the body rests on the
// boundary.
struct Expected {
  LayoutBodyId id;
  std::int64_t lane;
  std::int64_t top;
  std::optional<LayoutBodyId> laneSupport;
  std::optional<LayoutBodyId> topSupport;
};

// Only the listed bodies are compared, so a case may leave out those it does not care about. A
// listed body must have been placed, because the result of placementOf is dereferenced without a
// check.
void expectPlacements(const LayoutVersion& v, const std::vector<Expected>& expected) {
  for (const auto& e : expected) {
    const auto p = v.placementOf(e.id);
    EXPECT_EQ(p->lane, e.lane) << e.id.toString();
    EXPECT_EQ(p->top, e.top) << e.id.toString();
    EXPECT_EQ(p->certificate.laneSupport, e.laneSupport) << e.id.toString();
    EXPECT_EQ(p->certificate.topSupport, e.topSupport) << e.id.toString();
  }
}

TEST(TimelineLayoutSolver, SingleBodiesRestOnTheBoundary) {
  // The first body keeps 6 clear of its boundary, so below the top is 136 + 6 = 142.
  expectPlacements(solved({bodyOf(1, 0, 100, 76)}), {{A, 1, 142, {}, {}}});
  // Above, depth grows upward and top is the edge farthest from the boundary: 48 - (6 + 76) = -34.
  expectPlacements(solved({bodyOf(1, 0, 100, 76, kAbove)}), {{A, 1, -34, {}, {}}});
}

TEST(TimelineLayoutSolver, GravityInSemanticOrder) {
  struct Case {
    const char* name;
    std::vector<LayoutBody> bodies;
    std::vector<Expected> expected;
  };
  // Depths run from the boundary at 136, with 6 before the first body and 4 between bodies. In the
  // first case A reaches 6 + 76 = 82, so B starts at 86 and its top is 222. In the third, A
  // reaches 16, B spans 20 to 30 and C starts at 34, which gives tops 156 and 170. In the last, C
  // meets only B, so it takes lane 3 although lane 1 is free over its time.
  const std::vector<Case> cases = {
      {"B rests on A", {bodyOf(1, 0, 100, 76), bodyOf(2, 50, 150, 92)}, {{A, 1, 142, {}, {}}, {B, 2, 222, A, A}}},
      {"touching bodies do not overlap", {bodyOf(1, 0, 100, 76), bodyOf(2, 100, 150, 92)}, {{B, 1, 142, {}, {}}}},
      {"C rests on B only",
       {bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10), bodyOf(3, 120, 200, 10)},
       {{B, 2, 156, A, A}, {C, 3, 170, B, B}}},
      {"ties go to the earlier body",
       {bodyOf(1, 0, 100, 10), bodyOf(2, 200, 300, 10), bodyOf(3, 50, 250, 10)},
       {{C, 2, 156, A, A}}},
      {"no hole is filled",
       {bodyOf(1, 0, 100, 10), bodyOf(2, 50, 300, 10), bodyOf(3, 200, 300, 10)},
       {{C, 3, 170, B, B}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectPlacements(solved(c.bodies), c.expected);
  }
}

TEST(TimelineLayoutSolver, AudioAdmission) {
  const auto audio = LayoutPlacementClass::audioOnly;
  const auto above = [&] { (void)solved({bodyOf(1, 0, 100, 10), bodyOf(2, 0, 100, 10, kAbove, audio)}); };
  EXPECT_EQ(failureOf<LayoutPolicyViolation>(above), "audio-only connected bodies are not admitted above Primary");

  // Written out instead of going through failureOf because the bodies carried by the exception are
  // checked as well as its message.
  try {
    (void)solved({bodyOf(1, 0, 100, 10, kBelow, audio), bodyOf(2, 50, 150, 10)});
    // Without this line a solve that throws nothing would pass the test.
    ADD_FAILURE() << "visual outward of audio was accepted";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "time-overlapping audio is inward of visual content");
    // The inward audio body comes first and the visual body outside it second.
    EXPECT_EQ(e.bodies(), (std::vector<LayoutBodyId>{A, B}));
  }
  // The same overlap is accepted once the audio body is the outer one: it rests on A in lane 2.
  const auto accepted = solved({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10, kBelow, audio)});
  EXPECT_EQ(accepted.placementOf(B)->lane, 2);
}

TEST(TimelineLayoutSolver, ValidationNamesTheFirstFault) {
  const auto policy = twoStacks();
  const auto body1 = bodyOf(1, 0, 10, 5), body2 = bodyOf(2, 0, 10, 5);
  const auto orderOf = [](const LayoutStackKey& key, std::vector<LayoutBodyId> ids) {
    return LayoutStackOrder{key, LayoutOrderSequence::of(ids), nullptr};
  };
  // A stack key that the policy does not know. Its order in the case below is empty, so the key
  // alone must be enough to raise the error.
  const LayoutStackKey unknown{storylineHandleAt(7), ConnectionSide::below};
  struct Case {
    const char* name;
    LayoutScene scene;
    std::string message;
  };
  // Each scene breaks one rule. In the second, A belongs to the stack below but is also listed in
  // the order above, and the error reported is the wrong stack. In the last, A is in a known stack
  // but in a domain which the policy does not give that stack.
  const std::vector<Case> cases = {
      {"missing", LayoutScene({body1, body2}, {orderOf(kBelow, {A})}),
       "bodies missing from semantic order: [" + B.toString() + "]"},
      {"twice", LayoutScene({body1}, {orderOf(kBelow, {A}), orderOf(kAbove, {A})}),
       "body " + A.toString() + " occurs in the wrong stack"},
      {"unknown body", LayoutScene({body1}, {orderOf(kBelow, {A, C})}),
       "order references missing body " + C.toString()},
      {"no policy", LayoutScene({}, {orderOf(unknown, {})}), "missing policy for stack " + unknown.toString()},
      {"no domain",
       LayoutScene({bodyOf(1, 0, 10, 5, kBelow, LayoutPlacementClass::visualLike, kInner)}, {orderOf(kBelow, {A})}),
       "body " + A.toString() + " has no domain policy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        failureOf<LayoutStructuralError>([&] { (void)kTimelineLayoutSolver.solve(nullptr, nullptr, policy, c.scene); }),
        c.message)
        << c.name;
  }
}

TEST(TimelineLayoutSolver, StacksWithoutBodiesStillGetPartitionsAndTrees) {
  // A scene with no orders at all still yields one tree and one partition for each of the policy's
  // two stacks, so readers can look up a stack without first asking whether it has bodies.
  const auto empty = kTimelineLayoutSolver.solve(nullptr, nullptr, twoStacks(), LayoutScene({}, {}));
  EXPECT_EQ(empty.localPlacementCount(), 0);
  EXPECT_EQ(empty.domainTrees().length(), 2);
  EXPECT_EQ(empty.partitionBodies().length(), 2);
  const auto oneSided = solved({bodyOf(1, 0, 10, 5)});
  ASSERT_NE(oneSided.domainTrees().find(kAbove), nullptr);
  EXPECT_EQ(oneSided.domainTrees().find(kAbove)->extentOf(kEditor), 0);
  // The extent is the far edge of the deepest body, 6 + 5 = 11, with no gap added after it. The
  // empty stack above has extent 0.
  EXPECT_EQ(oneSided.domainTrees().find(kBelow)->extentOf(kEditor), 11);
}

TEST(TimelineLayoutSolver, DomainsAreSolvedApartAndProjectedOutward) {
  const auto outer = [](int slot) {
    return bodyOf(slot, 0, 100, 10, kNested, LayoutPlacementClass::visualLike, kOuter);
  };
  const auto v =
      solved({bodyOf(1, 0, 100, 20, kNested, LayoutPlacementClass::visualLike, kInner), outer(2)}, threeStacks());
  EXPECT_EQ(v.localPlacement(B)->lane(), 1);  // not resting on A: another partition
  // The inner domain reaches 6 + 20 = 26, and the outer one starts its own 6 beyond that, from a
  // boundary at 300. Only the projected top includes the inner extent; the local lane does not
  // know of A.
  EXPECT_EQ(v.placementOf(B)->top, 300 + 26 + 6);
}

TEST(TimelineLayoutSolver, DepthOverflowIsReported) {
  // The near depth of 6 fits, but adding this height passes the largest signed 64-bit value by 3,
  // so the failure arises in the far depth and not in the body itself.
  const auto tall = bodyOf(1, 0, 10, std::numeric_limits<std::int64_t>::max() - 3);
  EXPECT_EQ(failureOf<LayoutNumericOverflow>([&] { (void)solved({tall}); }),
            "signed 64-bit overflow during body far depth");
}

// The placement rule written out pairwise, independent of the trees.
std::map<LayoutBodyId, LayoutPlacement> referenceSolve(const LayoutPolicy& policy, const LayoutScene& scene) {
  std::map<LayoutBodyId, LayoutPlacement> out;
  // Far edge of each placed body as a depth from its boundary, growing outward on both sides.
  // Keeping depths instead of tops lets one rule serve stacks above and below.
  std::map<LayoutBodyId, std::int64_t> far;
  for (const auto& node : scene.orders()) {
    // The policy must cover every stack in the scene, since the lookup is dereferenced directly.
    const LayoutStackPolicy& stack = *policy.stacks().find(node.key);
    // The bodies of this stack already placed, in semantic order. Ties depend on that order, and
    // each entry must already be in out and far, which is why a body is added only after its own
    // placement is stored.
    std::vector<LayoutBody> earlier;
    for (const auto& id : node.value.order) {
      const LayoutBody body = scene.body(id).value();
      // Lane and reach are searched separately and may come from different bodies. Over a lane 1
      // body reaching depth 46 and a lane 2 body reaching 22, the next body takes lane 3 from the
      // second and starts at 50 because of the first.
      std::int64_t lane = 0, reach = 0;
      std::optional<LayoutBodyId> laneSupport, topSupport;
      for (const LayoutBody* e = earlier.data(); e != earlier.data() + earlier.size(); ++e) {
        // Times are half-open, so a body that ends at 100 does not meet one that starts at 100.
        // Bodies of another domain in the same stack are passed over too, as each partition is
        // stacked by itself.
        if (e->partition() != body.partition() || e->end() <= body.start() || body.end() <= e->start()) continue;
        // The comparison is strict so that the earliest body keeps the support when several share
        // the highest lane. The reach below follows the same rule.
        if (out.at(e->id()).lane > lane) {
          lane = out.at(e->id()).lane;
          laneSupport = e->id();
        }
        if (far.at(e->id()) > reach) {
          reach = far.at(e->id());
          topSupport = e->id();
        }
      }
      // The gap is 4 after a supporting body and 6 after the boundary.
      const std::int64_t nearDepth = topSupport ? reach + 4 : 6;
      far[id] = nearDepth + body.height();
      // Top is the smaller coordinate on both sides: the far edge above the boundary, the near
      // edge below it.
      const std::int64_t top =
          stack.isAbove() ? stack.primaryBoundary() - far[id] : stack.primaryBoundary() + nearDepth;
      out.emplace(id, LayoutPlacement{id, lane + 1, top, body.height(), body.partition(), {laneSupport, topSupport}});
      earlier.push_back(body);
    }
  }
  return out;
}

// On a grain of 10 ticks bodies meet edge to edge; on a grain of 1 they also overlap by one tick.
TEST(TimelineLayoutSolver, AgreesWithPairwiseReferenceOnRandomScenes) {
  // A fixed seed draws the same numbers on every run, so a reported round can be reproduced with
  // the same standard library; how std::shuffle uses the generator may differ between libraries.
  std::mt19937_64 random(20261215);
  const auto policy = threeStacks();
  for (int round = 0; round < 2000; ++round) {
    const std::int64_t grain = round < 1000 ? 10 : 1;
    const int n = 1 + static_cast<int>(random() % 60);
    std::vector<LayoutBody> bodies;
    for (int i = 0; i < n; ++i) {
      const auto start = static_cast<std::int64_t>(random() % 50) * grain;
      // One grain is added to the random part so that no body has zero length: 10 to 200 ticks on
      // the coarse grain, 1 to 20 on the fine one.
      const auto length = grain + static_cast<std::int64_t>(random() % 20) * grain;
      const auto height = 1 + static_cast<std::int64_t>(random() % 90);
      const LayoutStackKey key = std::vector{kAbove, kBelow, kNested}[random() % 3];
      // The domain has to suit the stack: the nested stack is split into an inner and an outer
      // domain, the others use the editor domain.
      const LayoutDomainId domain = key == kNested ? (random() % 2 ? kInner : kOuter) : kEditor;
      bodies.push_back(bodyOf(i, start, start + length, height, key, LayoutPlacementClass::visualLike, domain));
    }
    // Mixes identities, times and stacking order, so that a solver which sorted by identity or
    // start time would disagree with the reference.
    std::shuffle(bodies.begin(), bodies.end(), random);
    const auto scene = sceneOf(bodies);
    const auto layout = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene);
    const auto reference = referenceSolve(policy, scene);
    // The loop below visits only the reference's bodies, so a surplus placement would go unnoticed
    // without this count.
    ASSERT_EQ(layout.localPlacementCount(), static_cast<std::int64_t>(reference.size()));
    for (const auto& [id, expected] : reference) {
      // Comparing the descriptions first gives a readable difference on failure; readsAs then
      // checks the solver's own comparison against the same placement.
      ASSERT_EQ(describe(layout.localPlacement(id).value()), describe(expected)) << "round " << round;
      ASSERT_TRUE(layout.localPlacement(id).readsAs(expected)) << "round " << round;
    }
  }
}

// A long stack in time order is solved over a flat list of runs; where the order then leaves time
// order, the runs go over to a tree mid-solve. Both give what the pairwise reference gives.
TEST(TimelineLayoutSolver, AgreesWithPairwiseReferenceOnLongStacks) {
  std::mt19937_64 random(20261219);
  const auto policy = threeStacks();
  // With a tail of 0 the shuffle gets an empty range and the whole stack stays in time order. With
  // 600, the first 1200 bodies are in order and the rest are not, so the order breaks well into
  // the solve.
  for (const std::size_t shuffledTail : {std::size_t{0}, std::size_t{600}}) {
    std::vector<LayoutBody> bodies;
    for (int i = 0; i < 1800; ++i) {
      // The random part is at most 4 and the step is 7, so starts strictly increase: body 0 starts
      // by 4 and body 1 no earlier than 7. Lengths of up to 40 let a body meet several of its
      // neighbours.
      const std::int64_t start = i * 7 + static_cast<std::int64_t>(random() % 5);
      const std::int64_t length = 1 + static_cast<std::int64_t>(random() % 40);
      bodies.push_back(bodyOf(i, start, start + length, 1 + static_cast<std::int64_t>(random() % 30), kBelow));
    }
    std::shuffle(bodies.end() - static_cast<std::ptrdiff_t>(shuffledTail), bodies.end(), random);
    const auto scene = sceneOf(bodies);
    const auto layout = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene);
    for (const auto& [id, expected] : referenceSolve(policy, scene)) {
      ASSERT_EQ(describe(layout.localPlacement(id).value()), describe(expected)) << "tail " << shuffledTail;
      ASSERT_TRUE(layout.localPlacement(id).readsAs(expected)) << "tail " << shuffledTail;
    }
  }
}

// Solving only the stacks a delta changed gives what solving the whole edited scene gives, its
// failures included; the stacks left alone share previous's placements.
TEST(TimelineLayoutSolver, ChangedStacksSolveEqualsWholeSolve) {
  const LayoutPolicy policy = threeStacks();
  std::vector<LayoutBody> bodies;
  // The remainder by 3 deals the bodies out: 3, 6, 9 and 12 above, 1, 4, 7 and 10 below, 2, 5, 8
  // and 11 nested. Neighbours in a stack start 60 apart and last 70, so above and below each
  // overlaps the next by 10.
  for (int i = 1; i <= 12; ++i) {
    const LayoutStackKey key = std::vector{kAbove, kBelow, kNested}[static_cast<std::size_t>(i % 3)];
    const LayoutDomainId domain = key == kNested ? (i % 2 ? kInner : kOuter) : kEditor;
    bodies.push_back(bodyOf(i, i * 20, i * 20 + 70, 10 + i, key, LayoutPlacementClass::visualLike, domain));
  }
  const LayoutScene base = sceneOf(bodies);
  const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  const auto orderOf = [&](const LayoutStackKey& key) { return base.orders().find(key)->order; };
  const auto body = [&](int slot) { return base.body(idOf(slot)).value(); };
  struct Case {
    const char* name;
    LayoutSceneDelta delta;
    // Whether the edited scene must be rejected. The partial solve then has to fail with the whole
    // solve's message.
    bool fails = false;
  };
  const LayoutBody moved = bodyOf(3, 40, 120, 30, kNested, LayoutPlacementClass::visualLike, kInner);
  // The order ranges follow from the dealing above: body 3 is first in its stack, hence the range
  // 0 to 1, and body 5 is second in the nested one, hence 1 to 2. The body outside every order
  // comes with no order change on purpose.
  const std::vector<Case> cases = {
      {"reshape below", {.upsertBodies = {body(4).copyWith(0, 400)}}},
      {"above to nested",
       {.upsertBodies = {moved},
        .upsertOrders = {{kAbove, orderOf(kAbove).erased(0, 1), nullptr},
                         {kNested, orderOf(kNested).inserted(0, {moved.id()}), nullptr}}}},
      {"remove a body",
       {.removedBodies = {idOf(5)}, .upsertOrders = {{kNested, orderOf(kNested).erased(1, 2), nullptr}}}},
      {"drop a stack", {.removedBodies = {idOf(1), idOf(4), idOf(7), idOf(10)}, .removedStacks = {kBelow}}},
      {"body outside every order", {.upsertBodies = {bodyOf(40, 0, 10, 10)}}, true},
      {"audio above",
       {.upsertBodies = {LayoutBody(idOf(3), 0, 50, 10, LayoutPartition{kAbove, kEditor},
                                    LayoutPlacementClass::audioOnly)}},
       true},
  };
  // Returns an empty string when nothing is thrown, so one comparison covers both outcomes: equal
  // messages, or success on both sides.
  const auto failure = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutScene edited = base.delta(c.delta);
    std::optional<LayoutVersion> whole;
    const std::string expected =
        failure([&] { whole = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited); });
    std::optional<LayoutVersion> part;
    EXPECT_EQ(failure([&] { part = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, edited); }),
              expected);
    EXPECT_EQ(!whole, c.fails) << expected;
    if (!whole) continue;
    ASSERT_TRUE(part);
    expectSameLayout(*whole, *part, c.name);
    // A stack left alone keeps its stored objects.
    for (const auto& node : previous.storedLocalPlacements()) {
      // The stack is the one the body had before the edit. Placements of a changed stack may be
      // rebuilt, so identity is asked only of the others.
      if (edited.changedStacks().contains(node.value->partition.key)) continue;
      // This compares the stored references and not the values: a placement that was rebuilt with
      // equal contents would fail here.
      EXPECT_EQ(*part->storedLocalPlacements().find(node.key), node.value) << node.key.toString();
    }
  }
}

// Every stack solved again, over enough bodies that the previous layout lends the reverse supports
// of the bodies whose supporter stays: a ripple, a removed supporter and a change that moves most
// supporters each give the whole solve's layout.
TEST(TimelineLayoutSolver, EveryStackSolvedAgainEqualsWholeSolve) {
  const LayoutPolicy policy = twoStacks();
  std::vector<LayoutBody> bodies;
  for (int i = 1; i <= 240; ++i) {
    // Bodies i and i + 1 of an even i share the same multiple of 30 but lie in different stacks.
    // The remainders vary starts and lengths, so supports are not all the previous body of the
    // stack.
    const std::int64_t start = (i / 2) * 30 + (i % 5) * 7;
    bodies.push_back(bodyOf(i, start, start + 60 + (i % 7) * 15, 10 + i % 9, i % 2 ? kAbove : kBelow));
  }
  const LayoutScene base = sceneOf(bodies);
  const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  const auto body = [&](int slot) { return base.body(idOf(slot)).value(); };
  const auto rippled = [&](std::int64_t from, std::int64_t delta) {
    std::vector<LayoutBody> moved;
    for (const LayoutBody& b : bodies) {
      if (b.start() >= from) moved.push_back(b.copyWith(b.start() + delta, b.end() + delta));
    }
    return moved;
  };
  // Body 41 serves to find a body that is known to support another, so that removing it is sure to
  // leave a dependant without its support.
  const std::optional<LayoutBodyId> laneSupport = previous.localPlacement(idOf(41))->certificate().laneSupport;
  ASSERT_TRUE(laneSupport);
  const LayoutBodyId supporter = *laneSupport;
  const LayoutStackKey supporterStack = previous.localPlacement(supporter)->partition().key;
  const LayoutOrderSequence& order = base.orders().find(supporterStack)->order;
  const std::int64_t rank = order.rankOf(supporter);
  std::vector<LayoutBody> grown;
  // Two bodies on each side now span 0 to 4000, past the start of every other body, so the later
  // bodies of both stacks meet them.
  for (int i = 1; i <= 4; ++i) grown.push_back(body(i).copyWith(0, 4000));
  // Each delta must touch both stacks. Removing the supporter changes only its own, so a ripple
  // from 3000 on brings in the other. The supporter overlaps body 41, which ends at 757, so it
  // starts far before 3000 and is never both moved and removed.
  const std::vector<std::pair<const char*, LayoutSceneDelta>> cases = {
      {"ripple both stacks", {.upsertBodies = rippled(1800, -40)}},
      {"ripple apart", {.upsertBodies = rippled(1800, 500)}},
      {"remove a supporter",
       {.upsertBodies = rippled(3000, -15),
        .removedBodies = {supporter},
        .upsertOrders = {{supporterStack, order.erased(rank, rank + 1), nullptr}}}},
      {"most supporters move", {.upsertBodies = grown}},
  };
  for (const auto& [name, delta] : cases) {
    const LayoutScene edited = base.delta(delta);
    ASSERT_EQ(edited.changedStacks().length(), 2) << name;
    const LayoutVersion whole = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited);
    expectSameLayout(whole, kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, edited), name);
  }
}

// A chain below, each body resting on the one before it (identities 1 to chain), and bodies above
// spread apart (the next above identities).
std::vector<LayoutBody> chainAndBodiesAbove(int chain, int above) {
  std::vector<LayoutBody> bodies;
  // The step of 80 is shorter than the length of 100, so a body meets the next one for 20 ticks
  // and never the one after. Body i is therefore in lane i, and each link adds 14 in depth, its
  // height of 10 and the gap of 4.
  for (int i = 1; i <= chain; ++i) bodies.push_back(bodyOf(i, i * 80, i * 80 + 100, 10));
  // The step of 200 leaves 100 ticks free between neighbours, so these bodies all stay in lane 1,
  // also when they are moved together.
  for (int i = chain + 1; i <= chain + above; ++i) bodies.push_back(bodyOf(i, i * 200, i * 200 + 100, 10, kAbove));
  return bodies;
}

// A small stack's run moved in time among many still bodies of another stack: the solve keeps the
// run as a frame and joins the few bodies it placed by lookups. The scene names every moved body
// (it holds no runs), so the bodies whose placement reads otherwise, a framed member moved in depth
// among them, are exactly the ones listed as differing.
TEST(TimelineLayoutSolver, ARunFramedAmongManyStillBodiesListsWhatReadsOtherwise) {
  const LayoutPolicy policy = twoStacks();
  const std::vector<LayoutBody> bodies = chainAndBodiesAbove(100, 2000);
  const LayoutScene base = sceneOf(bodies);
  const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  const LayoutOrderSequence& order = base.orders().find(kBelow)->order;
  const auto rippled = [&](int first, std::int64_t delta) {
    std::vector<LayoutBody> moved;
    for (int i = first; i <= 100; ++i) {
      const LayoutBody& b = bodies[static_cast<std::size_t>(i - 1)];
      moved.push_back(b.copyWith(b.start() + delta, b.end() + delta));
    }
    return moved;
  };
  struct Case {
    const char* name;
    LayoutSceneDelta delta;
    bool movesPlacements;
  };
  // Taking out body 4 and moving the rest by -80 puts body 5 at 320, where 4 was, so it rests on 3
  // and the run drops one lane and 14 in depth. Pushing the run from 5 on right by 5000 parts it
  // from 4, so it falls to the boundary. Pushing the whole chain keeps every lane, top and
  // support, as placements hold no times.
  const std::vector<Case> cases = {
      {"one down the chain",
       {.upsertBodies = rippled(5, -80),
        .removedBodies = {idOf(4)},
        .upsertOrders = {{kBelow, order.erased(3, 4), nullptr}}},
       true},
      {"pushed right", {.upsertBodies = rippled(5, 5000)}, true},
      {"all pushed right", {.upsertBodies = rippled(1, 5000)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutScene edited = base.delta(c.delta);
    std::optional<std::vector<LayoutBodyId>> differing;
    const LayoutVersion part = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, edited, &differing);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited), part, c.name);
    ASSERT_EQ(part.placementFrames().length(), 1u);
    std::vector<LayoutBodyId> readOtherwise;
    for (int i = 1; i <= 100; ++i) {
      const LayoutLocalPlacementRef then = previous.localPlacement(idOf(i));
      const LayoutLocalPlacementRef now = part.localPlacement(idOf(i));
      // A removed body has no placement now and counts as reading otherwise. Identities are
      // visited in ascending order, so the solver's list must be sorted the same way, and it must
      // name none of the still bodies above.
      if (!now || !now.readsAs(then.value())) readOtherwise.push_back(idOf(i));
    }
    ASSERT_TRUE(differing);
    EXPECT_EQ(*differing, readOtherwise);
    // The removed body alone accounts for one entry, so more than one proves that a surviving body
    // moved too.
    EXPECT_EQ(std::ssize(readOtherwise) > 1, c.movesPlacements);
  }
}

// A ripple of a long chain below is kept as a frame, but not where a body of the stack is audio-only
// before the edit or after it (a lone body apart from the chain, so no visual body meets it): the
// run's solve holds no audio, so that stack is solved afresh. Each equals the whole solve.
TEST(TimelineLayoutSolver, AStackWithAnAudioOnlyBodyBeforeOrAfterIsNotFramed) {
  const LayoutPolicy policy = twoStacks();
  constexpr auto kVisual = LayoutPlacementClass::visualLike;
  constexpr auto kAudio = LayoutPlacementClass::audioOnly;
  // Ends at 40 while the chain starts at 80. Being first in the order, it would as audio lie
  // inward of any visual body it met, and that is refused.
  const auto lone = [](LayoutPlacementClass placementClass) { return bodyOf(300, 0, 40, 10, kBelow, placementClass); };
  struct Case {
    const char* name;
    LayoutPlacementClass before;
    LayoutPlacementClass after;
    // How many frames the partial solve must keep: one when the run was framed, none when the
    // stack was solved afresh. Comparing layouts alone could not tell the two apart.
    std::uint32_t frames;
  };
  const std::vector<Case> cases = {{"all visual", kVisual, kVisual, 1},
                                   {"audio throughout", kAudio, kAudio, 0},
                                   {"made audio", kVisual, kAudio, 0},
                                   {"made visual", kAudio, kVisual, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LayoutBody> bodies{lone(c.before)};
    for (int i = 1; i <= 200; ++i) bodies.push_back(bodyOf(i, i * 80, i * 80 + 100, 10));
    const LayoutScene base = sceneOf(bodies);
    const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
    std::vector<LayoutBody> moved{lone(c.after)};
    // The lone body holds index 0, so here index i is also identity i. The shift of 40 opens a
    // gap: body 5 now starts at 440, after body 4 ends at 420, so the run changes depth as well as
    // time.
    for (std::size_t i = 5; i <= 200; ++i)
      moved.push_back(bodies[i].copyWith(bodies[i].start() + 40, bodies[i].end() + 40));
    const LayoutScene edited = base.delta({.upsertBodies = moved});
    const LayoutVersion part = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, edited);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited), part, c.name);
    EXPECT_EQ(part.placementFrames().length(), c.frames);
  }
}

// A chain below (each body resting on the one before it) whose head changes while a long ripple
// above moves most changed bodies: the chain's tail keeps its times and moves in depth alone (its
// first body grown taller) or in lane and depth (a body put under its second one), so the solve
// frames it with no time delta. Each equals the whole solve, and so does a ripple of the chain
// solved from the framed layout, read through that frame.
TEST(TimelineLayoutSolver, ARunFramedInLaneAndDepthButNotInTimeEqualsWholeSolve) {
  const LayoutPolicy policy = twoStacks();
  const std::vector<LayoutBody> bodies = chainAndBodiesAbove(200, 700);
  const LayoutScene base = sceneOf(bodies);
  const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  std::vector<LayoutBody> rippledAbove;
  for (int i = 201; i <= 900; ++i) {
    const LayoutBody& b = bodies[static_cast<std::size_t>(i - 1)];
    rippledAbove.push_back(b.copyWith(b.start() + 40, b.end() + 40));
  }
  const LayoutOrderSequence& below = base.orders().find(kBelow)->order;
  // Placed first in the order, it meets bodies 1 (80 to 180) and 2 (160 to 260) and takes lane 1,
  // reaching 6 + 25 = 31. Body 1 then starts at depth 35 instead of 6, so the chain moves out by
  // one lane and 29 in depth.
  const LayoutBody under = bodyOf(1000, 165, 170, 25);
  struct Case {
    const char* name;
    LayoutSceneDelta delta;
    bool movesLane;
  };
  std::vector<LayoutBody> taller = rippledAbove;
  // Only the height changes, from 10 to 30, so body 1 keeps its lane while the rest of the chain
  // moves 20 deeper. The body is built anew because copyWith is given only times in these tests.
  taller.push_back(
      LayoutBody(idOf(1), 80, 180, 30, LayoutPartition{kBelow, kEditor}, LayoutPlacementClass::visualLike));
  std::vector<LayoutBody> withUnder = rippledAbove;
  withUnder.push_back(under);
  const std::vector<Case> cases = {
      {"depth alone", {.upsertBodies = taller}, false},
      {"lane and depth",
       {.upsertBodies = withUnder, .upsertOrders = {{kBelow, below.inserted(0, {under.id()}), nullptr}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutScene edited = base.delta(c.delta);
    const LayoutVersion part = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, edited);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited), part, c.name);
    // The chain's tail reads through a frame that moved it as far as the chain moved, not in time.
    const LayoutLocalPlacementRef tail = part.localPlacement(idOf(150));
    const LayoutLocalPlacementRef then = previous.localPlacement(idOf(150));
    // Makes sure that the edit left the tail's time alone; otherwise the shift checked next would
    // not show a move in lane and depth only.
    ASSERT_EQ(edited.body(idOf(150))->start(), base.body(idOf(150))->start());
    EXPECT_EQ(tail.shift(), (LayoutPlacementShift{tail.lane() - then.lane(), tail.top() - then.top()}));
    EXPECT_GT(tail.top(), then.top());
    EXPECT_EQ(tail.lane() != then.lane(), c.movesLane);
    std::vector<LayoutBody> rippledBelow;
    // Body 100 moves from 8000 to 8030, past the end of body 99 at 8020, so the run parts from the
    // chain. Its placements must change again, on top of the shift they are already read through.
    for (int i = 100; i <= 200; ++i) {
      const LayoutBody b = edited.body(idOf(i)).value();
      rippledBelow.push_back(b.copyWith(b.start() + 30, b.end() + 30));
    }
    const LayoutScene next = edited.delta({.upsertBodies = rippledBelow});
    // The second solve starts from part, not previous, so that its input already holds a frame.
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, next),
                     kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, part, next),
                     std::string(c.name) + " then rippled below");
  }
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_solver_full_test
