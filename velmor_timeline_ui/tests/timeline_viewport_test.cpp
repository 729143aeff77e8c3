// The projection cache: reuse while the camera stays inside the resident window, adoption of
// updates outside it, and the rows of each kind.
#include <gtest/gtest.h>

#include "timeline_view_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::timeline_ui::testing {
namespace {

using layout::LayoutBodyId;

TEST(TimelineViewportTest, PanningInsideTheResidentWindowReusesTheRows) {
  ViewFixture v;
  (void)v.view->project(v.viewport);
  const TimelineViewportMetrics first = v.view->metrics();
  EXPECT_EQ(first.projections, 1);
  // Half a viewport stays inside the resident window, so the next projection reuses the rows and
  // only reusedFrames goes up.
  v.view->panBy(v.viewport.width() / 2, 0);
  (void)v.view->project(v.viewport);
  EXPECT_EQ(v.view->metrics().reusedFrames, first.reusedFrames + 1);
  EXPECT_EQ(v.view->metrics().projections, 1);
  // A quarter of the scale shows four times the time, more than the window holds, so the rows have
  // to be built again.
  v.view->setCamera(TimelineCamera(0, v.view->camera().pixelsPerTick() / 4));  // zoomed out past the window
  (void)v.view->project(v.viewport);
  EXPECT_EQ(v.view->metrics().projections, 2);
}

TEST(TimelineViewportTest, RowsCarryKindLaneAndGeometry) {
  ViewFixture v;
  const TimelineViewportFrame frame = v.view->project(v.viewport);
  std::map<std::string, std::int64_t> rows;
  for (std::int64_t row = 0; row < frame.length(); ++row) {
    const TimelineIdentity& identity = frame.identityAt(row);
    // The type of the identity tells the rows apart: primary items carry an element handle,
    // connected ones a layout body id whose source is the element, and what remains is the
    // transition.
    if (const auto* handle = std::get_if<ElementHandle>(&identity)) {
      rows[v.query().element(*handle).id().value()] = row;
    } else if (const auto* body = std::get_if<LayoutBodyId>(&identity)) {
      rows[v.query().element(body->source()).id().value()] = row;
    } else {
      rows["transition"] = row;
    }
  }
  // Checked before the lookups below, since operator[] on a missing name would insert row 0 and
  // the test would go on with the wrong row.
  ASSERT_TRUE(rows.contains("a") && rows.contains("c") && rows.contains("e") && rows.contains("transition"));
  EXPECT_EQ(frame.kindAt(rows["a"]), TimelineViewportItemKind::primary);
  // b runs from 2 to 4 s, which at 100 px a second puts it at 200 with a width of 200.
  EXPECT_DOUBLE_EQ(frame.screenLeftAt(rows["b"]), 200);
  EXPECT_DOUBLE_EQ(frame.screenWidthAt(rows["b"]), 200);
  EXPECT_DOUBLE_EQ(frame.screenTopAt(rows["a"]), 54);
  EXPECT_DOUBLE_EQ(frame.screenHeightAt(rows["a"]), 76);
  EXPECT_EQ(frame.kindAt(rows["transition"]), TimelineViewportItemKind::transition);
  EXPECT_GT(frame.signedLaneAt(rows["c"]), 0) << "above the primary storyline";
  EXPECT_LT(frame.signedLaneAt(rows["e"]), 0) << "below it";
  EXPECT_LT(frame.screenTopAt(rows["c"]), 48);
  // The primary band runs from 48 to 48 + 88 = 136, with its centre at 92. c has to start above
  // that range and e below it.
  EXPECT_GT(frame.screenTopAt(rows["e"]), 48 + 88);
  // Rows run from 0 to length - 1, so the length itself is the first index that throws.
  EXPECT_THROW((void)frame.kindAt(frame.length()), timeline::IndexFailure);
}

TEST(TimelineViewportTest, AnEditFarOutsideIsAdoptedAndTheRowsServeOn) {
  ViewFixture v;
  v.view->setCamera(TimelineCamera(0, 1000.0 / kSecond));  // 1.6 s shown, resident to 3.2 s
  (void)v.view->project(v.viewport);
  v.view->setSelection({TimelineIdentity(LayoutBodyId::element(v.handle("f")))});
  v.view->seekTo(8 * kSecond);
  const TimelineViewportMetrics before = v.view->metrics();
  // f is cut at 8 s, far past the resident end at 3.2 s. None of the cached rows change, so the
  // view takes over the new layout and keeps the rows: the next projection counts as reused and
  // not as a new one.
  ASSERT_TRUE(v.view->trimRightAtPlayhead());
  EXPECT_EQ(v.view->metrics().adoptedUpdates, before.adoptedUpdates + 1);
  (void)v.view->project(v.viewport);
  EXPECT_EQ(v.view->metrics().reusedFrames, before.reusedFrames + 1);
  EXPECT_EQ(v.view->metrics().projections, before.projections);
}

TEST(TimelineViewportTest, AnEditInsideInvalidates) {
  ViewFixture v;
  (void)v.view->project(v.viewport);
  v.view->setSelection({TimelineIdentity(v.handle("b"))});
  v.view->seekTo(3 * kSecond);
  const TimelineViewportMetrics before = v.view->metrics();
  // b lies in the window, so its cached row is wrong after the trim. The update is counted as
  // invalidating at once, but the rows are built only at the next project call.
  ASSERT_TRUE(v.view->trimLeftAtPlayhead());
  EXPECT_EQ(v.view->metrics().invalidatedUpdates, before.invalidatedUpdates + 1);
  (void)v.view->project(v.viewport);
  EXPECT_EQ(v.view->metrics().projections, before.projections + 1);
}

TEST(TimelineViewportTest, AViewportAboveTheBandsHasNoPrimaryOrTransitionRows) {
  ViewFixture v;
  v.view->setCamera(TimelineCamera(0, 100.0 / kSecond, 0, -2000));
  const TimelineViewportFrame frame = v.view->project(TimelineViewportRect(1600, 100));
  // The camera's last argument moves the view 2000 px upwards, away from the primary band, so
  // clips and transitions of the band must be left out of the frame and not just placed off
  // screen.
  for (std::int64_t row = 0; row < frame.length(); ++row) {
    EXPECT_EQ(frame.kindAt(row), TimelineViewportItemKind::connected);
  }
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
