/*
 * Moves connected clips between the stacks above and below through kLayoutConnectedSideMove, and
 * checks what is carried, what is refused and where a moved body asks to land. A preview is
 * computed against a published engine, its kernel and a selection; the kernel advances when that
 * preview is committed. The refusal tests also check that a failed preview leaves no writer open.
 */
#include <velmor_timeline/layout/layout_connected_side_move.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::bodyOf;
using edit_fixture::listOf;
using solver_fixture::failureOf;
using Ids = std::vector<LayoutBodyId>;

using edit_fixture::selectionOf;

TEST(ConnectedSideMoveTest, ClipsCrossToTheOtherSideWithTheirRiders) {
  edit_fixture::PublishedTimeline t(edit_fixture::plainKernel());
  const TimelineVersionRef before = t.kernel.current();
  // These ids come from the version before the move but also look up bodies after both commits, so
  // a body has to keep its id when it changes side.
  const LayoutBodyId x = bodyOf(before, "x"), y = bodyOf(before, "y"), w = bodyOf(before, "w");
  LayoutConnectionEditPreview preview =
      kLayoutConnectedSideMove.preview(ConnectionSide::below, t.engine, t.kernel, selectionOf(t, {"x"}), 0);
  EXPECT_TRUE(t.kernel.current() == before);
  (void)t.commit(preview);
  const LayoutScene& scene = t.engine.current()->scene();
  EXPECT_EQ(scene.body(x)->partition().key.side, ConnectionSide::below);
  // y was not selected; it crosses because it rides on x. Together with w, which was already
  // below, that makes the three bodies counted next.
  EXPECT_EQ(scene.body(y)->partition().key.side, ConnectionSide::below);
  const Ids below = listOf(scene.orders().find(components_fixture::belowOf(before))->order);
  EXPECT_EQ(below.size(), 3u);
  EXPECT_NE(std::find(below.begin(), below.end(), w), below.end());
  // A zero time delta keeps every anchor.
  const ConnectionRecord kx = *t.query().connectionForTarget(t.handle("x"));
  EXPECT_EQ(kx.anchor(), t.handle("a"));
  EXPECT_EQ(t.query().absoluteStart(t.handle("x")), 10);
  t.expectFreshLayout("after the side move");

  // And back above, 30 ticks later.
  LayoutConnectionEditPreview back = kLayoutConnectedSideMove.preview(
      ConnectionSide::above, t.engine, t.kernel, LayoutConnectionSelection::build(t.projection, Ids{x}), 30, 10);
  (void)t.commit(back);
  EXPECT_EQ(t.engine.current()->scene().body(x)->partition().key.side, ConnectionSide::above);
  // y is again carried by x alone: 45 is its earlier start of 15 plus the 30 ticks.
  EXPECT_EQ(t.query().absoluteStart(t.handle("y")), 45);
  t.expectFreshLayout("after the move back");
}

TEST(ConnectedSideMoveTest, TheInnerDistanceCarriesOverToTheOtherSide) {
  const TimelineVersionRef v = edit_fixture::plainKernel().current();
  // The number is the stack's inner edge: a body above touches it with its bottom, a body below
  // with its top.
  const LayoutStackPolicy above(components_fixture::aboveOf(v), 48, {LayoutDomainId("editor")});
  const LayoutStackPolicy below(components_fixture::belowOf(v), 136, {LayoutDomainId("editor")});
  struct Case {
    const char* name;
    const LayoutStackPolicy& from;
    const LayoutStackPolicy& to;
    std::int64_t top;
    std::int64_t depthDelta;
    std::int64_t requested;
  };
  // The distance to the old inner edge, plus the depth delta, is laid off from the new one. In the
  // second case the bottom is 22 + 20 = 42, a gap of 6 to 48, so the top becomes 136 + 6 + 10 =
  // 152. Going up, the height comes off too: 142 leaves a gap of 6, less 2 is 4, so 48 - 4 - 20 =
  // 24.
  const Case cases[] = {
      {"touching above", above, below, 28, 0, 136},
      {"gap above, deeper", above, below, 22, 10, 136 + 6 + 10},
      {"touching below", below, above, 136, 0, 48 - 20},
      {"below with a gap", below, above, 142, -2, 48 - 4 - 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::sideMoveRequestedTop(c.from, c.to, c.top, 20, 20, c.depthDelta), c.requested) << c.name;
  }
}

TEST(ConnectedSideMoveTest, MixedSidesAreRefusedEvenWithoutMotion) {
  edit_fixture::PublishedTimeline t(edit_fixture::plainKernel());
  // x is above and w already below. The zero delta shows that a move without motion does not skip
  // the check.
  for (const std::int64_t delta : {0, 25}) {
    EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
                (void)kLayoutConnectedSideMove.preview(ConnectionSide::below, t.engine, t.kernel,
                                                       selectionOf(t, {"x", "w"}), delta);
              }),
              "mixed destination order must exactly cover the carried set")
        << delta;
  }
  EXPECT_FALSE(t.kernel.writerActive());
}

TEST(ConnectedSideMoveTest, AHeightChangeBreaksTheRigidFootprint) {
  // Bodies are 40 high above and 20 below.
  TimelineKernel kernel = edit_fixture::plainKernel();
  const TimelineVersionRef v = kernel.current();
  TimelineLayoutEngine engine(kernel);
  const auto geometry = [](const TimelineQuery&, const ConnectionRecord&, const LayoutStackKey& key) {
    return LayoutBodyGeometry{LayoutDomainId{"editor"}, key.side == ConnectionSide::above ? 40 : 20};
  };
  // The engine is built from this projection's own scene because a connection edit accepts just
  // the published projection; an equal one projected again would fail earlier, with another error.
  const TimelineLayoutSceneProjection projection = kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(
      kernel_test::storylineOf(v, "main"), geometry, TimelineLayoutMediaIndex::build(projection_fixture::byId, v));
  (void)TimelineLayoutEngineInternals::build(engine, components_fixture::editorPolicy(v), projection.scene());
  // z starts above, so crossing would shrink it from 40 to 20.
  const LayoutConnectionSelection selection = LayoutConnectionSelection::build(projection, Ids{bodyOf(v, "z")});
  try {
    (void)kLayoutConnectedSideMove.preview(ConnectionSide::below, engine, kernel, selection, 0);
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(), "side migration changed its rigid footprint");
    EXPECT_EQ(e.bodies(), Ids{bodyOf(v, "z")});
  }
  EXPECT_TRUE(kernel.current() == v);
  EXPECT_FALSE(kernel.writerActive());
}

}  // namespace
}  // namespace velmor::timeline::layout
