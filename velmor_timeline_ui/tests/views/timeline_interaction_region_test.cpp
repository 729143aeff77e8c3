// The interaction region under real mouse, touch, wheel and key events over a real session.
#include <velmor_timeline_ui/timeline_interaction_region.hpp>

#include <cmath>

#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "views_fixture.hpp"
#include "views_input.hpp"
#include <velmor_timeline_ui/timeline_view.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::timeline_ui::testing {
namespace {

// A region over a timeline surface, in a shown window. The window owns the region, so the raw
// pointer stays good until ~ViewsFixture resets the window. The viewport is set to the region's
// size, because the tests project through it to find where things are on screen.
struct RegionCase : ViewsFixture {
  explicit RegionCase(double width = 1600) {
    auto* surface = new TimelineView(*view, {.thumbnails = thumbnails.get(), .waveforms = waveforms.get()});
    region = new TimelineInteractionRegion(*view, surface, {}, window.get());
    window->resize(static_cast<int>(width), 400);
    region->setGeometry(0, 0, static_cast<int>(width), 400);
    viewport = TimelineViewportRect(width, 400);
    window->show();
  }
  [[nodiscard]] double ppt() const { return view->camera().pixelsPerTick(); }
  TimelineInteractionRegion* region;
};

// The zoom factor is exp(-dy / 500): a dy of 100 gives exp(-0.2) = 0.8187, and -100 gives
// exp(0.2). Both wheels turn away from the expected anchor, at 900 and 100 px, so an anchor at the
// pointer would fail the checks.
TEST(TimelineInteractionRegionTest, ControlWheelZoomsRoundTheVisiblePlayheadElseTheCentre) {
  RegionCase r;
  r.view->setCamera(TimelineCamera(5 * kSecond, 100.0 / kSecond));
  r.view->seekTo(7 * kSecond);  // at 200 px
  const double before = r.ppt();
  wheel(*r.region, {900, 100}, 0, 100, Qt::ControlModifier);
  EXPECT_NEAR(r.ppt() / before, 0.8187, 1e-4);
  EXPECT_NEAR(r.xOf(7 * kSecond), 200, 0.01) << "the playhead stays put";
  // Playhead out of view: the centre's tick stays.
  r.view->setCamera(TimelineCamera(10 * kSecond, 100.0 / kSecond));
  // With 10 s at the left edge the playhead at 7 s lies at -300 px, out of view. The centre, 800
  // px, is 18 s.
  const std::int64_t centre = r.view->camera().tickAtScreenX(r.viewport, 800);
  wheel(*r.region, {100, 100}, 0, -100, Qt::ControlModifier);
  EXPECT_NEAR(r.ppt() * kSecond, 100 * std::exp(0.2), 1e-6);
  EXPECT_NEAR(r.xOf(centre), 800, 0.01);
}

TEST(TimelineInteractionRegionTest, AHugeZoomStepAsksForEToTheMinusTwentyAndIsClamped) {
  RegionCase r;
  wheel(*r.region, {800, 100}, 0, 100000, Qt::ControlModifier);
  EXPECT_GT(r.ppt(), 100.0 / kSecond * std::exp(-20)) << "clamped to the zoom limit";
  // The tolerance is relative because the scale is a tiny number of pixels per tick.
  EXPECT_NEAR(r.ppt(), r.view->minimumPixelsPerTick(1600), r.ppt() * 1e-9);
}

// With Shift a purely vertical wheel of 30 moves the content 30 px left and leaves the vertical
// offset alone.
TEST(TimelineInteractionRegionTest, WheelsPan) {
  RegionCase r;
  wheel(*r.region, {800, 100}, 0, 30, Qt::ShiftModifier);
  EXPECT_NEAR(r.xOf(0), -30, 0.01) << "Shift pans across by dx + dy";
  EXPECT_EQ(r.view->camera().verticalOffset(), 0);
}

TEST(TimelineInteractionRegionTest, EscapeInAMarqueeRestoresTheSelection) {
  RegionCase r;
  r.view->setSelection({TimelineIdentity(r.handle("d"))});
  // The drag starts above the band, so it opens a marquee instead of moving a clip. The button
  // stays down, so that Escape arrives while the marquee is live and has already replaced d with
  // a.
  mouseDrag(*r.region, {165, 10}, {172, 100}, false);  // from empty surface over a
  ASSERT_EQ(r.region->mode(), TimelineInteractionRegion::Mode::marquee);
  EXPECT_EQ(r.view->selectedIdentities(), (std::vector<TimelineIdentity>{r.handle("a")}));
  QTest::keyClick(r.region, Qt::Key_Escape);
  EXPECT_EQ(r.view->selectedIdentities(), (std::vector<TimelineIdentity>{r.handle("d")}));
  EXPECT_FALSE(r.region->marquee().has_value());
  mouseRelease(*r.region, {172, 100});
}

// Each touchEvent statement sends its event when its temporary is destroyed at the end of the
// line. The 30 px move is beyond the 18 px touch slop, so the first finger is dragging the clip
// before the second lands.
TEST(TimelineInteractionRegionTest, ASecondTouchTurnsADragIntoNavigation) {
  RegionCase r;
  QTest::touchEvent(r.region, touchScreen()).press(0, QPoint(100, 100));
  QTest::touchEvent(r.region, touchScreen()).move(0, QPoint(130, 100));
  ASSERT_EQ(r.region->mode(), TimelineInteractionRegion::Mode::clip);
  ASSERT_TRUE(r.view->hasActiveDrag());
  // The resting finger is listed too, so the event carries both points.
  QTest::touchEvent(r.region, touchScreen()).stationary(0).press(1, QPoint(300, 100));
  EXPECT_FALSE(r.view->hasActiveDrag());
  EXPECT_EQ(r.region->mode(), TimelineInteractionRegion::Mode::navigate);
  QTest::touchEvent(r.region, touchScreen()).release(0, QPoint(130, 100)).release(1, QPoint(300, 100));
  EXPECT_EQ(r.region->mode(), TimelineInteractionRegion::Mode::idle);
}

// Two opposite 40 px drags pan the content out and back, so the taps that follow meet the clips at
// their first places.
TEST(TimelineInteractionRegionTest, SpaceAtThePressPansAndItsTapNeitherSelectsNorSeeks) {
  RegionCase r;
  r.region->setFocus();
  QTest::keyPress(r.region, Qt::Key_Space);
  mouseDrag(*r.region, {100, 100}, {60, 100});
  EXPECT_FALSE(r.view->hasActiveDrag());
  EXPECT_NEAR(r.xOf(0), -40, 1) << "the content follows the pointer";
  mouseDrag(*r.region, {100, 100}, {140, 100});
  EXPECT_NEAR(r.xOf(0), 0, 1);
  // A tap with Space held.
  mousePress(*r.region, {300, 100});
  mouseRelease(*r.region, {300, 100});
  EXPECT_TRUE(r.view->selectedIdentities().empty());
  EXPECT_EQ(r.view->playheadTick(), 0);
  QTest::keyRelease(r.region, Qt::Key_Space);
  // The same tap without Space selects b, which shows that the earlier tap did land on a clip.
  mousePress(*r.region, {300, 100});
  mouseRelease(*r.region, {300, 100});
  EXPECT_EQ(r.view->selectedIdentities(), (std::vector<TimelineIdentity>{r.handle("b")}));
}

TEST(TimelineInteractionRegionTest, KeysAreInertWithAPointerDown) {
  RegionCase r;
  r.view->setSelection({TimelineIdentity(r.handle("a"))});
  r.region->setFocus();
  // Deleting a leaves an edit to undo. Without one, the Ctrl+Z under the held pointer would change
  // nothing in any case and prove nothing.
  QTest::keyClick(r.region, Qt::Key_Delete);
  ASSERT_FALSE(r.exists("a"));
  const std::int64_t position = r.undoPosition();
  mousePress(*r.region, {1000, 300});
  QTest::keyClick(r.region, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(r.undoPosition(), position);
  mouseRelease(*r.region, {1000, 300});
  QTest::keyClick(r.region, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(r.exists("a"));
}

// The pointer is held 10 px from the right edge of an 800 px region. The limit of 30 px is put on
// the sum of both pumped frames, and a frame that moves nothing also passes.
TEST(TimelineInteractionRegionTest, ADragAtTheRightEdgeScrollsAtMostThirtyPixelsATick) {
  RegionCase r(800);
  mouseDrag(*r.region, {100, 100}, {790, 100}, false);
  ASSERT_TRUE(r.view->hasActiveDrag());
  ASSERT_TRUE(r.region->edgeScrolling());
  const std::int64_t before = r.view->camera().baseTick();
  r.frames.pumpFrame();
  r.frames.pumpFrame();
  // Ticks scrolled times pixels per tick gives the distance in pixels.
  const double moved = static_cast<double>(r.view->camera().baseTick() - before) * r.ppt();
  EXPECT_GE(moved, 0);
  EXPECT_LE(moved, 30);
  mouseRelease(*r.region, {790, 100});
  EXPECT_FALSE(r.region->edgeScrolling());
}

// The resize alone leaves the drag active; the cancel comes with the next pumped frame. The
// release at the end reaches a region that is already idle and clears the held button for the
// input helpers.
TEST(TimelineInteractionRegionTest, AResizeDuringADragCancelsItAfterTheFrame) {
  RegionCase r;
  mouseDrag(*r.region, {100, 100}, {400, 100}, false);
  ASSERT_TRUE(r.view->hasActiveDrag());
  r.region->resize(1200, 400);
  EXPECT_TRUE(r.view->hasActiveDrag());
  r.frames.pumpFrame();
  EXPECT_FALSE(r.view->hasActiveDrag());
  EXPECT_EQ(r.region->mode(), TimelineInteractionRegion::Mode::idle);
  mouseRelease(*r.region, {400, 100});
}

TEST(TimelineInteractionRegionTest, TrimsMoveOnceAFrameToTheNewestPointer) {
  RegionCase r;
  // Projects the view anew on each call and returns the right edge of d in pixels, or -1 when d is
  // not in the frame.
  const auto dRight = [&r] {
    const TimelineViewportFrame frame = r.view->project(r.viewport);
    for (std::int64_t row = 0; row < frame.length(); ++row) {
      if (frame.identityAt(row) == TimelineIdentity(r.handle("d"))) return frame.screenRectAt(row).right;
    }
    return -1.0;
  };
  // The press is 3 px inside d's right edge at 900 px, and the 6 px move passes the mouse slop, so
  // a trim starts.
  mousePress(*r.region, {897, 100});
  mouseMove(*r.region, {903, 100});
  ASSERT_TRUE(r.view->hasActiveTrim());
  const double first = dRight();
  mouseMove(*r.region, {920, 100});
  mouseMove(*r.region, {940, 100});
  EXPECT_EQ(dRight(), first) << "queued for the frame";
  r.frames.pumpFrame();
  // The pointer went from 897 to 940, 43 px, which carries the edge from 900 to about 943. Had the
  // frame used the older move to 920, the edge would be near 923.
  EXPECT_NEAR(dRight(), 943, 4);
  mouseRelease(*r.region, {940, 100});
  EXPECT_FALSE(r.view->hasActiveTrim());
}

TEST(TimelineInteractionRegionTest, LeavingTheActiveApplicationCancelsADrag) {
  RegionCase r;
  mouseDrag(*r.region, {100, 100}, {400, 100}, false);
  ASSERT_TRUE(r.view->hasActiveDrag());
  // Called directly, so the test does not depend on the window system taking focus away. This
  // cancel takes effect at once, with no frame pumped.
  r.region->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_FALSE(r.view->hasActiveDrag());
  mouseRelease(*r.region, {400, 100});
}

// Three right clicks in turn: on b, which is in the selection and keeps it; on d, which is not and
// replaces it; and on empty surface, which clears it.
TEST(TimelineInteractionRegionTest, ARightClickSelectsAnUnselectedItemAlone) {
  RegionCase r;
  r.view->setSelection({TimelineIdentity(r.handle("a")), TimelineIdentity(r.handle("b"))});
  mousePress(*r.region, {300, 100}, Qt::RightButton);
  mouseRelease(*r.region, {300, 100}, Qt::RightButton);
  EXPECT_EQ(r.view->selectedIdentities().size(), 2U) << "b was selected: the selection stays";
  mousePress(*r.region, {700, 100}, Qt::RightButton);
  mouseRelease(*r.region, {700, 100}, Qt::RightButton);
  EXPECT_EQ(r.view->selectedIdentities(), (std::vector<TimelineIdentity>{r.handle("d")}));
  mousePress(*r.region, {1500, 300}, Qt::RightButton);
  mouseRelease(*r.region, {1500, 300}, Qt::RightButton);
  EXPECT_TRUE(r.view->selectedIdentities().empty());
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
