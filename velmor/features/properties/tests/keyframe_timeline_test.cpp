/*
 * Checks the keyframe strip of the picture panel: which tracks and markers it lists, which ticks
 * it asks to seek to when pressed, and whether a repaint after a change is up to date. Edits go
 * through EditorPropertyCommands into the fixture session, clipAt reads the clip back as an
 * animation, and show puts a strip over it. A strip works from the configuration it was given, so
 * a test that edits the clip afterwards has to hand it a new one. Seeks are only recorded in a
 * vector.
 */
#include <velmor/features/properties/keyframe_timeline.hpp>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include "property_session_fixture.hpp"
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::features::properties {
namespace {

using detail::KeyframeTimeline;
using testing::FixtureTimelineSession;
using timeline_ui::testing::kFrame;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// The strip over clip "a" (0 to 2 s) with the seeks it asks for.
class KeyframeStripTest : public ::testing::Test {
 protected:
  KeyframeStripTest() : window(testing::inspectorTheme(), {360, 480}) {}

  // Clip "a" at the playhead, with a frame of `frame` ticks.
  PictureClipAnimation clipAt(std::int64_t playhead, std::int64_t frame = kFrame) {
    // The clip is read at the time of the call, so call this after the edits that the strip is
    // meant to show.
    const timeline::TimelineQuery& query = session.fixture.query();
    const timeline::ElementHandle handle = session.fixture.handle("a");
    return {editor::ClipAnimation::at(query, handle, playhead, frame), query.absoluteStart(handle), playhead, frame};
  }
  KeyframeTimeline* show(PictureClipAnimation animation, bool enabled = true) {
    KeyframeTimeline::Config c{std::move(animation), enabled, [this](std::int64_t tick) -> async::Task<void> {
                                 // Recording is all that happens: the playhead stays where it was,
                                 // so several presses in one test start from the same state.
                                 seeks.push_back(tick);
                                 co_return;
                               }};
    // The root widget owns the strip. A second call adds another strip and leaves the first one in
    // place.
    auto* strip = new KeyframeTimeline(std::move(c), &window.root());
    strip->setGeometry(0, 0, 360, strip->heightForWidth(360));
    window.show();
    return strip;
  }
  // A press at `x` of the first track's area.
  void tapTrack(KeyframeTimeline* strip, double x) {
    // The x counts from the area's left edge, the same origin that tickAt and xOf use, so a tap at
    // 2 can be compared with tickAt(2, w).
    const QRect area = strip->trackArea(0);
    QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(area.left() + static_cast<int>(x), area.top() + 28));
  }

  static QImage painted(QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels. Without the fill, two paintings of the same strip
    // could compare as different.
    image.fill(Qt::white);
    w->render(&image);
    return image;
  }

  // Declared before the window so that it is destroyed after the strips in it.
  FixtureTimelineSession session;
  testing::TestWindow window;
  std::vector<std::int64_t> seeks;
};

TEST_F(KeyframeStripTest, TracksFollowTheChannelsThenEachStrokeAndEffect) {
  editor::EditorPropertyCommands commands(session.editorSession());
  const std::string first = "s1";
  commands.addStroke("a", kSequence, kSecond, first);
  commands.addStroke("a", kSequence, kSecond, "s2");
  commands.addEffect("a", kSequence, kSecond, "fx", editor::ClipEffectType::glass);
  KeyframeTimeline* strip = show(clipAt(kSecond));
  std::vector<std::string> ids;
  std::vector<QString> labels;
  for (const KeyframeTimeline::Track& track : strip->tracks()) {
    ids.push_back(track.id);
    labels.push_back(track.label);
  }
  // A stroke's track has "stroke-" before the stroke's id, while an effect's track uses the bare
  // id.
  EXPECT_EQ(ids, (std::vector<std::string>{"position", "rotation", "scale", "cornerRadius", "distortTopLeft",
                                           "distortTopRight", "distortBottomRight", "distortBottomLeft", "stroke-s1",
                                           "stroke-s2", "fx"}));
  // The eight channels take indices 0 to 7, so the strokes are 8 and 9 and the effect is 10.
  EXPECT_EQ(labels[8], "Stroke");
  EXPECT_EQ(labels[9], "Stroke");
  EXPECT_EQ(labels[10], "Glass");
  EXPECT_TRUE(strip->markers().empty()) << "every track shows, also one without keys";
}

TEST_F(KeyframeStripTest, MarkersSitAtTheirKeysWithTooltipsAndSeekWhenPressed) {
  editor::EditorPropertyCommands commands(session.editorSession());
  // Both position channels are keyed by one call and share one marker, so these two calls give two
  // markers and not four.
  commands.editKeyframeChannel("a", {"canvas.position.x", "canvas.position.y"}, kSequence, kSecond / 2,
                               editor::KeyframeAction::set, std::nullopt);
  commands.editKeyframeChannel("a", {"canvas.position.x", "canvas.position.y"}, kSequence, kSecond,
                               editor::KeyframeAction::set, std::nullopt);
  KeyframeTimeline* strip = show(clipAt(kSecond));
  const std::vector<KeyframeTimeline::Marker> markers = strip->markers();
  ASSERT_EQ(markers.size(), 2U);
  EXPECT_EQ(markers[0].key, "picture-key-marker-position-" + std::to_string(kSecond / 2));
  EXPECT_EQ(markers[0].tooltip, "Position 0.50 s");
  EXPECT_EQ(markers[0].rect.size(), QSize(24, 24));
  EXPECT_FALSE(markers[0].current);
  EXPECT_TRUE(markers[1].current) << "the key at the playhead";
  EXPECT_EQ(strip->headerTime(), "1.00 s");
  // A marker seeks to its key's own tick without snapping: at 25 frames to the second, half a
  // second is 12.5 frames in, which is no frame start.
  QTest::mouseClick(strip, Qt::LeftButton, {}, markers[0].rect.center());
  EXPECT_EQ(seeks, (std::vector<std::int64_t>{kSecond / 2}));

  seeks.clear();
  KeyframeTimeline* off = show(clipAt(kSecond), false);
  QTest::mouseClick(off, Qt::LeftButton, {}, off->markers()[0].rect.center());
  tapTrack(off, 100);
  EXPECT_TRUE(seeks.empty()) << "a disabled strip seeks nowhere";
}

TEST_F(KeyframeStripTest, TapsSnapToFrameStartsInsideTheClip) {
  KeyframeTimeline* strip = show(clipAt(kSecond));
  const int w = strip->trackArea(0).width();
  const std::int64_t last = strip->lastFrameOffset();
  // The 2 s clip has 50 frames, and the last one starts 49 frames in.
  ASSERT_EQ(last, 2 * kSecond - kFrame);
  // Ten pixels stay free at either end, so offset 0 lies at x = 10 and the last frame at w - 10.
  // On a track 260 wide, usable is 240 and half is 10 + 240 * 10.5 / 49, about 61.4.
  const double usable = w - 20;
  // Halfway between frames 10 and 11 of the track's 49 frame steps.
  const double half = 10 + usable * (10.5 * static_cast<double>(kFrame) / static_cast<double>(last));
  const struct {
    const char* name;
    double x;
    std::int64_t tick;
  } cases[] = {
      {"left of the track", 2, 0},
      {"right of the track", w - 2.0, last},
      {"exactly halfway takes the later frame", half, 11 * kFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Positions in the free margins are clamped: x = 2 gives 0 and x = w - 2 gives the last frame,
    // not a tick outside the clip.
    EXPECT_EQ(strip->tickAt(c.x, w), c.tick);
  }
  tapTrack(strip, 2);
  tapTrack(strip, w - 2);
  EXPECT_EQ(seeks, (std::vector<std::int64_t>{0, last}));
}

TEST_F(KeyframeStripTest, AOneFrameClipPutsEverythingAtTheStart) {
  editor::EditorPropertyCommands(session.editorSession())
      .editKeyframeChannel("a", {"canvas.rotation"}, kSequence, kSecond, editor::KeyframeAction::set, std::nullopt);
  // One frame as long as the clip: L = 0.
  KeyframeTimeline* strip = show(clipAt(kSecond, 2 * kSecond));
  // With no distance between first and last frame there is no scale to divide by, so every
  // position below has to fall back to the start.
  ASSERT_EQ(strip->lastFrameOffset(), 0);
  const QRect area = strip->trackArea(1);
  ASSERT_EQ(strip->markers().size(), 1U);
  // The marker is 24 wide and centred on the 10 pixel margin, so it begins 2 pixels left of the
  // area. Its key lies at 1 s, yet it is drawn at the start.
  EXPECT_EQ(strip->markers()[0].rect.left(), area.left() + 10 - 12);
  EXPECT_EQ(strip->xOf(kSecond, area.width()), 10);
  tapTrack(strip, 200);
  tapTrack(strip, 5);
  EXPECT_EQ(seeks, (std::vector<std::int64_t>{0, 0}));
  // The playhead is at 1 s, but the time shown is held to the last frame's offset, which is 0.
  EXPECT_EQ(strip->headerTime(), "0.00 s");
}

// The strip paints its tracks once and reuses them: after any change it must look exactly as a
// strip made afresh with the same configuration, never as it looked before.
TEST_F(KeyframeStripTest, APaintAfterAChangeShowsWhatAFreshStripShows) {
  editor::EditorPropertyCommands commands(session.editorSession());
  auto toggleKey = [&](const char* id, std::int64_t tick) {
    // Without an action the command toggles, so the same call adds a key and, made again at that
    // tick, removes it.
    commands.editKeyframeChannel("a", {id}, kSequence, tick, std::nullopt, std::nullopt);
  };
  toggleKey("canvas.rotation", kSecond / 2);
  KeyframeTimeline* strip = show(clipAt(kSecond));
  QImage last = painted(strip);
  const int first = strip->basePaints();
  strip->setConfig({clipAt(kSecond + kFrame), true, {}});
  (void)painted(strip);
  EXPECT_EQ(strip->basePaints(), first) << "a playhead between keys draws over the same tracks";
  // The steps build on each other and must keep their order: the key removed at half a second was
  // set before the loop, and the playhead was put on it one step earlier.
  const struct {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"a new key", [&] { toggleKey("canvas.rotation", 3 * kSecond / 2); }},
      {"a key on another track", [&] { toggleKey("canvas.scale.x", kSecond / 4); }},
      {"the playhead onto a key", [&] { strip->setConfig({clipAt(kSecond / 2), true, {}}); }},
      {"a key removed", [&] { toggleKey("canvas.rotation", kSecond / 2); }},
      {"a narrower strip", [&] { strip->resize(300, strip->height()); }},
      {"a dark theme", [&] { window.root().setTheme(testing::inspectorTheme(ui::Brightness::dark), false); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The strip's owner hands it the clip as it now stands.
    strip->setConfig({clipAt(strip->config().animation.playhead), true, {}});
    const QImage now = painted(strip);
    // The new strip gets the same configuration and size, so a difference in the pixels can only
    // come from something the old strip kept.
    auto* fresh = new KeyframeTimeline(strip->config(), &window.root());
    fresh->setGeometry(strip->geometry());
    EXPECT_TRUE(now == painted(fresh)) << "the strip shows what it was told";
    EXPECT_FALSE(now == last) << "nothing stale";
    delete fresh;
    last = now;
  }
}

}  // namespace
}  // namespace velmor::features::properties
