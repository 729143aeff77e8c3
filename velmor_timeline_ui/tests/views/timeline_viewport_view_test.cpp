// The viewport view, the scrollbars and the views composed as the timeline panel composes them.
#include <velmor_timeline_ui/timeline_viewport_view.hpp>

#include <cmath>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "views_fixture.hpp"
#include "views_input.hpp"
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_view.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::timeline_ui::testing {
namespace {

// viewport › region › view, 16 px inset, elapsed ruler (32 px).
struct ComposedCase : ViewsFixture {
  // The default 1616 by 432 window loses the 16 px inset and the 32 px ruler, so the tests work
  // with a clip area 1600 px wide and can state distances in round numbers.
  explicit ComposedCase(project::TimelineDocument document = viewDocument(), QSize size = {1616, 432})
      : ViewsFixture(std::move(document)) {
    surface = new TimelineView(*view, {.thumbnails = thumbnails.get(), .waveforms = waveforms.get()});
    region = new TimelineInteractionRegion(*view, surface, {});
    viewportView = new TimelineViewport(*view, region, TimelineRulerStyle::elapsed,
                                        TimelineRulerTimecodeLayout::inline_, 16, window.get());
    window->resize(size);
    viewportView->setGeometry(QRect(QPoint(0, 0), size));
    window->show();
    // The clip size is copied from the laid-out viewport view, so it is read after the show and
    // one pumped frame. A test that resized the window later would have to read it again.
    frames.pumpFrame();
    clip = TimelineViewportRect(viewportView->clipWidth(), viewportView->clipHeight());
  }
  // A point of the clip area in the viewport view's coordinates.
  [[nodiscard]] QPointF at(double x, double y) const { return {x + 16, y + 32}; }
  // Where an element lies in the clip area.
  [[nodiscard]] QRectF rectOf(const std::string& id) {
    // Projects afresh with the current camera, so a rectangle taken before an edit or a camera
    // change is stale and must be asked for again. An id that is not in the frame gives an empty
    // rectangle, not a failure.
    const TimelineViewportFrame frame = view->project(clip);
    for (std::int64_t row = 0; row < frame.length(); ++row) {
      if (!(frame.identityAt(row) == TimelineIdentity(handle(id)))) continue;
      const TimelineRect r = frame.screenRectAt(row);
      return {r.left, r.top, r.width(), r.height()};
    }
    return {};
  }
  TimelineView* surface;
  TimelineInteractionRegion* region;
  TimelineViewport* viewportView;
  TimelineViewportRect clip{0, 0};
};

TEST(TimelineViewportViewTest, TheHandleFollowsThePlayheadJustOutsideTheClipArea) {
  ComposedCase c;
  c.view->seekTo(kSecond);
  // At 1000 px per second one pixel is 1/ppt ticks, so starting the camera that many ticks after
  // the playhead puts the playhead at x = -1, where the handle still shows. Five times as many
  // puts it at -5, where it is gone.
  const double ppt = 1000.0 / kSecond;
  c.view->setCamera(TimelineCamera(kSecond + static_cast<std::int64_t>(std::llround(1 / ppt)), ppt));
  ASSERT_NEAR(c.view->camera().screenXForTick(kSecond, c.clip), -1, 1e-6);
  const auto handle = c.viewportView->playheadHandle();
  ASSERT_TRUE(handle.has_value());
  EXPECT_DOUBLE_EQ(handle->left(), 16 - 8);
  EXPECT_DOUBLE_EQ(handle->height(), 32);
  c.view->setCamera(TimelineCamera(kSecond + static_cast<std::int64_t>(std::llround(5 / ppt)), ppt));
  EXPECT_FALSE(c.viewportView->playheadHandle().has_value());
}

TEST(TimelineViewportViewTest, HorizontalScrollingNeedsContentBeyondHalfTheViewport) {
  ComposedCase c(twoSecondDocument(), {1016, 432});
  ASSERT_EQ(c.viewportView->clipWidth(), 1000);
  // Two seconds at 100 px/s are 200 px, less than half of the 1000 px clip, so there is nothing to
  // scroll. At 1000 px/s they are 2000 px and the bar is enabled.
  c.view->setCamera(TimelineCamera(0, 100.0 / kSecond));
  EXPECT_FALSE(c.viewportView->scrollbars().configuration().horizontalEnabled) << "200 px of content";
  c.view->setCamera(TimelineCamera(0, 1000.0 / kSecond));
  const TimelineScrollbarsConfiguration& bars = c.viewportView->scrollbars().configuration();
  EXPECT_TRUE(bars.horizontalEnabled);
  const std::int64_t end = c.view->navigationContentEndTick();
  // The range runs half a viewport past the content: 1000 px at 1000 px/s is one second, so half
  // of it adds kSecond / 2 ticks, rounded up.
  EXPECT_EQ(bars.scrollEndTick, end + static_cast<std::int64_t>(std::ceil(1000 / (1000.0 / kSecond) / 2)));
}

TEST(TimelineViewportViewTest, DraggingTheHandleScrubsOnceTheDragIsRecognised) {
  ComposedCase c;
  const QPointF handle = c.viewportView->playheadHandle()->center();
  QWidget* target = c.viewportView->childAt(handle.toPoint());
  ASSERT_NE(target, nullptr);
  const QPointF local = target->mapFrom(c.viewportView, handle);
  const double slop = QApplication::startDragDistance();
  // A press and a move short of the drag distance neither scrub nor seek.
  mousePress(*target, local);
  EXPECT_FALSE(c.view->scrubbing());
  mouseMove(*target, local + QPointF(slop - 1, 0));
  EXPECT_FALSE(c.view->scrubbing());
  // Recognised: scrubbing begins at the playhead, which the recognising movement leaves where it was.
  mouseMove(*target, local + QPointF(40, 0));
  EXPECT_TRUE(c.view->scrubbing());
  EXPECT_EQ(c.view->playheadTick(), 0);
  // The drag was recognised at 40 px, so the 100 px travelled since then are what counts, one
  // second at this zoom.
  mouseMove(*target, local + QPointF(140, 0));
  EXPECT_EQ(c.view->playheadTick(), kSecond) << "100 px at 100 px/s";
  mouseRelease(*target, local + QPointF(140, 0));
  EXPECT_FALSE(c.view->scrubbing());
  // A press and release in place, or a mostly vertical movement, leaves the playhead alone.
  mousePress(*target, local);
  mouseRelease(*target, local);
  mousePress(*target, local);
  // Three times as far down as across, so the drag is turned down. The next move goes 100 px
  // across, yet the playhead must still hold: a press that was turned down is not taken up again.
  mouseMove(*target, local + QPointF(slop, 3 * slop));
  mouseMove(*target, local + QPointF(100, 3 * slop));
  mouseRelease(*target, local + QPointF(100, 3 * slop));
  EXPECT_FALSE(c.view->scrubbing());
  EXPECT_EQ(c.view->playheadTick(), kSecond);
}

TEST(TimelineScrollbarsTest, TapsPageAndTheBarFades) {
  ComposedCase c;
  c.view->setCamera(TimelineCamera(4 * kSecond, 200.0 / kSecond));
  c.frames.pumpFrame();
  // Four seconds at 200 px/s put tick 0 at 800 px left of the clip area, which leaves less than a
  // full page to go back.
  ASSERT_NEAR(c.xOf(0), -800, 0.5);
  detail::CameraScrollbar* bar = c.viewportView->scrollbars().horizontal();
  ASSERT_TRUE(bar->isVisible());
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // The lambda reads now by reference, so adding to now below ages the bar without waiting.
  bar->setClock([&now] { return now; });
  const TimelineScrollThumb thumb = bar->thumb();
  ASSERT_GT(thumb.offset, 1);
  // Before the thumb: back by 90% of 1600 px, but only 800 px remain.
  mousePress(*bar, {thumb.offset / 2, 10});
  mouseRelease(*bar, {thumb.offset / 2, 10});
  EXPECT_NEAR(c.xOf(0), 0, 0.5);
  // Opacity: 1 for 900 ms after the move, then 0.25; 0 during a clip drag.
  bar->configure(1600, c.xOf(0), 2000);
  EXPECT_EQ(bar->targetOpacity(), 1);
  now += std::chrono::milliseconds(901);
  EXPECT_EQ(bar->targetOpacity(), 0.25);
  // A drag in progress outranks the fade. The last two arguments are the clip name height and the
  // trim handle width, in the order the interaction region passes them.
  ASSERT_TRUE(c.view->beginDrag(false, {100, 100}, c.clip, 18, 6));
  EXPECT_EQ(bar->targetOpacity(), 0);
  c.view->cancelDrag();
}

TEST(TimelineScrollbarsTest, AssistiveTechnologyPagesTheBar) {
  ComposedCase c;
  c.view->setCamera(TimelineCamera(0, 200.0 / kSecond));
  c.frames.pumpFrame();
  detail::CameraScrollbar* bar = c.viewportView->scrollbars().horizontal();
  ASSERT_TRUE(bar->isVisible());
  // Read before the action, because paging moves the thumb. The step is 0.9 * 1600 = 1440 px
  // unless less than that remains after the thumb.
  const double after = bar->thumb().after;
  ASSERT_GT(after, 0);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bar);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Timeline horizontal scroll"));
  QAccessibleActionInterface* actions = accessible->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::increaseAction()));
  actions->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_NEAR(c.xOf(0), -std::min(0.9 * 1600, after), 1);
}

TEST(TimelineViewTest, OnlyAViewStandingAloneDrawsThePlayhead) {
  ComposedCase c;
  EXPECT_FALSE(c.surface->paintsPlayhead());
  TimelineView alone(*c.view, {}, nullptr, c.window.get());
  EXPECT_TRUE(alone.paintsPlayhead());
  alone.resize(400, 200);
  const std::int64_t paints = alone.paints();
  (void)alone.grab();
  EXPECT_GT(alone.paints(), paints);
}

TEST(TimelineComposedTest, EachReleaseIsOneUndoEntryAndTheEditsAreSaved) {
  ComposedCase c;
  const std::int64_t start = c.undoPosition();
  const std::int64_t revision = c.f.storedRevision();
  // A move of a into the primary band after d, the press going to the view and on to the region.
  const QPointF a = c.rectOf("a").center();
  const double y = a.y();
  QWidget* surface = c.viewportView->childAt(c.at(a.x(), y).toPoint());
  ASSERT_EQ(surface, c.surface);
  mouseDrag(*surface, a, {1000, y});
  EXPECT_EQ(c.undoPosition(), start + 1);
  ASSERT_FALSE(c.editNames.empty());
  EXPECT_EQ(c.editNames.back(), "move");
  EXPECT_GT(c.startOf("a"), c.startOf("d"));
  // A trim of d's trailing edge, now followed by a.
  const QRectF d = c.rectOf("d");
  // Pressing 3 px inside the trailing edge takes hold of the edge and not the body, and the drag
  // pulls it 40 px to the left. The rectangle of d was projected after the move above, as its
  // earlier place may no longer hold.
  mouseDrag(*c.region, {d.right() - 3, y}, {d.right() - 43, y});
  c.frames.pumpFrame();
  EXPECT_EQ(c.undoPosition(), start + 2);
  EXPECT_EQ(c.editNames.back(), "trim");
  // A zoom and a ruler scrub change no timeline.
  wheel(*c.region, {400, 100}, 0, 100, Qt::ControlModifier);
  TimelineInteractionRegion& ruler = c.viewportView->ruler().region();
  mouseDrag(ruler, {100, 10}, {300, 10});
  EXPECT_FALSE(c.view->scrubbing());
  EXPECT_GT(c.view->playheadTick(), 0);
  EXPECT_EQ(c.undoPosition(), start + 2);
  c.f.run(c.session().flush());
  c.f.settle();
  EXPECT_FALSE(c.session().dirty());
  EXPECT_GT(c.f.storedRevision(), revision);
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
