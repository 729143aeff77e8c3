// The camera's limits, first placement, zoom bounds and paging.
#include <cmath>

#include <gtest/gtest.h>

#include "timeline_view_fixture.hpp"
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline_ui::testing {
namespace {

TEST(TimelineCameraLayoutTest, AnEmptyTimelineShowsTwentySecondsWithoutScrolling) {
  // Fields as used here: content height, content end in ticks, viewport height, a zero, and
  // viewport width. configureViewport takes the first two the other way round.
  const TimelineViewportConfiguration config{400, 0, 300, 0, 1200};
  // The initialize placement ignores the incoming origin, fraction and zoom. With no content it
  // spreads 20 s (28,224,000,000 ticks) over the 1,200 px width.
  const TimelineCamera placed =
      resolveTimelineCamera(config, TimelineCamera(500, 1e-7, 0.5), TimelineCameraPlacement::initialize, 92, 0);
  EXPECT_DOUBLE_EQ(placed.pixelsPerTick(), 1200.0 / 28'224'000'000.0);
  EXPECT_EQ(placed.baseTick(), 0);
  EXPECT_EQ(placed.fractionalTick(), 0);
  // The band centre at 92 is moved to the middle of the 300 px height, so the offset is negative:
  // 92 - 150 = -58.
  EXPECT_DOUBLE_EQ(placed.verticalOffset(), 92 - 150) << "the primary band is centred";
  // With preserve the zoom stays, but the origin is still limited. The content ends at 0, so there
  // is nowhere to scroll and an origin of 1 s falls back to 0.
  const TimelineCamera panned = resolveTimelineCamera(config, TimelineCamera(kSecond, placed.pixelsPerTick()),
                                                      TimelineCameraPlacement::preserve, 92, 0);
  EXPECT_EQ(panned.baseTick(), 0) << "scroll limit 0";
}

TEST(TimelineCameraLayoutTest, TheOriginStopsHalfAViewPastTheContentEnd) {
  // Half a view is 5 s at this zoom, so the last allowed origin is 60 - 5 = 55 s, which puts the
  // content end in the middle of the view.
  const double zoom = 1000.0 / (10 * kSecond);  // 10 s across 1,000 px
  const TimelineViewportConfiguration config{400, 60 * kSecond, 300, 0, 1000};
  const TimelineCamera far =
      resolveTimelineCamera(config, TimelineCamera(100 * kSecond, zoom), TimelineCameraPlacement::preserve, 92, 0);
  EXPECT_LE(far.baseTick(), 55 * kSecond);
  // Leaves one tick of room for rounding in the conversion from pixels to ticks.
  EXPECT_GE(far.baseTick(), 55 * kSecond - 1);
  // An origin inside the limit comes back unchanged, to the tick.
  const TimelineCamera inside =
      resolveTimelineCamera(config, TimelineCamera(30 * kSecond, zoom), TimelineCameraPlacement::preserve, 92, 0);
  EXPECT_EQ(inside.baseTick(), 30 * kSecond);
}

TEST(TimelineCameraLayoutTest, ANegativeOriginClampsToZero) {
  // The fraction is cleared along with the negative tick, otherwise the origin would end up at
  // 0.25 instead of 0. Zoom and vertical offset are not touched.
  const TimelineCamera clamped = clampTimelineCameraOrigin(TimelineCamera(-5, 1e-6, 0.25, 7));
  EXPECT_EQ(clamped.baseTick(), 0);
  EXPECT_EQ(clamped.fractionalTick(), 0);
  EXPECT_EQ(clamped.pixelsPerTick(), 1e-6);
  EXPECT_EQ(clamped.verticalOffset(), 7);
}

TEST(TimelineCameraLayoutTest, OverviewSteps) {
  // The steps agree with content filling at most four fifths of the overview: 480 s is exactly 0.8
  // * 600, while 481 s needs 601.25 s and moves up to 1,800. Likewise 20,000 s needs 25,000 and
  // gets 28,800.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{{0, 600},       {480, 600},       {481, 1'800},
                                                                 {2'000, 3'600}, {20'000, 28'800}, {40'000, 57'600}};
  for (const auto& [seconds, overview] : cases) {
    EXPECT_EQ(TimelineViewController::overviewSecondsFor(seconds * kSecond), overview) << seconds << " s";
  }
  // One tick below zero is already refused; zero itself is valid and gives the smallest overview.
  EXPECT_THROW((void)TimelineViewController::overviewSecondsFor(-1), timeline::ArgumentFailure);
}

TEST(TimelineCameraLayoutTest, ZoomStopsAtThirtyTwoPixelsAFrameAndAtTheOverview) {
  ViewFixture v;
  const TimelineViewportRect viewport(1000, 300);
  // The huge and tiny scales only serve to run into the two bounds; the resulting zoom is set by
  // the bound and not by the factor.
  v.view->navigate({500, 10}, {500, 10}, viewport, false, 1e9);
  EXPECT_DOUBLE_EQ(v.view->camera().pixelsPerTick(), 32.0 / kFrame);
  v.view->navigate({500, 10}, {500, 10}, viewport, false, 1e-12);
  // The fixture's content ends at 9 s, so its overview is the smallest step, 600 s, spread over
  // the 1,000 px width.
  EXPECT_DOUBLE_EQ(v.view->camera().pixelsPerTick(), 1000.0 / (600.0 * kSecond));
  // A zero or NaN scale is an argument error and is not clamped to a bound like the extreme values
  // above.
  EXPECT_THROW(v.view->navigate({0, 0}, {0, 0}, viewport, false, 0), timeline::ArgumentFailure);
  EXPECT_THROW(v.view->navigate({0, 0}, {0, 0}, viewport, false, NAN), timeline::ArgumentFailure);
}

TEST(TimelineCameraLayoutTest, AScaleOfOneOnlyPans) {
  ViewFixture v;
  const TimelineViewportRect viewport(1000, 300);
  const double zoom = v.view->camera().pixelsPerTick();
  v.view->navigate({300, 0}, {200, 0}, viewport);
  // Compared exactly, because a pure pan must leave the zoom as it is.
  EXPECT_EQ(v.view->camera().pixelsPerTick(), zoom);
  EXPECT_EQ(v.view->camera().baseTick(), kSecond) << "dragging content left by 100 px moves the origin 1 s later";
}

TEST(TimelineCameraLayoutTest, FollowPlaybackPagesByWholeWidths) {
  ViewFixture v;
  // Content of 60 s leaves enough room to scroll that the limit at the end does not interfere with
  // paging. The first placement has to be finished before setCamera, or it would choose the camera
  // itself.
  v.view->configureViewport(60 * kSecond, 300, 300, 0, 1000);
  v.view->reconcileViewport();
  v.view->setCamera(TimelineCamera(0, 100.0 / kSecond));
  // The right edge counts as outside the view, so a playhead at exactly 1,000 px turns the page by
  // the full width of 10 s.
  v.view->seekTo(10 * kSecond);  // x = 1,000: the width
  v.view->followPlayback();
  EXPECT_EQ(v.view->camera().baseTick(), 10 * kSecond);
  v.view->setCamera(TimelineCamera(2 * kSecond, 100.0 / kSecond));
  v.view->seekTo(2 * kSecond - kFrame);  // just left of the view
  v.view->followPlayback();
  // One page back from 2 s would be -8 s, hence the clamp.
  EXPECT_EQ(v.view->camera().baseTick(), 0) << "one width back (clamped at 0)";
}

TEST(TimelineCameraLayoutTest, AVerticalPanDoesNothingWhileTheContentFits) {
  ViewFixture v;
  // The content is 200 px high in a 300 px viewport, so there is nothing to scroll vertically.
  v.view->configureViewport(9 * kSecond, 200, 300, 0, 1000);
  v.view->reconcileViewport();
  const double offset = v.view->camera().verticalOffset();
  v.view->panBy(0, 40);
  EXPECT_EQ(v.view->camera().verticalOffset(), offset);
}

TEST(TimelineCameraLayoutTest, TheFirstPlacementDiscardsADragAndPublishesAfterTheFrame) {
  ViewFixture v;
  // Starts a real drag on "a" under the old camera. Listeners are added afterwards, so whatever
  // the drag itself notifies is not counted.
  ASSERT_TRUE(v.view->beginDrag(false, {v.xOf(kSecond), 80}, v.viewport, 18, 6));
  int playhead = 0;
  int viewport = 0;
  v.view->playheadChanges().addListener([&] { ++playhead; });
  v.view->viewportChanges().addListener([&] { ++viewport; });
  v.view->configureViewport(9 * kSecond, 300, 300, 0, 1000);
  // Runs in the layout phase: it places the camera and drops the drag, whose positions belong to
  // the old camera, but keeps the notifications back. reconcileViewport then sends one on each
  // channel.
  v.view->prepareViewport();
  EXPECT_FALSE(v.view->interactionInProgress());
  EXPECT_EQ(playhead + viewport, 0) << "layout never notifies";
  v.view->reconcileViewport();
  EXPECT_EQ(playhead, 1);
  EXPECT_EQ(viewport, 1);
}

}  // namespace
}  // namespace velmor::timeline_ui::testing

namespace velmor::timeline_ui::testing {
namespace {

TEST(TimelineCameraFitTest, FittingShowsTheContentWithAMargin) {
  ViewFixture v;
  v.view->configureViewport(v.view->navigationContentEndTick(), 300, 300, 0, 1000);
  v.view->reconcileViewport();
  v.view->setCamera(TimelineCamera(3 * kSecond, 1e-6));
  v.view->fitTimeline();
  EXPECT_EQ(v.view->camera().baseTick(), 0);
  // The 9 s of content are given a quarter more room, so 11.25 s fill the 1,000 px.
  EXPECT_DOUBLE_EQ(v.view->camera().pixelsPerTick(), 1000.0 / (9.0 * kSecond * 1.25));
}

TEST(TimelineCameraFitTest, ARestoredViewIsPreservedByTheFirstPlacement) {
  ViewFixture v;
  // Both the origin of -3 and the playhead of -7 are out of range and come back as 0.
  v.view->restoreViewState(TimelineCamera(-3, 200.0 / kSecond, 0, 20), -7);
  EXPECT_EQ(v.view->playheadTick(), 0);
  EXPECT_EQ(v.view->camera().baseTick(), 0);
  v.view->configureViewport(9 * kSecond, 300, 300, 0, 1000);
  // Restoring counts as having a view already, so this first pass preserves the zoom of 200 px a
  // second where a fresh view would be initialized.
  v.view->reconcileViewport();
  EXPECT_DOUBLE_EQ(v.view->camera().pixelsPerTick(), 200.0 / kSecond) << "not placed afresh";
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
