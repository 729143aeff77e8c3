/*
 * Tests the speed section of the clip inspector: the slider's scale, the reset to normal speed,
 * splitting into speed segments, and the preview during a slider drag. The fixture puts the panel
 * into a notification host over a real editor session, and open replaces the panel with one for
 * the named clip. Work is queued on the fixture's executor, so a test calls settle before it reads
 * a result. A drag only previews on the timeline; its release makes one undoable edit, or none if
 * the speed is unchanged or the session has changed meanwhile.
 */
#include <velmor/features/properties/speed_properties.hpp>

#include <cmath>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "clip_session_fixture.hpp"
#include "properties_test_support.hpp"
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_editor/session/clip_speed.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {
namespace {

using testing::kClipSecond;
using testing::kClipSequence;

TEST(SpeedScale, PositionsRunLogarithmicallyFromATenthToAHundredfold) {
  // The speed is 0.1 times 1000 to the power of the position, rounded to two decimals. Half way
  // gives 3.162, which becomes 3.16 in the value itself and not just in its text.
  const std::tuple<double, double, const char*> cases[] = {
      {0, 0.1, "0.10\u00D7"}, {1.0 / 3, 1, "1.00\u00D7"}, {0.5, 3.16, "3.16\u00D7"}, {1, 100, "100.00\u00D7"}};
  for (const auto& [position, speed, text] : cases) {
    SCOPED_TRACE(position);
    EXPECT_DOUBLE_EQ(SpeedProperties::speedAt(position), speed);
    EXPECT_EQ(SpeedProperties::speedText(SpeedProperties::speedAt(position)), QString::fromUtf8(text));
  }
  EXPECT_NEAR(SpeedProperties::positionOf(1), 1.0 / 3, 1e-12);
  EXPECT_NEAR(SpeedProperties::positionOf(10), 2.0 / 3, 1e-12);
  // The scale has no place for speeds beyond its ends, so they sit exactly on 0 or 1. These two
  // can be compared without a tolerance.
  EXPECT_EQ(SpeedProperties::positionOf(0.01), 0) << "clamped to 0.1";
  EXPECT_EQ(SpeedProperties::positionOf(1000), 1) << "clamped to 100";
}

// The speed section of a clip of the fixture inside a notification host.
class SpeedPropertiesTest : public ::testing::Test {
 protected:
  SpeedPropertiesTest() : window(testing::desktopTheme(), {340, 300}) {
    content = new QWidget;
    host = new shared::ErrorNotificationHost(content, f.executor, {}, &window.root());
    host->setGeometry(0, 0, 340, 300);
    window.show();
  }
  SpeedProperties& open(const std::string& clip) {
    // Only one panel may exist at a time, because the controls are found by name in the whole
    // window. On the first call the pointer is null and the delete does nothing.
    delete panel;
    panel = new SpeedProperties({f.session.get(), kClipSequence, timeline::ElementId(clip)}, content);
    panel->show();
    // A track whose width divides by six puts a third and a half of it on whole pixels.
    for (int width = 340; width < 346; ++width) {
      panel->setGeometry(0, 0, width, 240);
      QApplication::processEvents();
      if ((child("clip-speed-slider")->width() - 16) % 6 == 0) break;
    }
    settle();
    return *panel;
  }
  // Queued session work runs first, so that the Qt events it causes are handled in the same call.
  void settle() {
    f.executor.runUntilIdle();
    QApplication::processEvents();
  }
  template <class T = QWidget>
  T* child(const char* key) {
    // Gives null if no widget has the name or if it is of another type. The text helper does not
    // check for that, so it needs an existing label.
    return dynamic_cast<T*>(window.root().window()->findChild<QWidget*>(key));
  }
  QString text(const char* key) { return child<QLabel>(key)->text(); }
  QPoint sliderAt(double position) {
    QWidget* slider = child("clip-speed-slider");
    // The track is inset by 8 px at both ends, so position 0 is at 8 and position 1 is 8 px before
    // the right edge.
    return {static_cast<int>(std::lround(8 + position * (slider->width() - 16))), slider->height() / 2};
  }
  // Neither press nor move settles, so a test can place several steps of a drag before queued work
  // runs; release does settle.
  void press(double position) { QTest::mousePress(child("clip-speed-slider"), Qt::LeftButton, {}, sliderAt(position)); }
  void move(double position) { QTest::mouseMove(child("clip-speed-slider"), sliderAt(position)); }
  void release(double position) {
    QTest::mouseRelease(child("clip-speed-slider"), Qt::LeftButton, {}, sliderAt(position));
    settle();
  }
  std::vector<editor::ClipSpeedSegment> segments(const std::string& clip) {
    return editor::EditorClipSpeed(*f.session)
        .clipSpeedSegments(f.record(clip))
        .value_or(std::vector<editor::ClipSpeedSegment>{});
  }
  // Whether every control that changes the speed is on.
  std::vector<bool> enabled() {
    return {child("clip-speed-slider")->isEnabled(), child("clip-speed-reset")->isEnabled(),
            child<ui::AppSwitch>("clip-custom-speed-toggle")->control()->isEnabled()};
  }

  // Declared before the window so that it is destroyed after it: the panel inside the window holds
  // a pointer to this session.
  testing::ClipSessionFixture f;
  testing::TestWindow window;
  QWidget* content = nullptr;
  shared::ErrorNotificationHost* host = nullptr;
  SpeedProperties* panel = nullptr;
};

TEST_F(SpeedPropertiesTest, AClipWithoutVideoOrSoundHasNoSpeedControls) {
  open("still");
  EXPECT_EQ(text("clip-speed-value"), QStringLiteral("1.00\u00D7"));
  EXPECT_FALSE(child("clip-speed-slider")->isVisible());
  EXPECT_FALSE(child("clip-speed-reset")->isEnabled());
  EXPECT_FALSE(child<ui::AppSwitch>("clip-custom-speed-toggle")->control()->isEnabled());
  EXPECT_FALSE(child("split-speed-segment")->isEnabled());
  ASSERT_TRUE(child("clip-speed-unavailable")->isVisible());
  EXPECT_EQ(text("clip-speed-unavailable"), "Speed controls are not available yet");
}

TEST_F(SpeedPropertiesTest, OneTimesMakesASegmentedClipOneUniformSegmentInOneEdit) {
  open("segmented");
  EXPECT_EQ(text("clip-speed-value"), "Segmented speed");
  EXPECT_EQ(text("clip-speed-segments"), "2 speed segments");
  EXPECT_FALSE(child("clip-speed-slider")->isVisible());
  QTest::mouseClick(child<QAbstractButton>("clip-speed-reset"), Qt::LeftButton);
  settle();
  ASSERT_EQ(segments("segmented").size(), 1U);
  EXPECT_EQ(segments("segmented").front().speed(), 1);
  EXPECT_EQ(f.record("segmented").duration(), 6 * kClipSecond) << "its 6 s of source at 1×";
  // Joining the segments and setting the speed must be a single step, so that one undo brings both
  // back.
  EXPECT_EQ(f.undoPosition(), 1);
  EXPECT_EQ(text("clip-speed-value"), QStringLiteral("1.00\u00D7"));
  EXPECT_TRUE(child("clip-speed-slider")->isVisible());
  EXPECT_FALSE(child("clip-speed-segments")->isVisible());
}

TEST_F(SpeedPropertiesTest, SplitNeedsCustomSpeedAndThePlayheadInsideASegment) {
  open("segmented");
  auto* custom = child<ui::AppSwitch>("clip-custom-speed-toggle");
  ASSERT_NE(custom, nullptr);
  EXPECT_FALSE(child("split-speed-segment")->isEnabled()) << "custom speed is off";
  QTest::mouseClick(custom->control(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(f.session->isCustomSpeedEnabled(kClipSequence, timeline::ElementId("segmented")));
  const std::int64_t start = f.start("segmented");
  // On a boundary a split would make a segment of no length, so only a playhead strictly inside
  // one allows it. The allowed case has to stay last, because the click after the loop splits
  // where the playhead was left.
  const std::pair<std::int64_t, bool> cases[] = {
      {start, false},                    // the clip's start
      {start + 2 * kClipSecond, false},  // the boundary of its two segments
      {start + 4 * kClipSecond, false},  // its end
      {start + 5 * kClipSecond, false},  // past it
      {start + kClipSecond, true},       // inside the first segment
  };
  for (const auto& [tick, allowed] : cases) {
    SCOPED_TRACE(tick - start);
    f.view().seekTo(tick);
    settle();
    EXPECT_EQ(child("split-speed-segment")->isEnabled(), allowed);
  }
  QTest::mouseClick(child<QAbstractButton>("split-speed-segment"), Qt::LeftButton);
  settle();
  ASSERT_EQ(segments("segmented").size(), 3U);
  // Splitting the first segment, 0 to 2 s, at 1 s makes segments that start at 0, 1 and 2 s.
  EXPECT_EQ(segments("segmented")[1].start, kClipSecond);
  EXPECT_EQ(text("clip-speed-segments"), "3 speed segments");
  EXPECT_FALSE(child("split-speed-segment")->isEnabled()) << "the playhead is on the new boundary";
}

TEST_F(SpeedPropertiesTest, ADragPreviewsOnTheTimelineAndItsReleaseIsOneEdit) {
  open("av");
  // A third of the track is the clip's present speed, 1.00, so the press alone asks for no change.
  press(1.0 / 3);
  move(0.5);
  settle();
  EXPECT_EQ(text("clip-speed-value"), QStringLiteral("3.16\u00D7"));
  EXPECT_TRUE(panel->previewing());
  ASSERT_TRUE(f.view().layoutPreview()) << "the timeline shows the prepared layout";
  // Until the release the preview exists only in the view: there is no undo step and the record
  // keeps its 4 s.
  EXPECT_EQ(f.undoPosition(), 0);
  EXPECT_EQ(f.record("av").duration(), 4 * kClipSecond);
  release(0.5);
  EXPECT_FALSE(panel->previewing());
  EXPECT_FALSE(f.view().layoutPreview());
  EXPECT_EQ(f.undoPosition(), 1);
  // The length comes from the rounded speed that is shown, 3.16, and not from the exact 3.1623
  // under the pointer.
  EXPECT_EQ(f.record("av").duration(), std::llround(4 * kClipSecond / 3.16));
  EXPECT_EQ(text("clip-speed-value"), QStringLiteral("3.16\u00D7"));
  EXPECT_TRUE(f.failures().empty());
}

TEST_F(SpeedPropertiesTest, ADragToTheSameDurationPreviewsAndCommitsNothing) {
  open("av");
  // The press jumps to 3.16 at once and the move goes back to 1.00 before anything settles, so the
  // drag ends on the clip's own length.
  press(0.5);
  move(1.0 / 3);
  settle();
  EXPECT_EQ(text("clip-speed-value"), QStringLiteral("1.00\u00D7"));
  EXPECT_FALSE(panel->previewing());
  EXPECT_FALSE(f.view().layoutPreview());
  release(1.0 / 3);
  EXPECT_EQ(f.undoPosition(), 0);
  EXPECT_EQ(f.record("av").duration(), 4 * kClipSecond);
}

TEST_F(SpeedPropertiesTest, AnEditElsewhereDuringADragMakesTheReleaseChangeNothing) {
  open("av");
  press(1.0 / 3);
  move(0.5);
  settle();
  ASSERT_TRUE(panel->previewing());
  // The edit touches another clip. The preview is dropped all the same, since it was prepared for
  // an older version of the session and not just of its own clip.
  editor::EditorPropertyCommands(*f.session).setAudio("segmented", true, kClipSequence);
  settle();
  EXPECT_FALSE(panel->previewing()) << "the preview of the older version goes";
  EXPECT_FALSE(f.view().layoutPreview());
  EXPECT_EQ(text("clip-speed-value"), QStringLiteral("1.00\u00D7"));
  // Moving on must not revive the drag. The button is still down, but the release has nothing left
  // to commit.
  move(0.6);
  release(0.6);
  EXPECT_EQ(f.undoPosition(), 1) << "only the other edit";
  EXPECT_EQ(f.record("av").duration(), 4 * kClipSecond);
}

TEST_F(SpeedPropertiesTest, ATrimOnTheTimelineTurnsEveryControlOff) {
  open("av");
  ASSERT_EQ(enabled(), (std::vector<bool>{true, true, true}));
  const timeline_ui::TimelineViewportRect viewport{1600, 400};
  const double edge = f.view().camera().screenXForTick(f.start("av") + 4 * kClipSecond, viewport);
  // Grabs the clip 3 px inside its right edge. The check after it makes sure that this began a
  // trim and not some other drag.
  ASSERT_TRUE(f.view().beginDrag(false, {edge - 3, 92}, viewport, 18, 6));
  ASSERT_TRUE(f.view().hasActiveTrim());
  settle();
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false}));
  // Cancelling leaves the clip as it was, so the controls come back on for the same state.
  f.view().cancelDrag();
  settle();
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
}

TEST_F(SpeedPropertiesTest, AFailedPreviewShowsOnceAndItsReleaseReportsItWithoutTryingAgain) {
  open("av");
  press(1.0 / 3);
  // The session starts closing under the drag: it refuses every preview from now on.
  const async::SharedFuture<> closing = f.session->close();
  move(0.5);
  // Read without settling: the refusal shows during the move itself.
  ASSERT_NE(host->current(), nullptr);
  EXPECT_TRUE(host->current()->isFailure);
  EXPECT_TRUE(host->current()->details && host->current()->details->contains("closing"));
  EXPECT_FALSE(panel->previewing());
  host->dismiss();
  // Sent directly and not through release, whose settle would run the executor's waiting work
  // before the checks below.
  QTest::mouseRelease(child("clip-speed-slider"), Qt::LeftButton, {}, sliderAt(0.5));
  EXPECT_EQ(host->current(), nullptr) << "no second notification";
  EXPECT_FALSE(child("clip-speed-slider")->isEnabled()) << "off once the drag is over";
  // The move told the user and the release tells the failure log. The release uses the error kept
  // from the move, so neither place hears of it twice.
  ASSERT_EQ(f.failures().size(), 1U) << "the remembered failure, reported once";
  EXPECT_EQ(f.failures().front().context.value("errorCode", ""), "closed");
  EXPECT_EQ(f.record("av").duration(), 4 * kClipSecond);
  delete panel;
  panel = nullptr;
  // The future is a parameter, not a capture, so the coroutine's frame holds its own copy and does
  // not depend on the lambda object.
  f.run([](async::SharedFuture<> done) -> async::Task<void> { co_await done; }(closing));
}

}  // namespace
}  // namespace velmor::features::properties
