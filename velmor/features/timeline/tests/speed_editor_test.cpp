// The speed bands: their geometry and drag limits, and the handles over a real session's timeline
// in the panel, dragged with real pointer events through the window (so the masks that let presses
// through elsewhere are part of the test): the commit of one edit, edits from elsewhere, zooming
// and switching custom speed off during a drag, and moves too small to change anything.
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "speed/timeline_speed_editor.hpp"
#include "timeline_panel_fixture.hpp"
#include <velmor/features/timeline/timeline_panel.hpp>
#include <velmor_editor/session/clip_speed.hpp>

namespace velmor::features::timeline {
namespace {

using editor::ClipSpeedSegment;
using testing::TimelineFixture;
using timeline_ui::TimelineClipLayout;
using velmor::timeline::ElementId;
using workspace::testing::kMainSequence;
using workspace::testing::kTicks;

// A clip layout whose header is `width` × `header` at the clip's top-left corner.
TimelineClipLayout clipOf(double width, double header = 16) {
  return TimelineClipLayout({0, 0, width, 92}, header, 16, false, true);
}

TEST(TimelineSpeedLayout, SegmentsLieSideBySideWithHandlesKeptInsideTheirBars) {
  // One tick is one pixel.
  const TimelineSpeedLayout two = TimelineSpeedLayout::build(clipOf(500), {{0, 0, 100, 100}, {1, 100, 300, 300}}, 1);
  EXPECT_EQ(two.bounds, (TimelineRect{0, 0, 500, 14})) << "the band is at most 14 high";
  ASSERT_EQ(two.segments.size(), 2U);
  // Rectangles read left, top, right, bottom. A bar stops 2 px short of its segment: 0 to 100
  // gives 98, and 100 to 400 gives 398.
  EXPECT_EQ(two.segments[0].bar, (TimelineRect{0, 0, 98, 14}));
  EXPECT_EQ(two.segments[1].bar, (TimelineRect{100, 0, 398, 14}));
  // The handle is 2 wide and ends 3 before the bar's right edge. A hit area 10 wide around its
  // centre, 394, would run from 389 to 399, past the bar's 398, so it is moved left by one.
  EXPECT_EQ(two.segments[1].handle, (TimelineRect{393, 3, 395, 11}));
  EXPECT_EQ(two.segments[1].handleHit, (TimelineRect{388, 0, 398, 14})) << "centred on 394, kept inside the bar";

  struct Case {
    double width;
    bool bar;
    bool label;
    double hitWidth;
  };
  for (const Case c :
       {Case{1, false, false, 0}, Case{18, true, false, 10}, Case{19, true, true, 10}, Case{6, true, false, 4}}) {
    // Width / 100 pixels per tick makes the 100-tick segment c.width pixels wide. The 2 px gap
    // leaves no bar at 1; at 18 the bar is 16 and too narrow for a label, at 19 it is 17 and has
    // one; at 6 the hit area shrinks to the bar's 4.
    const TimelineSpeedLayout one = TimelineSpeedLayout::build(clipOf(500), {{0, 0, 100, 100}}, c.width / 100);
    const TimelineSpeedSegmentLayout& s = one.segments.at(0);
    EXPECT_EQ(!isEmpty(s.bar), c.bar) << c.width;
    EXPECT_EQ(!isEmpty(s.label), c.label) << c.width;
    EXPECT_DOUBLE_EQ(s.handleHit.width(), c.hitWidth) << c.width;
  }

  // Cut at the band's right edge; a segment past it is empty, and a short header makes a short band.
  const TimelineSpeedLayout cut = TimelineSpeedLayout::build(clipOf(150, 9), {{0, 0, 100, 100}, {1, 100, 300, 300}}, 1);
  EXPECT_EQ(cut.segments[1].rect, (TimelineRect{100, 0, 150, 9}));
  const TimelineSpeedLayout past = TimelineSpeedLayout::build(clipOf(100), {{0, 0, 100, 100}, {1, 100, 50, 50}}, 1);
  EXPECT_EQ(past.segments[1].rect, (TimelineRect{100, 0, 100, 14}));
  EXPECT_TRUE(isEmpty(past.segments[1].bar));
}

TEST(TimelineSpeedLayout, DraggedDurationsKeepTheSpeedBetweenATenthAndAHundred) {
  struct Case {
    ClipSpeedSegment segment;
    double movement;
    std::int64_t duration;
  };
  // The limits follow from the source length: 1000 / 100 = 10 and 1000 / 0.1 = 10,000. For 50 the
  // fast limit would be half a tick, and the result is 1, so the segment does not shrink to
  // nothing.
  const ClipSpeedSegment thousand{0, 0, 1000, 1000};
  const ClipSpeedSegment fifty{0, 0, 50, 50};
  const Case cases[] = {{thousand, -1e9, 10},   {thousand, 1e9, 10'000}, {fifty, -1e9, 1},       {fifty, 1e9, 500},
                        {thousand, 0.24, 1000}, {thousand, 0.25, 1001},  {thousand, -0.25, 999}, {thousand, 25, 1050}};
  // Half a pixel per tick: a quarter pixel is half a tick, rounded away from zero.
  for (const Case& c : cases) EXPECT_EQ(draggedSegmentDuration(c.segment, c.movement, 0.5), c.duration) << c.movement;

  struct Label {
    ClipSpeedSegment segment;
    std::string text;
  };
  // The label is source over duration in whole percent, halves up: 3/8 is 37.5 and reads 38%,
  // 1/200 is 0.5 and reads 1%. It does not apply the drag's limits, so 1/400 reads 0%.
  for (const Label& l :
       {Label{{0, 0, 10, 1000}, "10000%"}, Label{{0, 0, 10'000, 1000}, "10%"}, Label{{0, 0, 50, 100}, "200%"},
        Label{{0, 0, 8, 3}, "38%"}, Label{{0, 0, 400, 1}, "0%"}, Label{{0, 0, 200, 1}, "1%"}}) {
    EXPECT_EQ(speedLabel(l.segment), l.text) << l.segment.duration << "/" << l.segment.sourceDuration;
  }
}

// The clips timeline open in the panel (60 pixels per second): "video" (2 s of video) with
// custom speed switched on once the panel is shown.
struct SpeedHost {
  SpeedHost() {
    projectId = f.open("Film", workspace::testing::clipsTimeline());
    session = f.session(projectId, "timeline-1");
    auto* panel = new EditorTimelinePanel(*f.container, {.projectId = projectId, .timelineId = "timeline-1"});
    f.show(panel, {960, 420});
    f.frame();
    // Comes after the panel is up; the frames that follow run before the overlay is looked up, and
    // the tests keep using that one pointer.
    session->setCustomSpeedEnabled(kMainSequence, video, true);
    f.frame();
    f.frame();
    overlay = f.find<TimelineSpeedEditor>("timeline-speed-editor");
  }
  timeline_ui::TimelineViewController& view() { return session->view(kMainSequence); }
  // Asks the overlay afresh on each call, so a test sees the editor as it is now, or null when
  // there is no overlay.
  TimelineSpeedEditor::ClipEditor* editor() { return overlay != nullptr ? overlay->editorFor("video") : nullptr; }
  std::int64_t duration() {
    // Reads the session's written version. A drag's preview is kept apart in layoutPreview(), so
    // this stays put until an edit is committed.
    const auto& query = view().version().kernel()->sharedQuery();
    return query.element(*query.elementById(video)).duration();
  }
  std::int64_t undo() { return session->undoPosition(kMainSequence); }
  QWindow* window() { return f.native.host.top.windowHandle(); }
  // Where the handle of segment 0 is, in the window.
  QPoint handle() {
    // Looked up for each press, since the handle moves with the clip's duration and the scale. The
    // throw turns a missing handle into a failed test rather than a null access.
    QWidget* area = f.find("speed-segment-handle-0");
    if (area == nullptr) throw std::runtime_error("no handle");
    return area->mapTo(&f.native.host.top, area->rect().center());
  }
  void press(QPoint at) {
    QTest::mousePress(window(), Qt::LeftButton, {}, at);
    at_ = at;
  }
  void move(int dx) {
    // at_ follows the pointer, so moves add up and the release lands where the last move ended.
    at_ += QPoint(dx, 0);
    QTest::mouseMove(window(), at_);
  }
  void release() { QTest::mouseRelease(window(), Qt::LeftButton, {}, at_); }

  TimelineFixture f;
  std::string projectId;
  std::shared_ptr<workspace::EditorTimelineSession> session;
  ElementId video{"video"};
  TimelineSpeedEditor* overlay = nullptr;

 private:
  QPoint at_;
};

TEST(TimelineSpeedEditor, AClipWithCustomSpeedShowsOneBarWhoseHandleCommitsOneEdit) {
  SpeedHost h;
  ASSERT_NE(h.overlay, nullptr);
  ASSERT_NE(h.editor(), nullptr);
  EXPECT_EQ(h.overlay->editorCount(), 1U) << "only the clip with custom speed";
  auto* bar = h.f.find("speed-segment-0");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->accessibleName(), "100%");
  EXPECT_EQ(h.f.find("speed-segment-1"), nullptr);

  const std::int64_t undo = h.undo();
  const ClipSpeedSegment segment = h.editor()->speedLayout().segments.at(0).segment;
  const double pixelsPerTick = h.view().camera().pixelsPerTick();
  h.press(h.handle());
  ASSERT_TRUE(h.editor()->dragging()) << "the press reached the handle through the overlay";
  h.move(20);
  h.move(20);
  EXPECT_TRUE(h.editor()->previewing());
  EXPECT_TRUE(h.view().layoutPreview().has_value());
  EXPECT_EQ(h.duration(), segment.duration) << "nothing is written during the drag";
  h.release();
  h.f.frame();
  // The two moves count as one of 40 px: at 60 px a second that is ⅔ s on top of 2 s, written as a
  // single undo step.
  EXPECT_EQ(h.duration(), draggedSegmentDuration(segment, 40, pixelsPerTick));
  EXPECT_EQ(h.undo(), undo + 1);
  EXPECT_FALSE(h.view().layoutPreview().has_value());
  EXPECT_EQ(h.f.find("speed-segment-0")->accessibleName(), "75%") << "2 s of source over 2⅔ s";
}

TEST(TimelineSpeedEditor, AnEditFromElsewhereCancelsTheDragAndTheReleaseCommitsNothing) {
  SpeedHost h;
  h.press(h.handle());
  h.move(30);
  ASSERT_TRUE(h.editor()->previewing());
  const std::int64_t before = h.duration();
  // Changes another clip in the same sequence; the dragged clip is not the one edited, yet the
  // drag has to end.
  editor::EditorClipSpeed(*h.session).setClipSpeed(kMainSequence, ElementId("over"), 2);
  // Read after the other edit, whose own undo step would otherwise be counted against the release.
  const std::int64_t undo = h.undo();
  h.move(10);
  EXPECT_FALSE(h.editor()->dragging());
  EXPECT_FALSE(h.view().layoutPreview().has_value());
  h.release();
  h.f.frame();
  EXPECT_EQ(h.undo(), undo);
  EXPECT_EQ(h.duration(), before);
  EXPECT_TRUE(h.f.noticeText().isEmpty()) << "no notice for someone else's edit";
}

TEST(TimelineSpeedEditor, ZoomingMidDragMeasuresTheWholeMovementAtTheNewScale) {
  SpeedHost h;
  const ClipSpeedSegment segment = h.editor()->speedLayout().segments.at(0).segment;
  h.press(h.handle());
  h.move(30);
  const timeline_ui::TimelineCamera& camera = h.view().camera();
  const double zoomed = camera.pixelsPerTick() * 2;
  h.view().setCamera(timeline_ui::TimelineCamera(camera.baseTick(), zoomed));
  h.f.frame();
  ASSERT_TRUE(h.editor()->dragging()) << "the drag survives the overlay's rebuild";
  h.move(30);
  // Zooming doubles 60 px a second to 120, so the whole 60 px is half a second. Had the first 30
  // px kept their old scale, they alone would be half a second and the total three quarters.
  EXPECT_EQ(h.editor()->durationTick(), draggedSegmentDuration(segment, 60, zoomed));
  EXPECT_EQ(h.editor()->durationTick(), segment.duration + kTicks / 2);
  h.release();
  h.f.frame();
  EXPECT_EQ(h.duration(), segment.duration + kTicks / 2);
}

TEST(TimelineSpeedEditor, StillPansSubTickMovesAndSpeedSwitchedOffCommitNothing) {
  SpeedHost h;
  const std::int64_t undo = h.undo();
  const std::int64_t duration = h.duration();
  h.press(h.handle());
  h.release();
  h.f.frame();
  EXPECT_FALSE(h.editor()->dragging());
  EXPECT_EQ(h.undo(), undo) << "a still pan commits nothing";

  const double halfTick = h.view().camera().pixelsPerTick() / 2;
  // Driven directly, as pointer moves here are whole pixels. 0.9 of half a tick is 0.45 tick,
  // which rounds to no change, so end() has nothing to commit.
  h.editor()->start(0);
  h.editor()->update(halfTick * 0.9);
  EXPECT_FALSE(h.editor()->previewing()) << "less than half a tick prepares nothing";
  h.editor()->end();
  EXPECT_EQ(h.undo(), undo);

  h.press(h.handle());
  h.move(30);
  ASSERT_TRUE(h.view().layoutPreview().has_value());
  h.session->setCustomSpeedEnabled(kMainSequence, h.video, false);
  h.f.frame();
  h.move(10);
  EXPECT_FALSE(h.view().layoutPreview().has_value());
  h.release();
  h.f.frame();
  // The undo position was read before the switch, so this also checks that turning custom speed
  // off adds no undo step of its own.
  EXPECT_EQ(h.undo(), undo);
  EXPECT_EQ(h.duration(), duration);
}

}  // namespace
}  // namespace velmor::features::timeline
