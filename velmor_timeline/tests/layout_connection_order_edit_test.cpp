/*
 * Checks the step that turns a resolved group drop into connection edits, and the checks that hold
 * the outcome to what the drop promised. A target ties a base layout to promised orders, order
 * actions and ghosts. Compiling turns its actions into sparse connection moves, while the verify
 * functions compare the target with a resulting scene and throw a policy violation naming the
 * bodies that differ. Some tests use a kernel fixture; the order checks need just a solved stack
 * of numbered bodies.
 */
#include <velmor_timeline/layout/layout_connection_order_edit.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::bodyOf;
using solver_fixture::idOf;
using solver_fixture::kBelow;

// Builds a target in connected mode. The orders are bound to the base they were derived from; with
// both defaults the target promises no new order and carries no actions.
LayoutResolvedGroupTarget connectedTarget(const LayoutVersion& base, std::vector<LayoutStackOrder> orders = {},
                                          std::vector<LayoutGroupOrderAction> actions = {}) {
  LayoutResolvedGroupTarget target{base, LayoutPreviewMode::connected};
  target.orderOverride = LayoutOrderOverride(std::move(orders)).boundTo(base);
  target.actions = std::move(actions);
  return target;
}

TEST(ResolvedOrderEditsTest, EqualSparseMovesCompileOnceAndBoundariesLiftPastMovedElements) {
  edit_fixture::PublishedTimeline t(edit_fixture::plainKernel());
  const TimelineVersionRef v = t.kernel.current();
  const LayoutVersion base = *t.engine.current();
  const LayoutStackKey above = components_fixture::aboveOf(v);
  const LayoutStackOrder order = *base.scene().orders().find(above);
  const LayoutBodyId x = bodyOf(v, "x"), y = bodyOf(v, "y"), z = bodyOf(v, "z");
  // The boundary cases below depend on this exact order, so the test stops here if the fixture
  // changes.
  ASSERT_EQ(edit_fixture::listOf(order.order), (std::vector{x, y, z}));
  const auto move = [&](std::vector<LayoutBodyId> members, LayoutOrderBoundary boundary) {
    return LayoutGroupOrderAction(LayoutGroupSparseMove{above, std::move(members), std::move(boundary), order});
  };
  const TimelineQuery query(v);
  // Three actions go in and two edits come out: the equal moves to the beginning collapse into
  // one, while the move to the end differs in its boundary and stays.
  const auto edits = detail::compileResolvedOrderEdits(
      query, connectedTarget(base, {},
                             {move({z}, LayoutOrderBoundary::begin()), move({z}, LayoutOrderBoundary::begin()),
                              move({z}, LayoutOrderBoundary::end())}));
  ASSERT_EQ(edits.size(), 2u);
  const auto& first = std::get<LayoutSparseConnectionMove>(edits[0]);
  // The actions name layout bodies, the compiled edits name connections: body z has become kz. An
  // edge of -1 stands for the beginning and 1 for the end.
  EXPECT_EQ(first.connections, std::vector{ConnectionId("kz")});
  EXPECT_EQ(first.boundary.edge, -1);
  EXPECT_EQ(std::get<LayoutSparseConnectionMove>(edits[1]).boundary.edge, 1);
  // Only moved elements lie before z: the boundary before z is the order's beginning.
  const std::unordered_set<std::int64_t> moved = {x.source().packedKey(), y.source().packedKey()};
  EXPECT_EQ(detail::liftGroupBoundary(query, LayoutOrderBoundary::between(y, z), moved).edge, -1);
  // With only y moving, the search back from z skips y and stops at x, so the boundary lies
  // between x and z.
  const ConnectionOrderBoundary afterX =
      detail::liftGroupBoundary(query, LayoutOrderBoundary::between(y, z), {y.source().packedKey()});
  EXPECT_EQ(afterX.previous, x.source());
  EXPECT_EQ(afterX.next, z.source());
}

// A below stack of n bodies side by side; the promise swaps the first two, the scene moves the first
// one place further.
struct Disagreement {
  // The scene and the target are both derived from base, so base has to be declared, and thereby
  // initialised, first.
  LayoutVersion base;
  LayoutScene scene;
  LayoutResolvedGroupTarget target;

  // The scene puts body 1 at rank 2, so n must be at least 3.
  explicit Disagreement(int n) : base(solve(n)), scene(moved(base, 2)), target(promise(base)) {}

  static LayoutVersion solve(int n) {
    std::vector<LayoutBody> bodies;
    // Body i spans 10i to 10i + 5, for example 10 to 15 and then 20 to 25, so no two overlap in
    // time.
    for (int i = 1; i <= n; ++i) bodies.push_back(solver_fixture::bodyOf(i, 10 * i, 10 * i + 5, 20));
    return kTimelineLayoutSolver.solve(nullptr, nullptr, solver_fixture::twoStacks(), solver_fixture::sceneOf(bodies));
  }
  // Takes the body at rank 0 out and puts it at rank `to`: from [1, 2, 3], 1 gives [2, 1, 3] and 2
  // gives [2, 3, 1]. The result is a delta on the base scene.
  static LayoutScene moved(const LayoutVersion& base, std::int64_t to) {
    const LayoutOrderSequence& s = base.scene().orders().find(kBelow)->order;
    return base.scene().delta({.upsertOrders = {LayoutStackOrder{kBelow, s.moveSparseRanks({0}, to), nullptr}}});
  }
  static LayoutResolvedGroupTarget promise(const LayoutVersion& base) {
    const LayoutOrderSequence& s = base.scene().orders().find(kBelow)->order;
    return connectedTarget(base, {LayoutStackOrder{kBelow, s.moveSparseRanks({0}, 1), nullptr}});
  }
};

TEST(ResolvedOrderCheckTest, ADisagreementNamesTheBodyAndShowsSmallOrders) {
  // Ranks count from zero. Body 2 has rank 0 in both orders, so the first difference is at rank 1,
  // where body 1 was promised and body 3 stands. Body 3 is displaced as well, but body 1 alone is
  // reported.
  const std::string head = "shared semantic edit disagrees with the resolved occurrence order: " + idOf(1).toString() +
                           " expected rank 1 (semantic 1), actual rank 2 (semantic 2)";
  // These sizes sit on either side of the limit: with 64 bodies the message lists both orders in
  // full, with 65 it ends after the ranks.
  for (const int n : {64, 65}) {
    const Disagreement d(n);
    try {
      detail::verifyResolvedOrder(d.target, d.scene);
      FAIL() << n << ": no failure";
    } catch (const LayoutPolicyViolation& e) {
      EXPECT_EQ(e.bodies(), std::vector{idOf(1)});
      if (n == 65) {
        EXPECT_EQ(e.message(), head);
        continue;
      }
      std::string expected = "[" + idOf(2).toString() + ", " + idOf(1).toString();
      std::string actual = "[" + idOf(2).toString() + ", " + idOf(3).toString() + ", " + idOf(1).toString();
      // The prefixes already hold bodies 1 and 2, and in the actual order 3 as well, so the loops
      // start at 3 and 4.
      for (int i = 3; i <= n; ++i) expected += ", " + idOf(i).toString();
      for (int i = 4; i <= n; ++i) actual += ", " + idOf(i).toString();
      EXPECT_EQ(e.message(), head + "; expected " + expected + "], actual " + actual + "]");
    }
  }
  // The scene that does what was promised passes.
  const Disagreement kept(5);
  // Success is silent: an exception here would fail the test.
  detail::verifyResolvedOrder(kept.target, Disagreement::moved(kept.base, 1));
}

TEST(ResolvedOrderCheckTest, ABodyChangedOutsideTheFootprintIsRefused) {
  const Disagreement d(3);
  // Moves body 2 from 20..25 to 100..105, although the target promises only a new order for body
  // 1.
  const LayoutScene shifted = d.base.scene().delta({.upsertBodies = {solver_fixture::bodyOf(2, 100, 105, 20)}});
  try {
    detail::verifyResolvedFootprint(d.target, shifted);
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "semantic drop changes an occurrence outside the resolved footprint; replan the group");
    EXPECT_EQ(e.bodies(), std::vector{idOf(2)});
  }
  // The base scene changes nothing but is not a delta on the base, which counts as a structural
  // error and not as a policy violation.
  EXPECT_EQ(solver_fixture::failureOf<LayoutStructuralError>(
                [&] { detail::verifyResolvedFootprint(d.target, d.base.scene()); }),
            "resolved drop needs an exact scene delta");
}

// Prepared from the staged scene itself, only the ghosts can disagree with it, and they are still
// checked.
TEST(ResolvedOrderCheckTest, GhostsAreCheckedAgainstTheStagedSceneTheyWerePreparedFrom) {
  edit_fixture::PublishedTimeline t(edit_fixture::plainKernel());
  TimelineTransaction writer = t.kernel.forkVersion(t.kernel.current());
  writer.setDuration(t.handle("x"), kernel_test::T(20));
  const TimelineVersionRef edited = writer.finishPreview();
  LayoutResolvedGroupTarget target = connectedTarget(*t.engine.current());
  target.stagedProjection = edit_fixture::stagedProjection(t.projection, edited);
  const LayoutScene& staged = target.stagedProjection->scene();
  const LayoutBodyId x = bodyOf(edited, "x");
  const LayoutBody& body = staged.body(x).value();
  // Two ghosts for one body: the first is a tick late, the second matches the staged body. The
  // check below passes, so the last ghost of a body is the one that counts.
  target.ghosts = {LayoutGhost{x, body.copyWith(body.start() + 1, body.end() + 1), 0}, LayoutGhost{x, body, 0}};
  detail::verifyResolvedFootprint(target, staged);
  // Now the late ghost comes last, and the same pair must be refused, naming x.
  std::swap(target.ghosts[0], target.ghosts[1]);
  try {
    detail::verifyResolvedFootprint(target, staged);
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.bodies(), std::vector{x});
  }
}

}  // namespace
}  // namespace velmor::timeline::layout
