/*
 * Checks what happens when a connected clip is dragged past the end of its storyline, where a gap
 * at the tail has to carry it. Drags yield a preview, or nothing when no tail is needed, and the
 * next drag takes the earlier preview as input, so a gesture builds on its own progress. An
 * earlier preview is cancelled before the next is requested, and a commit rebuilds the selection
 * from the updated timeline.
 */
#include <velmor_timeline/layout/layout_tail_move.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"

namespace velmor::timeline::layout {
namespace {

using edit_fixture::bodyOf;
using Ids = std::vector<LayoutBodyId>;

// z [200,220) hangs above b; dragging it right by delta asks for a start of 200 + delta.
struct TailDrag {
  edit_fixture::PublishedTimeline t;
  edit_fixture::IdSource ids{"tail"};
  // Declared after t because its initializer reads t's projection and kernel.
  LayoutConnectionSelection selection;

  explicit TailDrag(TimelineKernel kernel)
      : t(std::move(kernel)),
        selection(LayoutConnectionSelection::build(t.projection, Ids{bodyOf(t.kernel.current(), "z")})) {}

  std::optional<LayoutConnectionEditPreview> drag(std::int64_t delta, const LayoutConnectionEditPreview* previous) {
    return kLayoutTailConnectionMove.previewIfNeeded(ids.elements(), ConnectionSide::above, t.engine, t.kernel,
                                                     ConnectionSide::above, previous, selection, delta, 0);
  }
  void commit(LayoutConnectionEditPreview& preview) {
    (void)t.commit(preview);
    selection = LayoutConnectionSelection::build(t.projection, Ids{bodyOf(t.kernel.current(), "z")});
  }
};

TEST(TailConnectionMoveTest, NoTailBeforeTheEndWithoutAPlan) {
  TailDrag d(edit_fixture::plainKernel());
  // At these deltas z would cover [250,270) and [279,299), both ending before 300, where the tail
  // gap starts in the pushing test.
  EXPECT_FALSE(d.drag(50, nullptr));
  EXPECT_FALSE(d.drag(79, nullptr));
}

TEST(TailConnectionMoveTest, AnEndGapIsReused) {
  kernel_test::Builder b;
  b.clip("a", 100).clip("b", 100).clipAt("g", 0, 50, 50, {}, ElementStructure::gap).clip("z", 20);
  b.storyline("main", {"a", "b", "g"}).connect("kz", "b", "z", 100, 0);
  TailDrag d(b.kernel());
  // The drag asks for 300, but the storyline ends at 250. z is granted 250, and the gap grows by
  // z's length of 20, from 250 to 270.
  std::optional<LayoutConnectionEditPreview> preview = d.drag(100, nullptr);
  ASSERT_TRUE(preview);
  ASSERT_TRUE(preview->tailGap());
  EXPECT_EQ(*preview->tailGap(), (LayoutTailGapProgress{ElementId("g"), 200, 270, 300, 250}));
  d.commit(*preview);
  const TimelineQuery& q = d.t.query();
  EXPECT_EQ(q.storylineLength(d.t.storyline("main")), 3);
  EXPECT_EQ(q.element(d.t.handle("g")).duration(), 70);
  EXPECT_EQ(q.connectionForTarget(d.t.handle("z"))->anchor(), d.t.handle("g"));
  EXPECT_EQ(q.absoluteStart(d.t.handle("z")), 250);
  // No new id was drawn, because the existing gap was lengthened.
  EXPECT_EQ(d.ids.next, 0);
  d.t.expectFreshLayout("after the tail move onto the end gap");
}

TEST(TailConnectionMoveTest, PushingGrowsTheGapOneGroupLengthEachTimeAndContentTakesItBack) {
  TailDrag d(edit_fixture::plainKernel());
  std::optional<LayoutConnectionEditPreview> previous;
  // The granted start follows the pointer but stops at the current end, and reaching that end adds
  // 20. From 300 a move of 50 is held at 320 and the end becomes 340. The last move of 2 gives
  // 342, short of 360, so nothing grows.
  for (const auto& [delta, gapEnd, desired] :
       std::vector<std::tuple<int, int, int>>{{150, 320, 300}, {200, 340, 320}, {250, 360, 340}, {252, 360, 342}}) {
    // Cancelled but kept alive, since the next drag still takes it as its starting point.
    if (previous) previous->cancel();
    std::optional<LayoutConnectionEditPreview> next = d.drag(delta, previous ? &*previous : nullptr);
    ASSERT_TRUE(next) << delta;
    EXPECT_EQ(next->tailGap()->gapStart, 300) << delta;
    EXPECT_EQ(next->tailGap()->gapEnd, gapEnd) << delta;
    EXPECT_EQ(next->tailGap()->desiredStart, desired) << delta;
    EXPECT_EQ(next->tailGap()->tailId, ElementId("tail1")) << delta;
    previous = std::move(next);
  }
  // Back over content (the granted start follows the pointer from where it was stopped): z hangs on
  // a again.
  previous->cancel();
  // The pointer goes back by 334, from 252 to -82, so the granted start falls from 342 to 8.
  // Counting from the original start of 200 would give 118.
  std::optional<LayoutConnectionEditPreview> back = d.drag(-82, &*previous);
  ASSERT_TRUE(back);
  d.commit(*back);
  const TimelineQuery& q = d.t.query();
  const ElementHandle z = d.t.handle("z");
  EXPECT_EQ(q.connectionForTarget(z)->anchor(), d.t.handle("a"));
  EXPECT_EQ(q.absoluteStart(z), 8);
  // The storyline keeps the length it was pushed to, although z no longer hangs on the gap.
  EXPECT_EQ(q.storylineSpan(d.t.storyline("main")), 360);
  d.t.expectFreshLayout("after the return over content");
}

}  // namespace
}  // namespace velmor::timeline::layout
