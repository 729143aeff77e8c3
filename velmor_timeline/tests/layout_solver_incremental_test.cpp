#include <random>
#include <set>

#include <gtest/gtest.h>

#include "layout_solver_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_algebra.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout::layout_solver_incremental_test {
namespace {

using namespace solver_fixture;
using Ids = std::vector<LayoutBodyId>;

const char* const kNotEligible = "scene delta is not eligible for certificate-local reflow";

LayoutStackOrder orderWith(const LayoutScene& scene, const LayoutStackKey& key,
                           const std::function<LayoutOrderSequence(const LayoutOrderSequence&)>& edit) {
  const LayoutStackOrder* order = scene.orders().find(key);
  return LayoutStackOrder{key, edit(order != nullptr ? order->order : LayoutOrderSequence()), nullptr};
}

struct Solved {
  LayoutPolicy policy = twoStacks();
  LayoutScene scene;
  LayoutVersion layout;

  explicit Solved(const std::vector<LayoutBody>& bodies, LayoutPolicy p = twoStacks())
      : policy(std::move(p)),
        scene(sceneOf(bodies)),
        layout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene)) {}

  // The incremental result, checked against the full solve of the same scene.
  IncrementalLayoutResult step(const LayoutSceneDelta& delta) {
    const LayoutScene next = scene.delta(delta);
    EXPECT_TRUE(kTimelineIncrementalLayoutSolver.canApply(policy, layout, next));
    auto result = kTimelineIncrementalLayoutSolver.solve(nullptr, policy, layout, next);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, next), result.layout, "step");
    return result;
  }
};

TEST(TimelineIncrementalLayoutSolver, AppendPlacesOnlyTheNewBody) {
  Solved s({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10)});
  const auto result = s.step(
      {.upsertBodies = {bodyOf(3, 0, 200, 10)},
       .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.inserted(o.length(), {idOf(3)}); })}});
  EXPECT_EQ(result.changedBodies, (Ids{idOf(3)}));
  EXPECT_EQ(result.metrics.resolvedBodies, 1);
  EXPECT_TRUE(result.domainShifts.empty());
  EXPECT_EQ(result.layout.placementOf(idOf(3))->lane, 3);
}

TEST(TimelineIncrementalLayoutSolver, InsertInTheMiddleMovesOnlyLaterOverlappingBodies) {
  Solved s({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10), bodyOf(3, 500, 600, 10)});
  const auto result =
      s.step({.upsertBodies = {bodyOf(4, 0, 100, 10)},
              .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.inserted(1, {idOf(4)}); })}});
  EXPECT_EQ(result.changedBodies, (Ids{idOf(2), idOf(4)}));
}

TEST(TimelineIncrementalLayoutSolver, RemovingASupportReplacesItsDependants) {
  Solved s({bodyOf(1, 0, 300, 10), bodyOf(2, 0, 100, 10), bodyOf(3, 200, 300, 10)});
  const auto result =
      s.step({.removedBodies = {idOf(1)},
              .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.erased(0, 1); })}});
  EXPECT_EQ(result.changedBodies, (Ids{idOf(1), idOf(2), idOf(3)}));
  EXPECT_FALSE(result.layout.laneReverseSupports().containsKey(idOf(1)));
  EXPECT_FALSE(result.layout.topReverseSupports().containsKey(idOf(1)));
  EXPECT_EQ(result.layout.placementOf(idOf(3))->lane, 1);
}

TEST(TimelineIncrementalLayoutSolver, UnchangedPlacementStopsThePropagation) {
  // 2 rests on 1; 3 rests on 2. Shortening 1 away from its overlap leaves 2 where it is.
  Solved s({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10), bodyOf(3, 120, 200, 10)});
  const auto result = s.step({.upsertBodies = {bodyOf(1, 0, 90, 10)}, .upsertOrders = {}});
  EXPECT_EQ(result.changedBodies, (Ids{idOf(1)}));
  EXPECT_EQ(result.metrics.placementChanges, 0);
  EXPECT_EQ(result.metrics.resolvedBodies, 2);  // 1 and 2, never 3
}

TEST(TimelineIncrementalLayoutSolver, AReorderPlacesTheMovedBodyAndTheBodiesItReaches) {
  Solved s({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 20), bodyOf(3, 60, 70, 10)});
  const LayoutStackOrder* order = s.scene.orders().find(kBelow);
  const auto moved = kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::begin(), {idOf(2)}, *order);
  const auto result = s.step({.upsertOrders = {moved}});
  EXPECT_EQ(result.layout.placementOf(idOf(2))->lane, 1);
  EXPECT_EQ(result.layout.placementOf(idOf(1))->lane, 2);
}

// Fifty bodies over one span, each resting on the one before: one of them shifting within the span
// can lift no later body above its own support, so only it and the body resting on it are placed
// again; growing taller, it lifts every later one.
TEST(TimelineIncrementalLayoutSolver, AChangedBodyPlacesOnlyTheLaterBodiesItCanReach) {
  std::vector<LayoutBody> stack;
  for (int i = 1; i <= 50; ++i) stack.push_back(bodyOf(i, i, 1000 + i, 10));
  Solved s(stack);
  const auto shifted = s.step({.upsertBodies = {bodyOf(25, 30, 1030, 10)}});
  EXPECT_EQ(shifted.metrics.resolvedBodies, 2);
  EXPECT_EQ(shifted.changedBodies, (Ids{idOf(25)}));
  const auto taller = s.step({.upsertBodies = {bodyOf(25, 25, 1025, 30)}});
  EXPECT_EQ(taller.changedBodies.size(), 26U);
}

// 4 rests on 3, which rests on 2; 1 comes first in the order, in lane 1 away from them. Moved
// under 4, keeping its own place: where its far edge reaches exactly as far as 3's, the tie goes to
// the earlier body and 4 rests on 1; a shade shallower, 4 keeps its supports and is left alone.
TEST(TimelineIncrementalLayoutSolver, AMovedBodyThatTiesALaterBodysSupportTakesItsPlace) {
  struct Case {
    std::int64_t height;
    int topSupport;
    Ids changed;
  };
  for (const Case& c : {Case{16, 1, Ids{idOf(1), idOf(4)}}, Case{15, 3, Ids{idOf(1)}}}) {
    Solved s({bodyOf(1, 300, 400, c.height), bodyOf(2, 0, 100, 10), bodyOf(3, 50, 150, 2), bodyOf(4, 120, 200, 1)});
    ASSERT_EQ(s.layout.placementOf(idOf(4))->certificate.topSupport, idOf(3));
    const auto result = s.step({.upsertBodies = {bodyOf(1, 180, 280, c.height)}});
    EXPECT_EQ(result.changedBodies, c.changed) << c.height;
    EXPECT_EQ(result.layout.placementOf(idOf(4))->certificate.topSupport, idOf(c.topSupport)) << c.height;
    EXPECT_EQ(result.layout.placementOf(idOf(4))->certificate.laneSupport, idOf(3)) << c.height;
  }
}

// A chain of 3,000 bodies, each overlapping the next and placed on it: taking out the first moves
// every later one, while trimming the last moves nothing else. Near the end the cascade can cost no
// more than two thirds of a fresh solve of the stack, so the reflow may spend a whole one (half of
// it is not enough); from the middle it passes that and saves nothing, and where the same chain
// overlaps itself densely its dependants reach past a fresh solve: both go afresh at once.
TEST(TimelineIncrementalLayoutSolver, AReflowIsBoundedByAFreshSolveOfItsStacks) {
  std::vector<LayoutBody> chain;
  for (int i = 0; i < 3'000; ++i) chain.push_back(bodyOf(i + 1, i * 100, i * 100 + 150, 10));
  Solved s(chain);
  const LayoutScene cascade =
      s.scene.delta({.removedBodies = {idOf(1)},
                     .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.erased(0, 1); })}});
  const LayoutScene local = s.scene.delta({.upsertBodies = {bodyOf(3'000, 299'900, 299'950, 10)}});
  const auto& solver = kTimelineIncrementalLayoutSolver;
  const std::int64_t fresh = 2'999 * solver.kFreshSolveWork;
  // Re-placing every later body costs more than a fresh solve: none, the solve goes afresh at once;
  // given that much, the reflow is abandoned, given more it ends.
  EXPECT_FALSE(solver.reflowBudget(s.layout, cascade).has_value());
  EXPECT_FALSE(solver.reflowWithin(fresh, nullptr, s.policy, s.layout, cascade));
  EXPECT_TRUE(solver.reflowWithin(4 * fresh, nullptr, s.policy, s.layout, cascade));
  // Near the end of the chain the cascade cannot pass a fresh solve: it may spend a whole one.
  const LayoutScene tailCascade = s.scene.delta(
      {.removedBodies = {idOf(2'001)},
       .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.erased(2'000, 2'001); })}});
  EXPECT_EQ(solver.reflowBudget(s.layout, tailCascade), 2'999 * solver.kFreshSolveWork);
  EXPECT_TRUE(solver.reflowWithin(fresh, nullptr, s.policy, s.layout, tailCascade));
  const LayoutScene midCascade = s.scene.delta(
      {.removedBodies = {idOf(1'201)},
       .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.erased(1'200, 1'201); })}});
  EXPECT_FALSE(solver.reflowBudget(s.layout, midCascade).has_value());
  const std::optional<std::int64_t> budget = solver.reflowBudget(s.layout, local);
  ASSERT_TRUE(budget.has_value());
  EXPECT_TRUE(solver.reflowWithin(*budget, nullptr, s.policy, s.layout, local).has_value());
  std::vector<LayoutBody> dense;
  for (int i = 0; i < 3'000; ++i) dense.push_back(bodyOf(i + 1, i, i + 1'000, 10));
  Solved d(dense);
  const LayoutScene denseCascade =
      d.scene.delta({.removedBodies = {idOf(1)},
                     .upsertOrders = {orderWith(d.scene, kBelow, [](const auto& o) { return o.erased(0, 1); })}});
  EXPECT_FALSE(solver.reflowBudget(d.layout, denseCascade).has_value());
  expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, d.policy, denseCascade),
                   solver.solve(nullptr, d.policy, d.layout, denseCascade).layout, "dense");
  // A body entering the dense chain near its front pushes the crowd it meets and, through them, the
  // rest: solved afresh at once. Entering at the end it pushes nothing and is reflowed.
  const auto entering = [&](std::int64_t at) {
    return d.scene.delta(
        {.upsertBodies = {bodyOf(3'001, 500, 1'500, 10)},
         .upsertOrders = {orderWith(d.scene, kBelow, [&](const auto& o) { return o.inserted(at, {idOf(3'001)}); })}});
  };
  const LayoutScene early = entering(1);
  const LayoutScene last = entering(3'000);
  EXPECT_FALSE(solver.reflowBudget(d.layout, early).has_value());
  EXPECT_TRUE(solver.reflowBudget(d.layout, last).has_value());
  for (const auto& [name, next] : {std::pair{"early", early}, std::pair{"last", last}}) {
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, d.policy, next),
                     solver.solve(nullptr, d.policy, d.layout, next).layout, name);
  }
  for (const auto& [name, next] : {std::pair{"cascade", cascade}, std::pair{"tail cascade", tailCascade},
                                   std::pair{"mid cascade", midCascade}, std::pair{"local", local}}) {
    const auto reflowed = solver.reflow(nullptr, s.policy, s.layout, next);
    const auto solved = solver.solve(nullptr, s.policy, s.layout, next);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, s.policy, next), solved.layout, name);
    expectSameLayout(reflowed.layout, solved.layout, name);
    EXPECT_EQ(solved.changedBodies, reflowed.changedBodies) << name;
    EXPECT_EQ(solved.domainShifts, reflowed.domainShifts) << name;
  }
  // Every later body moved; the abandoned reflow left the previous layout as it was.
  EXPECT_EQ(solver.solve(nullptr, s.policy, s.layout, cascade).changedBodies.size(), 3'000U);
  EXPECT_EQ(s.layout.placementOf(idOf(2))->lane, 2);
}

// A long body carrying forty short ones, then 3,000 bodies that rest on nothing: taking it out
// could reach every later body by their count, but its dependants are followed and found few, so
// the reflow places them alone instead of solving afresh. After only 359 bodies a fresh solve is
// cheap enough that the forty pass a quarter of one by a single dependant: each one counts, and the
// solve goes afresh at once.
TEST(TimelineIncrementalLayoutSolver, ASupportWithFewDependantsAmongManyLaterBodiesIsReflowed) {
  const auto carrying = [](int later) {
    std::vector<LayoutBody> bodies{bodyOf(1, 0, 10'000, 10)};
    for (int i = 0; i < 40; ++i) bodies.push_back(bodyOf(i + 2, i * 200, i * 200 + 100, 10));
    for (int i = 0; i < later; ++i) bodies.push_back(bodyOf(i + 100, 20'000 + i * 100, 20'050 + i * 100, 10));
    return bodies;
  };
  Solved s(carrying(3'000));
  const LayoutSceneDelta removal{
      .removedBodies = {idOf(1)},
      .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.erased(0, 1); })}};
  const std::optional<std::int64_t> budget =
      kTimelineIncrementalLayoutSolver.reflowBudget(s.layout, s.scene.delta(removal));
  ASSERT_TRUE(budget.has_value());
  const auto result = s.step(removal);
  EXPECT_EQ(result.changedBodies.size(), 41U);
  EXPECT_LE(result.metrics.resolvedBodies, 41);
  Solved few(carrying(359));
  const LayoutScene fewLater =
      few.scene.delta({.removedBodies = {idOf(1)},
                       .upsertOrders = {orderWith(few.scene, kBelow, [](const auto& o) { return o.erased(0, 1); })}});
  EXPECT_FALSE(kTimelineIncrementalLayoutSolver.reflowBudget(few.layout, fewLater).has_value());
}

// The first of 3,000 bodies side by side in the first lane stretches under all the others and lifts
// every one: nothing loses its support, so the reflow is given half a fresh solve, outgrows it and
// the solve goes afresh, with the reflow's result.
TEST(TimelineIncrementalLayoutSolver, AReflowThatOutgrowsItsBudgetGoesAfresh) {
  std::vector<LayoutBody> row;
  for (int i = 0; i < 3'000; ++i) row.push_back(bodyOf(i + 1, i * 100, i * 100 + 50, 10));
  Solved s(row);
  const LayoutScene stretched = s.scene.delta({.upsertBodies = {bodyOf(1, 0, 400'000, 10)}});
  const auto& solver = kTimelineIncrementalLayoutSolver;
  const std::optional<std::int64_t> budget = solver.reflowBudget(s.layout, stretched);
  ASSERT_TRUE(budget.has_value());
  EXPECT_FALSE(solver.reflowWithin(*budget, nullptr, s.policy, s.layout, stretched).has_value());
  const auto solved = solver.solve(nullptr, s.policy, s.layout, stretched);
  const auto reflowed = solver.reflow(nullptr, s.policy, s.layout, stretched);
  expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, s.policy, stretched), solved.layout, "stretched");
  EXPECT_EQ(solved.changedBodies, reflowed.changedBodies);
  EXPECT_EQ(solved.changedBodies.size(), 3'000U);
  EXPECT_EQ(solved.metrics.resolvedBodies, 0);
}

// Every body from one on, of 100 side by side, moved in time by one delta, as a delete's ripple
// moves them, with or without the body before the run taken out. A run clear of the rest keeps its
// placements but where it comes to meet the rest: only the bodies at its edge are placed again,
// even where most of the stack moved. Where the run stacks on the rest, or pairs of bodies share
// its lanes with the rest, the solve follows it (afresh where the change is wide). Every case gives
// the full solve's layout and reports every moved body.
TEST(TimelineIncrementalLayoutSolver, ARunMovedInTimePlacesOnlyTheBodiesAtItsEdge) {
  struct Case {
    const char* name;
    std::int64_t spacing;  // below the bodies' length of 100 they chain
    bool pairs;            // a second body 20 after each, a lane out
    int first;             // the run's first body
    std::int64_t delta;
    bool removeBefore;
    std::int64_t minResolved;  // a fresh solve resolves none
    std::int64_t maxResolved;  // -1: not bounded
  };
  for (const Case& c :
       {Case{"ripple left", 150, false, 40, -150, true, 1, 1}, Case{"wide ripple", 150, false, 5, -150, true, 1, 1},
        Case{"ripple onto the rest", 150, false, 40, -250, true, 1, 3},
        Case{"pushed right", 150, false, 40, 1'000, false, 0, 0},
        Case{"into the rest", 150, false, 40, -450, false, 0, -1}, Case{"pairs", 300, true, 40, -300, true, 0, -1},
        Case{"chain", 80, false, 40, -80, true, 0, -1}, Case{"wide chain", 80, false, 5, -40, false, 0, -1},
        Case{"short run", 150, false, 90, -150, true, 1, 12}}) {
    std::vector<LayoutBody> bodies;
    for (int i = 1; i <= 100; ++i) {
      const std::int64_t start = c.pairs ? (i / 2) * c.spacing + (i % 2) * 20 : i * c.spacing;
      bodies.push_back(bodyOf(i, start, start + 100, 10));
    }
    Solved s(bodies);
    LayoutSceneDelta delta;
    for (int i = c.first; i <= 100; ++i) {
      const LayoutBody& b = bodies[static_cast<std::size_t>(i - 1)];
      delta.upsertBodies.push_back(bodyOf(i, b.start() + c.delta, b.end() + c.delta, 10));
    }
    if (c.removeBefore) {
      delta.removedBodies = {idOf(c.first - 1)};
      delta.upsertOrders = {
          orderWith(s.scene, kBelow, [&](const auto& o) { return o.erased(c.first - 2, c.first - 1); })};
    }
    const auto result = s.step(delta);
    EXPECT_EQ(result.changedBodies.size(), static_cast<std::size_t>(102 - c.first - (c.removeBefore ? 0 : 1)))
        << c.name;
    EXPECT_GE(result.metrics.resolvedBodies, c.minResolved) << c.name;
    if (c.maxResolved >= 0) {
      EXPECT_LE(result.metrics.resolvedBodies, c.maxResolved) << c.name;
    }
  }
}

TEST(TimelineIncrementalLayoutSolver, ExtentChangesShiftOuterDomainsOnly) {
  const auto nested = [](int slot, std::int64_t height, const LayoutDomainId& domain) {
    return bodyOf(slot, 0, 100, height, kNested, LayoutPlacementClass::visualLike, domain);
  };
  Solved s({nested(1, 10, kInner), nested(2, 10, kOuter)}, threeStacks());
  const auto result = s.step({.upsertBodies = {nested(1, 30, kInner), nested(2, 30, kOuter)}});
  ASSERT_EQ(result.domainShifts.size(), 1U);
  EXPECT_EQ(result.domainShifts[0], (LayoutDomainShift{kNested, kInner, 20}));
  EXPECT_EQ(result.layout.placementOf(idOf(2))->top, 300 + 36 + 6);
}

TEST(TimelineIncrementalLayoutSolver, IneligibleChangesAreRefused) {
  Solved s({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10, kAbove)});
  const auto sideSwap = bodyOf(1, 0, 100, 10, kAbove);
  struct Case {
    const char* name;
    LayoutPolicy policy;
    LayoutScene scene;
  };
  const std::vector<Case> cases = {
      {"no change", s.policy, s.scene.delta({})},
      {"constructed scene", s.policy, sceneOf({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10, kAbove)})},
      {"grandchild scene", s.policy,
       s.scene.delta({.upsertBodies = {bodyOf(1, 0, 90, 10)}}).delta({.upsertBodies = {bodyOf(1, 0, 80, 10)}})},
      {"equal new policy", twoStacks(), s.scene.delta({.upsertBodies = {bodyOf(1, 0, 90, 10)}})},
      {"new body outside every order", s.policy, s.scene.delta({.upsertBodies = {bodyOf(3, 0, 10, 10)}})},
      {"stack change without order changes", s.policy, s.scene.delta({.upsertBodies = {sideSwap}})},
      {"stack change withdrawn only", s.policy,
       s.scene.delta({.upsertBodies = {sideSwap},
                      .upsertOrders = {orderWith(s.scene, kBelow, [](const auto& o) { return o.erased(0, 1); })}})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(kTimelineIncrementalLayoutSolver.canApply(c.policy, s.layout, c.scene)) << c.name;
    EXPECT_EQ(failureOf<LayoutStructuralError>(
                  [&] { (void)kTimelineIncrementalLayoutSolver.solve(nullptr, c.policy, s.layout, c.scene); }),
              kNotEligible)
        << c.name;
  }
}

// A change of most bodies is checked in one walk of both body maps, not a search each: a ripple over
// bodies alternating between two stacks, with bodies entering before, amid and after the others,
// leaving or changing stack, is eligible or refused as that change alone would be.
TEST(TimelineIncrementalLayoutSolver, AChangeOfMostBodiesIsCheckedAsEachOfItsChanges) {
  const auto sideOf = [](int slot) { return slot % 4 == 0 ? kAbove : kBelow; };
  const auto body = [&](int slot, std::int64_t shift, const LayoutStackKey& key, const LayoutDomainId& domain) {
    return bodyOf(slot, slot * 50 + shift, slot * 50 + shift + 250, 10, key, LayoutPlacementClass::visualLike, domain);
  };
  const auto moved = [&](int slot) { return body(slot, 1'000, sideOf(slot), kEditor); };
  std::vector<LayoutBody> bodies;
  for (int slot = 2; slot <= 128; slot += 2) bodies.push_back(body(slot, 0, sideOf(slot), kEditor));
  Solved s(bodies);
  const auto erasing = [&](int slot) {
    return orderWith(s.scene, sideOf(slot), [&](const auto& o) {
      const std::int64_t rank = o.rankOf(idOf(slot));
      return o.erased(rank, rank + 1);
    });
  };
  const auto appending = [&](const LayoutStackKey& key, const Ids& ids) {
    return orderWith(s.scene, key, [&](const auto& o) { return o.inserted(o.length(), ids); });
  };
  struct Case {
    const char* name;
    bool eligible;
    // Bodies taking the place of their ripple's, bodies removed and orders.
    LayoutSceneDelta delta;
  };
  const std::vector<Case> cases = {
      {"ripple", true, {}},
      {"bodies enter first, amid and last",
       true,
       {.upsertBodies = {moved(1), moved(65), moved(129)},
        .upsertOrders = {appending(kBelow, {idOf(1), idOf(65), idOf(129)})}}},
      {"a body leaves", true, {.removedBodies = {idOf(64)}, .upsertOrders = {erasing(64)}}},
      {"a body changes stack",
       true,
       {.upsertBodies = {body(66, 1'000, kAbove, kEditor)},
        .upsertOrders = {erasing(66), appending(kAbove, {idOf(66)})}}},
      {"a body enters outside every order", false, {.upsertBodies = {moved(129)}}},
      {"a body changes stack without order changes", false, {.upsertBodies = {body(66, 1'000, kAbove, kEditor)}}},
      {"a body leaves the scene but not its order", false, {.removedBodies = {idOf(64)}}},
      {"a body enters a partition the layout lacks", false, {.upsertBodies = {body(66, 1'000, kBelow, kInner)}}},
  };
  for (const Case& c : cases) {
    LayoutSceneDelta delta = c.delta;
    std::set<LayoutBodyId> taken;
    for (const LayoutBody& b : delta.upsertBodies) taken.insert(b.id());
    taken.insert(delta.removedBodies.begin(), delta.removedBodies.end());
    for (int slot = 4; slot <= 128; slot += 2) {
      if (!taken.contains(idOf(slot))) delta.upsertBodies.push_back(moved(slot));
    }
    const LayoutScene next = s.scene.delta(delta);
    const auto& solver = kTimelineIncrementalLayoutSolver;
    EXPECT_EQ(solver.canApply(s.policy, s.layout, next), c.eligible) << c.name;
    if (c.eligible) {
      const LayoutVersion full = kTimelineLayoutSolver.solve(nullptr, nullptr, s.policy, next);
      expectSameLayout(full, solver.solve(nullptr, s.policy, s.layout, next).layout, c.name);
      expectSameLayout(full, solver.reflow(nullptr, s.policy, s.layout, next).layout, c.name);
      continue;
    }
    for (const auto& attempt :
         {std::function<void()>([&] { (void)solver.solve(nullptr, s.policy, s.layout, next); }),
          std::function<void()>([&] { (void)solver.reflow(nullptr, s.policy, s.layout, next); })}) {
      EXPECT_EQ(failureOf<LayoutStructuralError>(attempt), kNotEligible) << c.name;
    }
  }
}

// A change whose cascade sends the solve afresh at once is refused all the same where it is not
// eligible: here a new body that no order takes in.
TEST(TimelineIncrementalLayoutSolver, AnIneligibleChangeSentAfreshAtOnceIsRefused) {
  std::vector<LayoutBody> dense;
  for (int i = 0; i < 3'000; ++i) dense.push_back(bodyOf(i + 1, i, i + 1'000, 10));
  Solved d(dense);
  const LayoutScene next =
      d.scene.delta({.upsertBodies = {bodyOf(5'000, 0, 10, 10)},
                     .removedBodies = {idOf(1)},
                     .upsertOrders = {orderWith(d.scene, kBelow, [](const auto& o) { return o.erased(0, 1); })}});
  ASSERT_FALSE(kTimelineIncrementalLayoutSolver.reflowBudget(d.layout, next).has_value());
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)kTimelineIncrementalLayoutSolver.solve(nullptr, d.policy, d.layout, next); }),
            kNotEligible);
}

TEST(TimelineIncrementalLayoutSolver, PolicyViolationsOfReplacedBodiesPropagate) {
  const auto audio = LayoutPlacementClass::audioOnly;
  Solved s({bodyOf(1, 0, 100, 10), bodyOf(2, 50, 150, 10, kBelow, audio)});
  const auto solveWith = [&](const LayoutSceneDelta& delta) {
    (void)kTimelineIncrementalLayoutSolver.solve(nullptr, s.policy, s.layout, s.scene.delta(delta));
  };
  const LayoutStackOrder* below = s.scene.orders().find(kBelow);
  const auto audioFirst = kLayoutOrderAlgebra.moveSparse(LayoutOrderBoundary::begin(), {idOf(2)}, *below);
  EXPECT_EQ(failureOf<LayoutPolicyViolation>([&] { solveWith({.upsertOrders = {audioFirst}}); }),
            "time-overlapping audio is inward of visual content");
  const auto raised = bodyOf(2, 50, 150, 10, kAbove, audio);
  EXPECT_EQ(failureOf<LayoutPolicyViolation>([&] {
              solveWith({.upsertBodies = {raised},
                         .upsertOrders = {
                             orderWith(s.scene, kBelow, [](const auto& o) { return o.erased(1, 2); }),
                             orderWith(s.scene, kAbove, [](const auto& o) { return o.inserted(0, {idOf(2)}); })}});
            }),
            "audio-only connected bodies are not admitted above Primary");
}

TEST(TimelineIncrementalLayoutSolver, ReverseSupportReplacement) {
  const auto a = idOf(1), b = idOf(2), x = idOf(3);
  const auto once = replaceLayoutReverseSupport({}, x, a, std::nullopt);
  ASSERT_NE(once.find(a), nullptr);
  EXPECT_TRUE(once.find(a)->contains(x));
  EXPECT_TRUE(replaceLayoutReverseSupport(once, x, a, a).isIdenticalTo(once));
  const auto moved = replaceLayoutReverseSupport(once, x, b, a);
  EXPECT_FALSE(moved.containsKey(a));
  EXPECT_TRUE(moved.find(b)->contains(x));
}

// Random eligible deltas, each compared with the full solve of the same scene.
class DifferentialHarness {
 public:
  explicit DifferentialHarness(std::uint64_t seed)
      : random_(seed),
        scene_(initialScene()),
        layout_(kTimelineLayoutSolver.solve(nullptr, nullptr, policy_, scene_)) {}

  void run(int steps) {
    int applied = 0, refused = 0;
    while (applied < steps) {
      ASSERT_LT(refused, steps) << "too many deltas refused by policy";
      const int kind = static_cast<int>(random_() % 10);
      const auto delta = deltaOf(kind);
      if (!delta) continue;
      const LayoutScene next = scene_.delta(*delta);
      const std::string context = "step " + std::to_string(applied) + " kind " + std::to_string(kind);
      ASSERT_TRUE(kTimelineIncrementalLayoutSolver.canApply(policy_, layout_, next)) << context;
      std::optional<LayoutVersion> full;
      std::string fullError, incrementalError;
      try {
        full = kTimelineLayoutSolver.solve(nullptr, nullptr, policy_, next);
      } catch (const LayoutPolicyViolation& e) {
        fullError = e.message();
      }
      std::optional<IncrementalLayoutResult> result;
      std::optional<IncrementalLayoutResult> reflowed;
      std::string reflowError;
      try {
        result = kTimelineIncrementalLayoutSolver.solve(nullptr, policy_, layout_, next);
      } catch (const LayoutPolicyViolation& e) {
        incrementalError = e.message();
      }
      // The reflow on its own, however the solve chose.
      try {
        reflowed = kTimelineIncrementalLayoutSolver.reflow(nullptr, policy_, layout_, next);
      } catch (const LayoutPolicyViolation& e) {
        reflowError = e.message();
      }
      ASSERT_EQ(fullError, incrementalError) << context;
      ASSERT_EQ(fullError, reflowError) << context;
      if (!full) {
        ++refused;
        continue;
      }
      expectSameLayout(*full, result->layout, context);
      expectSameLayout(*full, reflowed->layout, context + " reflow");
      if (::testing::Test::HasFatalFailure()) return;
      expectChangedBodiesCover(*result, next, context);
      expectChangedBodiesCover(*reflowed, next, context + " reflow");
      scene_ = next;
      layout_ = result->layout;
      ++applied;
    }
  }

 private:
  LayoutScene initialScene() {
    std::vector<LayoutBody> bodies;
    for (int i = 0; i < 40; ++i)
      bodies.push_back(randomBody(nextSlot_++, randomStack(), LayoutPlacementClass::visualLike));
    return sceneOf(bodies);
  }

  LayoutStackKey randomStack() { return std::vector{kAbove, kBelow, kNested}[random_() % 3]; }

  LayoutBody randomBody(int slot, const LayoutStackKey& key, LayoutPlacementClass placementClass) {
    const auto start = static_cast<std::int64_t>(random_() % 60) * 10;
    const auto length = 10 + static_cast<std::int64_t>(random_() % 15) * 10;
    const auto height = 1 + static_cast<std::int64_t>(random_() % 80);
    const LayoutDomainId domain = key == kNested ? (random_() % 2 ? kInner : kOuter) : kEditor;
    return bodyOf(slot, start, start + length, height, key, placementClass, domain);
  }

  [[nodiscard]] LayoutOrderSequence orderOf(const LayoutStackKey& key) const {
    const LayoutStackOrder* order = scene_.orders().find(key);
    return order != nullptr ? order->order : LayoutOrderSequence();
  }

  // A random body of a random non-empty stack, with its rank.
  std::optional<std::pair<LayoutBody, std::int64_t>> pick() {
    const LayoutStackKey key = randomStack();
    const LayoutOrderSequence order = orderOf(key);
    if (order.isEmpty()) return std::nullopt;
    const auto rank = static_cast<std::int64_t>(random_() % static_cast<std::uint64_t>(order.length()));
    return std::pair{scene_.body(order.at(rank)).value(), rank};
  }

  std::int64_t randomRank(std::int64_t upTo) {
    return static_cast<std::int64_t>(random_() % static_cast<std::uint64_t>(upTo + 1));
  }

  std::optional<LayoutSceneDelta> deltaOf(int kind) {
    const std::int64_t count = scene_.bodyCount();
    if (kind == 0 || count < 15) return insertion();
    if (kind == 1 || count > 90) return removal();
    auto picked = pick();
    if (!picked) return std::nullopt;
    const auto& [body, rank] = *picked;
    const LayoutStackKey key = body.partition().key;
    const auto reshaped = [&](std::int64_t start, std::int64_t end, std::int64_t height, const LayoutPartition& p) {
      return LayoutBody(body.id(), start, end, height, p, body.placementClass());
    };
    switch (kind) {
      case 2: {  // move within its order
        const auto without = orderOf(key).erased(rank, rank + 1);
        return LayoutSceneDelta{
            .upsertOrders = {{key, without.inserted(randomRank(without.length()), {body.id()}), nullptr}}};
      }
      case 3: {  // shift in time
        const std::int64_t shift = (static_cast<std::int64_t>(random_() % 21) - 10) * 10;
        const std::int64_t start = std::max<std::int64_t>(0, body.start() + shift);
        return LayoutSceneDelta{
            .upsertBodies = {reshaped(start, start + body.end() - body.start(), body.height(), body.partition())}};
      }
      case 4: {  // trim the end
        const std::int64_t end =
            std::max(body.start() + 10, body.end() + (static_cast<std::int64_t>(random_() % 11) - 5) * 10);
        return LayoutSceneDelta{.upsertBodies = {reshaped(body.start(), end, body.height(), body.partition())}};
      }
      case 5:
        return sideOrDomainChange(body, rank);
      case 6:
        return sparseMove(key);
      case 7:
        return refill(key);
      case 8: {  // height
        const auto height = 1 + static_cast<std::int64_t>(random_() % 80);
        return LayoutSceneDelta{.upsertBodies = {reshaped(body.start(), body.end(), height, body.partition())}};
      }
      default:
        return removal();
    }
  }

  std::optional<LayoutSceneDelta> insertion() {
    const LayoutStackKey key = randomStack();
    const bool audio = key == kBelow && audioCount() < 3 && random_() % 8 == 0;
    const LayoutBody body =
        randomBody(nextSlot_++, key, audio ? LayoutPlacementClass::audioOnly : LayoutPlacementClass::visualLike);
    const LayoutOrderSequence order = orderOf(key);
    const std::int64_t at = audio ? order.length() : randomRank(order.length());
    return LayoutSceneDelta{.upsertBodies = {body}, .upsertOrders = {{key, order.inserted(at, {body.id()}), nullptr}}};
  }

  std::optional<LayoutSceneDelta> removal() {
    auto picked = pick();
    if (!picked) return std::nullopt;
    const auto& [body, rank] = *picked;
    const LayoutStackKey key = body.partition().key;
    return LayoutSceneDelta{.removedBodies = {body.id()},
                            .upsertOrders = {{key, orderOf(key).erased(rank, rank + 1), nullptr}}};
  }

  std::optional<LayoutSceneDelta> sideOrDomainChange(const LayoutBody& body, std::int64_t rank) {
    const LayoutStackKey key = body.partition().key;
    const auto moved = [&](const LayoutPartition& p) {
      return LayoutBody(body.id(), body.start(), body.end(), body.height(), p, body.placementClass());
    };
    if (key == kNested) {
      const LayoutDomainId other = body.partition().domain == kInner ? kOuter : kInner;
      return LayoutSceneDelta{.upsertBodies = {moved({kNested, other})}};
    }
    const LayoutStackKey other = key == kAbove ? kBelow : kAbove;
    const LayoutOrderSequence target = orderOf(other);
    return LayoutSceneDelta{
        .upsertBodies = {moved({other, kEditor})},
        .upsertOrders = {{key, orderOf(key).erased(rank, rank + 1), nullptr},
                         {other, target.inserted(randomRank(target.length()), {body.id()}), nullptr}}};
  }

  Ids randomMembers(const LayoutOrderSequence& order, std::size_t count, const std::set<LayoutBodyId>& excluded) {
    std::set<LayoutBodyId> chosen;
    for (std::size_t tries = 0; chosen.size() < count && tries < 20; ++tries) {
      const auto& id = order.at(randomRank(order.length() - 1));
      if (!excluded.contains(id)) chosen.insert(id);
    }
    return Ids(chosen.begin(), chosen.end());
  }

  std::optional<LayoutSceneDelta> sparseMove(const LayoutStackKey& key) {
    const LayoutStackOrder& order = *scene_.orders().find(key);
    const Ids moved = randomMembers(order.order, 1 + random_() % 3, {});
    std::set<LayoutBodyId> movedSet(moved.begin(), moved.end());
    Ids rest;
    for (const auto& id : order.order) {
      if (!movedSet.contains(id)) rest.push_back(id);
    }
    const auto choice = random_() % 3;
    std::optional<LayoutOrderBoundary> boundary;
    if (choice == 0 || rest.size() < 2) {
      boundary = LayoutOrderBoundary::begin();
    } else if (choice == 1) {
      boundary = LayoutOrderBoundary::end();
    } else {
      const auto i = 1 + random_() % (rest.size() - 1);
      boundary = LayoutOrderBoundary::between(rest[i - 1], rest[i]);
    }
    return LayoutSceneDelta{.upsertOrders = {kLayoutOrderAlgebra.moveSparse(*boundary, moved, order)}};
  }

  std::optional<LayoutSceneDelta> refill(const LayoutStackKey& key) {
    const LayoutStackOrder& order = *scene_.orders().find(key);
    const Ids group = randomMembers(order.order, 1 + random_() % 2, {});
    const Ids frontier =
        randomMembers(order.order, 1 + random_() % 2, std::set<LayoutBodyId>(group.begin(), group.end()));
    const auto direction = random_() % 2 ? LayoutMoveDirection::inward : LayoutMoveDirection::outward;
    const LayoutStackOrder refilled = kLayoutOrderAlgebra.refillGroup(direction, frontier, group, order);
    if (refilled.isIdenticalTo(order)) return std::nullopt;
    return LayoutSceneDelta{.upsertOrders = {refilled}};
  }

  int audioCount() const {
    int n = 0;
    for (const LayoutSceneBodyRef body : scene_.allBodies())
      n += body.placementClass() == LayoutPlacementClass::audioOnly;
    return n;
  }

  // Every changed body and every body whose placement moved is reported.
  void expectChangedBodiesCover(const IncrementalLayoutResult& result, const LayoutScene& next,
                                const std::string& context) {
    const std::set<LayoutBodyId> reported(result.changedBodies.begin(), result.changedBodies.end());
    ASSERT_TRUE(std::is_sorted(result.changedBodies.begin(), result.changedBodies.end())) << context;
    for (const auto& id : next.changedBodies()) ASSERT_TRUE(reported.contains(id)) << context << id.toString();
    for (const LayoutLocalPlacementRef placement : result.layout.allLocalPlacements()) {
      const LayoutLocalPlacementRef before = layout_.localPlacement(placement.id());
      if (before == nullptr || !before.readsAs(placement.value())) {
        ASSERT_TRUE(reported.contains(placement.id())) << context;
      }
    }
  }

  std::mt19937_64 random_;
  LayoutPolicy policy_ = threeStacks();
  int nextSlot_ = 0;
  LayoutScene scene_;
  LayoutVersion layout_;
};

TEST(TimelineIncrementalLayoutSolver, MatchesTheFullSolverOverRandomDeltas) {
  DifferentialHarness harness(0x5eed2113);
  harness.run(10000);
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_solver_incremental_test
