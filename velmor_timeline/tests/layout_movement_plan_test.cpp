/*
 * Checks what moves when clips are dragged together and where connected clips are anchored
 * afterwards. A plan takes a projection, the selected bodies and a storyline, and sorts the bodies
 * into roots, which move by themselves, and carried bodies, which follow a root. Its bounds come
 * from the starts of the carried bodies and keep them from going below tick 0. The anchor resolver
 * takes a selection of connected clips and a time delta, and returns an anchor clip and an offset
 * for each root.
 */
#include <velmor_timeline/layout/layout_movement_plan.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_connection_anchor.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::bodyOf;
using edit_fixture::handleOf;
using edit_fixture::storylineOf;
using solver_fixture::failureOf;

// In this timeline x hangs on a at offset 10, y hangs on x, and z hangs at offset 100 on b, which
// is b's end.
class MovementPlanTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, and each one below uses those above
  // it: version from kernel, projection and handles from version. Keep that order.
  TimelineKernel kernel = edit_fixture::plainKernel();
  TimelineVersionRef v = kernel.current();
  TimelineLayoutSceneProjection projection = edit_fixture::kernelProjection(v);
  StorylineHandle main = storylineOf(v, "main");
  LayoutBodyId a = bodyOf(v, "a"), x = bodyOf(v, "x"), y = bodyOf(v, "y"), z = bodyOf(v, "z"), w = bodyOf(v, "w");

  LayoutMovementPlan plan(std::vector<LayoutBodyId> bodies) {
    return LayoutMovementPlan::build(projection, bodies, main);
  }
};

// With connected clips only, the plan holds a connection selection and both other root lists stay
// empty. y hangs on x, which is selected too, so y would move twice if it were a root as well.
TEST_F(MovementPlanTest, AClipSelectedWithItsAnchorClipLeavesOnlyTheAnchorARoot) {
  const LayoutMovementPlan p = plan({y, x});
  ASSERT_TRUE(p.connectionSelection());
  EXPECT_EQ(p.connectionSelection()->bodies(), (std::vector{y, x}));
  EXPECT_EQ(p.connectionSelection()->roots(), std::vector{x});
  // Carried bodies keep the order of the selection here, even though y comes before its root.
  EXPECT_EQ(p.carriedBodies(), (std::vector{y, x}));
  EXPECT_EQ(p.rootOf().at(y), x);
  EXPECT_TRUE(p.primaryRoots().empty());
  EXPECT_TRUE(p.connectedRoots().empty());
}

TEST_F(MovementPlanTest, ARiderIsCarriedAndMapsToItsRoot) {
  const LayoutMovementPlan p = plan({x, z});
  // The selected bodies come first, then y, which was not selected but hangs on x.
  EXPECT_EQ(p.carriedBodies(), (std::vector{x, z, y}));
  EXPECT_EQ(p.rootOf().at(y), x);
  EXPECT_EQ(p.rootOf().at(z), z);
  // The earliest carried start is x's 10.
  EXPECT_EQ(p.bounds().minimumTimeDelta(), -10);
  EXPECT_EQ(p.bounds().constrainTimeDelta(-50), -10);
  // A body that starts at 200 can go back by 10 at most, the same limit as for the whole group:
  // 200 - 10 = 190.
  EXPECT_EQ(p.bounds().minimumTargetStart(200), 190);
}

// One primary clip in the selection changes the form of the plan: there is no connection
// selection, and roots are split into primary and connected ones.
TEST_F(MovementPlanTest, APrimaryRootCarriesItsConnectedClipsAndLeavesOthersConnectedRoots) {
  const LayoutMovementPlan p = plan({x, a, w});
  EXPECT_EQ(p.primaryRoots(), std::vector{a});
  EXPECT_FALSE(p.connectionSelection());
  // x hangs on a, so only w moves by itself.
  EXPECT_EQ(p.connectedRoots(), std::vector{w});
  // Roots come first, a and then w, followed by what they carry. y reaches a through x, so its
  // root is a and not x.
  EXPECT_EQ(p.carriedBodies(), (std::vector{a, w, x, y}));
  EXPECT_EQ(p.rootOf().at(x), a);
  EXPECT_EQ(p.rootOf().at(y), a);
  // The earliest carried start is 0, so the group cannot move left at all.
  EXPECT_EQ(p.bounds().minimumTimeDelta(), 0);
}

TEST_F(MovementPlanTest, RefusesSelectionsItCannotMove) {
  // A cue derived from x has a body of its own but is no clip, so neither a plan nor a connection
  // selection takes it.
  const LayoutBodyId cue = LayoutBodyId::derived("caption-cue", 0, handleOf(v, "x"), 0);
  // b is the clip that z is anchored to, not a connected clip itself, and a connection selection
  // refuses it.
  const LayoutBodyId hidden = bodyOf(v, "b");
  struct Case {
    const char* name;
    std::vector<LayoutBodyId> bodies;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "movement requires a unique nonempty selection"},
      {"repeated", {x, x}, "movement requires a unique nonempty selection"},
      {"derived body", {cue}, "movement requires same-definition semantic clips"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)plan(c.bodies); }), c.message) << c.name;
  }
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)LayoutConnectionSelection::build(projection, {{cue}}); }),
            "selection requires unique visible semantic connection bodies");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)LayoutConnectionSelection::build(projection, {{x, x}}); }),
            "selection requires unique visible semantic connection bodies");
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)LayoutConnectionSelection::build(projection, {{hidden}}); }),
            "selection requires unique visible semantic connection bodies");
  // The selection is valid here; only the storyline handle differs from the projection's.
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)LayoutMovementPlan::build(projection, std::vector{x}, StorylineHandle(9, 1)); }),
            "movement storyline does not match the projection");
}

// The smallest start decides: among 40, 0 and 7 it is 0, so -5 is raised to 0 while 5 passes
// unchanged.
TEST(MovementBoundsTest, ClampsAtTickZeroAndPassesEverythingWithoutStarts) {
  const std::vector<std::int64_t> atZero = {40, 0, 7};
  const LayoutMovementBounds bounds{atZero};
  EXPECT_EQ(bounds.constrainTimeDelta(-5), 0);
  EXPECT_EQ(bounds.constrainTimeDelta(5), 5);
  // Without starts there is no limit, so the minimum is absent, not zero, and any delta goes
  // through.
  const LayoutMovementBounds none{std::span<const std::int64_t>{}};
  EXPECT_FALSE(none.minimumTimeDelta());
  EXPECT_EQ(none.constrainTimeDelta(-1'000'000), -1'000'000);
  EXPECT_FALSE(none.minimumTargetStart(5));
  // The minimum delta is the negated smallest start, and the negation of INT64_MIN does not fit in
  // 64 bits.
  const std::vector<std::int64_t> lowest = {std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(failureOf<LayoutNumericOverflow>([&] { (void)LayoutMovementBounds{lowest}; }),
            "signed 64-bit overflow during minimum movement delta");
}

class AnchorResolverTest : public MovementPlanTest {
 protected:
  std::vector<LayoutConnectionAnchorPlacement> resolve(std::vector<LayoutBodyId> bodies, std::int64_t delta) {
    return kLayoutConnectionAnchorResolver.resolve(LayoutConnectionSelection::build(projection, bodies), delta);
  }
};

// z lies at b's end, which is also where c begins. A lookup by position could turn the anchor into
// c at 0, so a delta of zero must keep the stored anchor.
TEST_F(AnchorResolverTest, DeltaZeroKeepsEveryAnchorAlsoAtAnAnchorsEnd) {
  const auto placements = resolve({x, z}, 0);
  ASSERT_EQ(placements.size(), 2u);
  EXPECT_EQ(placements[0], (LayoutConnectionAnchorPlacement{x, handleOf(v, "a"), 10, 0}));
  EXPECT_EQ(placements[1], (LayoutConnectionAnchorPlacement{z, handleOf(v, "b"), 100, 0}));
}

TEST_F(AnchorResolverTest, MovesOnTheSameAnchorOrReanchorsThroughTheStoryline) {
  // x's point 10 + 30 stays on a.
  EXPECT_EQ(resolve({x}, 30)[0], (LayoutConnectionAnchorPlacement{x, handleOf(v, "a"), 40, 0}));
  // z sits at b's end; any other delta asks the storyline, which offers c under the new point.
  EXPECT_EQ(resolve({z}, 10)[0], (LayoutConnectionAnchorPlacement{z, handleOf(v, "c"), 10, 0}));
  // Going left, the point is inside b again: 100 - 30 = 70.
  EXPECT_EQ(resolve({z}, -30)[0], (LayoutConnectionAnchorPlacement{z, handleOf(v, "b"), 70, 0}));
  // A delta below the minimum is raised first: x cannot start before tick 0.
  EXPECT_EQ(resolve({x}, -500)[0], (LayoutConnectionAnchorPlacement{x, handleOf(v, "a"), 0, 0}));
}

// The exception is caught by hand because both its message and the bodies it blames are checked.
TEST_F(AnchorResolverTest, PastTheStorylinesEndNoAnchorIsLegal) {
  try {
    (void)resolve({w}, 500);
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "drop has no legal same-scope anchor; a Storyline extension or migration plan is required");
    EXPECT_EQ(e.bodies(), std::vector{w});
  }
}

}  // namespace
}  // namespace velmor::timeline::layout
