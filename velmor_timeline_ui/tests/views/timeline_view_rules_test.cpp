// The views' pure rules: ruler scale and timecode, edge velocity, scrollbar thumbs, gestures,
// waveform envelopes, sample-exact offsets and keyframe marks.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "views_fixture.hpp"
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline_ui/timeline_gesture_tracker.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>
#include <velmor_timeline_ui/timeline_ruler.hpp>
#include <velmor_timeline_ui/timeline_scrollbars.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::timeline_ui::testing {
namespace {

using timeline::RationalTime;
using timeline::TimelineFormat;
using timeline::TimelineTimecodeFormat;

// The major step is the first one wide enough for a label. At 10 px a frame, 120 px needs 12
// frames, and 15 is the step taken.
TEST(TimelineRulerScaleTest, StepsFollowTheFrameRateAndTheLabelSpacing) {
  const TimelineRulerScale thirty = TimelineRulerScale::resolve(30, 120, 10);
  EXPECT_EQ(thirty.majorFrames, 15);
  EXPECT_EQ(thirty.minorFrames, 1);
  EXPECT_EQ(thirty.middleFrames, 3);
  // At 2 px a frame a label needs 60 frames. The step is 125 frames, 5 s at 25 fps, with a minor
  // mark each second and no middle marks.
  const TimelineRulerScale twentyFive = TimelineRulerScale::resolve(25, 120, 2);
  EXPECT_EQ(twentyFive.majorFrames, 125);
  EXPECT_EQ(twentyFive.minorFrames, 25);
  EXPECT_EQ(twentyFive.middleFrames, std::nullopt);
  // A zero scale, a zero frame rate and a NaN spacing are refused by throwing.
  EXPECT_THROW((void)TimelineRulerScale::resolve(30, 120, 0), timeline::ArgumentFailure);
  EXPECT_THROW((void)TimelineRulerScale::resolve(0, 120, 1), timeline::ArgumentFailure);
  EXPECT_THROW((void)TimelineRulerScale::resolve(30, NAN, 1), timeline::ArgumentFailure);
}

TEST(TimelineRulerTimecodeTest, FramesAreWrittenAsTimecode) {
  const TimelineRulerTimecode ntsc(
      TimelineFormat(RationalTime(1001, 30000), RationalTime::zero(), TimelineTimecodeFormat::dropFrame));
  EXPECT_TRUE(ntsc.dropFrame());
  EXPECT_EQ(ntsc.nominalFramesPerSecond(), 30);
  // Drop frame skips the labels ;00 and ;01 at the start of a minute, except each tenth one. Frame
  // 1800 therefore follows 00:00:59;29 as ;02. No frame is lost, only labels.
  EXPECT_EQ(ntsc.formatFrame(1800), "00:01:00;02");
  EXPECT_EQ(ntsc.formatFrame(1799), "00:00:59;29");
  const TimelineRulerTimecode plain(
      TimelineFormat(RationalTime(1, 30), RationalTime::zero(), TimelineTimecodeFormat::dropFrame));
  EXPECT_FALSE(plain.dropFrame()) << "drop frame only at 29.97-like rates";
  EXPECT_EQ(plain.formatFrame(1800), "00:01:00:00");
  EXPECT_EQ(plain.formatFrame(-1), "-00:00:00:01");
  // At 120 fps the frame field takes three digits: frame 121 is one second and one frame.
  const TimelineRulerTimecode fast(TimelineFormat(RationalTime(1, 120)));
  EXPECT_EQ(fast.formatFrame(121), "00:00:01:001");
}

TEST(TimelineRulerTest, MajorStepsAndElapsedTexts) {
  // The result is the first step not below the wanted seconds: 1.5 gives 2 and 16 gives 30. One
  // second over a day goes to two days.
  const std::vector<std::pair<double, std::int64_t>> steps{{0, 1}, {1.5, 2}, {16, 30}, {86400, 86400}, {86401, 172800}};
  for (const auto& [wanted, step] : steps) EXPECT_EQ(TimelineRuler::majorStepSecondsFor(wanted), step) << wanted;
  EXPECT_EQ(TimelineRuler::majorStepSecondsFor(1e30), 3'267'918'096);
  EXPECT_THROW((void)TimelineRuler::majorStepSecondsFor(-1), timeline::ArgumentFailure);
  EXPECT_EQ(detail::elapsedText(90 * 60 * kSecond), "01:30:00");
  // Hours run on past 99 and do not wrap into days.
  EXPECT_EQ(detail::elapsedText(100 * 3600 * kSecond + 5 * kSecond), "100:00:05");
  TimelineThemeData theme;
  EXPECT_EQ(TimelineRuler::heightFor(theme, 1, TimelineRulerStyle::elapsed), 32);
  theme.rulerHeight = 10;
  // With the theme's height down at 10 the text decides: 2 * 11 * 1.2 + 12 = 38.4.
  EXPECT_DOUBLE_EQ(TimelineRuler::heightFor(theme, 2, TimelineRulerStyle::timecode), 2 * 11 * 1.2 + 12);
}

// The speed is 600 times the square of the depth into a 48 px zone, negative at the near edge. At
// 24 px the depth is half, so 600 * 0.25 = 150. At 790 of 800 it is 38 / 48, which gives 376.04.
TEST(TimelineEdgeVelocityTest, TheZoneGivesAQuadraticSpeed) {
  const std::vector<std::pair<double, double>> cases{{0, -600}, {24, -150}, {48, 0}, {752, 0}, {800, 600}};
  for (const auto& [position, velocity] : cases) EXPECT_DOUBLE_EQ(timelineEdgeVelocity(position, 800), velocity);
  EXPECT_NEAR(timelineEdgeVelocity(790, 800), 376.04, 0.01);
  // The zone is at most half the extent, so the two zones of a 60 px view meet without
  // overlapping.
  EXPECT_DOUBLE_EQ(timelineEdgeVelocity(0, 60), -600) << "a zone of 30 px";
  EXPECT_DOUBLE_EQ(timelineEdgeVelocity(15, 60), -150);
  EXPECT_EQ(timelineEdgeVelocity(0, 0), 0);
}

TEST(TimelineScrollThumbTest, TheThumbShowsTheViewportInTheRange) {
  // The content spans 2000 px and the viewport 800, which leaves 1200 to scroll. The thumb is 800
  // * 800 / 2000 = 320 long with 480 free, and 400 of 1200 scrolled puts it at 160.
  const TimelineScrollThumb t = TimelineScrollThumb::of(800, 800, -400, 1600);
  EXPECT_DOUBLE_EQ(t.range, 1200);
  EXPECT_DOUBLE_EQ(t.length, 320);
  EXPECT_DOUBLE_EQ(t.free, 480);
  EXPECT_DOUBLE_EQ(t.offset, 160);
  // In proportion this thumb would be far below a pixel. It is held at 24 px, or at the track's
  // length when that is shorter.
  EXPECT_DOUBLE_EQ(TimelineScrollThumb::of(800, 800, -1e9, 1e9).length, 24) << "the shortest thumb";
  EXPECT_DOUBLE_EQ(TimelineScrollThumb::of(20, 800, -1e9, 1e9).length, 20) << "a track under 24 px";
  const TimelineScrollThumb none = TimelineScrollThumb::of(800, 800, 0, 800);
  EXPECT_EQ(none.range, 0);
  EXPECT_EQ(none.length, 800);
  EXPECT_EQ(none.offset, 0);
}

// Writes each callback as a line of text, so a test can compare the whole order of events. The
// number at the end of the scale lines is the pointer count. The callbacks capture this, so a log
// must stay where it was made.
struct GestureLog {
  std::vector<std::string> events;
  GestureTracker tracker{{
      .scaleStart = [this](GestureTracker::Point p,
                           int n) { events.push_back(fmt::format("start {} {} {}", p.x, p.y, n)); },
      .scaleUpdate = [this](GestureTracker::Point p, double s,
                            int n) { events.push_back(fmt::format("update {} {} {:.2f} {}", p.x, p.y, s, n)); },
      .scaleEnd = [this](int n) { events.push_back(fmt::format("end {}", n)); },
      .tapUp = [this](GestureTracker::Point p) { events.push_back(fmt::format("tap {} {}", p.x, p.y)); },
  }};
};

// A move of exactly 2 px is still within the mouse slop. The start is reported at the press point,
// not where the slop was passed, and the update carries the pointer's place. The touch moves 15
// px, under its slop, so it ends as a tap at the release point.
TEST(GestureTrackerTest, AMouseDragStartsBeyondTwoPixelsAndATouchBeyondEighteen) {
  GestureLog mouse;
  mouse.tracker.down(0, {10, 10}, TimelinePointerKind::mouse);
  mouse.tracker.move(0, {12, 10});
  EXPECT_TRUE(mouse.events.empty()) << "within the slop";
  mouse.tracker.move(0, {13, 10});
  mouse.tracker.up(0, {13, 10});
  EXPECT_EQ(mouse.events, (std::vector<std::string>{"start 10 10 1", "update 13 10 1.00 1", "end 0"}));
  GestureLog touch;
  touch.tracker.down(1, {10, 10}, TimelinePointerKind::touch);
  touch.tracker.move(1, {25, 10});
  touch.tracker.up(1, {25, 10});
  EXPECT_EQ(touch.events, (std::vector<std::string>{"tap 25 10"}));
}

// The first finger's drag has already logged a start and an update. The second finger ends that
// gesture, and a new one starts at the midpoint of 30 and 50. Moving to 70 puts the focal point at
// 50, with each finger 20 px away instead of 10.
TEST(GestureTrackerTest, ASecondTouchRestartsTheGestureWithTwoPointers) {
  GestureLog log;
  log.tracker.down(1, {0, 0}, TimelinePointerKind::touch);
  log.tracker.move(1, {30, 0});
  log.tracker.down(2, {50, 0}, TimelinePointerKind::touch);
  log.tracker.move(2, {70, 0});  // span 10 -> 20
  ASSERT_EQ(log.events.size(), 5U);
  EXPECT_EQ(log.events[2], "end 2");
  EXPECT_EQ(log.events[3], "start 40 0 2");
  EXPECT_EQ(log.events[4], "update 50 0 2.00 2") << "the mean distance from the focal point doubles";
}

// The pan moves the focal point from 5 to 15 and keeps the scale of the pinch before it.
TEST(GestureTrackerTest, ATrackpadPinchIsAGestureOfTwo) {
  GestureLog log;
  log.tracker.trackpadBegin({5, 5});
  log.tracker.trackpadScale(1.5);
  log.tracker.trackpadPan(10, 0);
  log.tracker.trackpadEnd();
  EXPECT_EQ(log.events, (std::vector<std::string>{"start 5 5 2", "update 5 5 1.50 2", "update 15 5 1.50 2", "end 0"}));
}

TimelineWaveform levelledWaveform() {
  // 4096 samples: silence, then a loud stretch 2048..2304 peaking at 0.9 / -0.7.
  std::vector<float> samples(4096, 0.0F);
  // The loud stretch fills exactly one bucket of 256, the ninth, and lies from 0.5 s to 0.5625 s.
  for (int i = 2048; i < 2304; ++i) samples[static_cast<std::size_t>(i)] = i % 2 == 0 ? 0.9F : -0.7F;
  // A rate equal to the sample count makes this one second of audio. 1024 is a multiple of the
  // finest size, 256, and 1000 is not.
  return waveformOf(samples, 4096, {256, 1000, 1024});
}

TEST(TimelineWaveformTest, TheEnvelopeReadsTheSpanBetweenTwoSourceTicks) {
  const TimelineWaveform w = levelledWaveform();  // 1 s of audio
  const auto at = [](double seconds) { return static_cast<std::int64_t>(seconds * kSecond); };
  EXPECT_EQ(w.envelope(at(0), at(0.4)), (std::pair<double, double>{0, 0}));
  // The ticks are given in reverse, and the envelope still covers 0.4 s to 0.6 s.
  const auto loud = w.envelope(at(0.6), at(0.4));
  EXPECT_FLOAT_EQ(loud.first, 0.9F);
  EXPECT_FLOAT_EQ(loud.second, -0.7F);
  EXPECT_EQ(w.envelope(at(-2), at(-1)), (std::pair<double, double>{0, 0})) << "before the audio";
  EXPECT_EQ(w.envelope(at(1), at(2)), (std::pair<double, double>{0, 0})) << "after its last sample";
}

TEST(TimelineWaveformTest, ALevelThatIsNoMultipleOfTheFinestIsNeverRead) {
  TimelineWaveform w = levelledWaveform();
  // The levels are shared and const, so the test changes a copy and then points the waveform at a
  // new vector.
  std::vector<TimelineWaveformLevel> levels = *w.levels;
  // Poison the 1000 level: reading it would report a full-scale peak.
  for (float& v : levels[1].channels[0]) v = 1;
  w.levels = std::make_shared<const std::vector<TimelineWaveformLevel>>(levels);
  const auto all = w.envelope(0, kSecond);
  EXPECT_FLOAT_EQ(all.first, 0.9F);
  // The 1024 level is read for aligned stretches: poisoning it shows.
  for (float& v : levels[2].channels[0]) v = -1;
  w.levels = std::make_shared<const std::vector<TimelineWaveformLevel>>(levels);
  // The whole second is four aligned buckets of 1024, so the poisoned level is the one read.
  EXPECT_FLOAT_EQ(w.envelope(0, kSecond).second, -1.0F);
}

TEST(TimelineKeyframeMarksTest, MarksUnderAPixelApartAreDrawnOnce) {
  const std::vector<std::int64_t> offsets{0, 4, 10};
  // 10 ticks a pixel: 0.4 px apart, then 1 px from the first.
  EXPECT_EQ(detail::keyframeMarkPositions(offsets, 10, 100), (std::vector<double>{100, 101}));
  // Marks exactly one pixel apart are both kept.
  EXPECT_EQ(detail::keyframeMarkPositions({0, 10}, 10, 0), (std::vector<double>{0, 1}));
  // The two calls with 31 and 32 pin the boundary of the second argument. The last two fail on a
  // first argument of 1.9 and on a last one of zero.
  EXPECT_FALSE(detail::bodyShowsKeyframes(100, 31, 18, kSecond));
  EXPECT_TRUE(detail::bodyShowsKeyframes(100, 32, 18, kSecond));
  EXPECT_FALSE(detail::bodyShowsKeyframes(1.9, 40, 18, kSecond));
  EXPECT_FALSE(detail::bodyShowsKeyframes(100, 40, 18, 0));
}

TEST(TimelineTextLayoutCacheTest, The257thNameEvictsTheLeastRecentlyUsed) {
  // Laying out text needs Qt's fonts and so an application, and this test has no fixture to make
  // one.
  viewsApplication();
  TimelineTextLayoutCache cache;
  const auto key = [](int i) { return TimelineTextLayoutCache::Key{.text = QStringLiteral("clip %1").arg(i)}; };
  for (int i = 0; i < 256; ++i) (void)cache.layout(key(i), 100);
  (void)cache.layout(key(0), 100);  // now the newest
  EXPECT_EQ(cache.layoutsMade(), 256) << "a name at the same width is not laid out again";
  (void)cache.layout(key(256), 100);
  EXPECT_EQ(cache.size(), 256U);
  EXPECT_TRUE(cache.contains(key(0)));
  // Keys 0 to 255 filled the cache and key 0 was then used again, so key 1 was the oldest when key
  // 256 came in.
  EXPECT_FALSE(cache.contains(key(1)));
  EXPECT_TRUE(cache.layout(key(0), 20).text().endsWith(QChar(0x2026))) << "elided to a narrow width";
  // That is 256 first layouts, one for key 256 and one for key 0 at 20 px.
  EXPECT_EQ(cache.layoutsMade(), 258) << "a new width lays the name out again";
}

TEST(TimelineSampleOffsetTest, OffsetsMoveDownToWholeSourceTicks) {
  using timeline::ElementRecord;
  // 4 s shown from 2 s of source: every second tick is exact.
  const ElementRecord plain(ElementRecord::Fields{.id = timeline::ElementId("x"),
                                                  .structure = timeline::ElementStructure::content,
                                                  .sourceStart = 0,
                                                  .sourceDuration = 2 * kSecond,
                                                  .duration = 4 * kSecond});
  // Offset 5 would show source tick 2.5, so it moves down to 4, which shows tick 2 exactly. Offset
  // 6 shows tick 3 and stays.
  EXPECT_EQ(detail::sampleOffset(plain, 5), 4);
  EXPECT_EQ(detail::sampleOffset(plain, 6), 6);
  // Two segments: 3 ticks showing 2 (step 3), then 5 ticks held on one frame (step 1).
  const ElementRecord retimed(
      ElementRecord::Fields{.id = timeline::ElementId("y"),
                            .structure = timeline::ElementStructure::content,
                            .sourceStart = 0,
                            .sourceDuration = 2,
                            .duration = 8,
                            .retime = timeline::RetimeMapRecord::create(
                                {timeline::RetimeSegmentRecord(3, 0, 2), timeline::RetimeSegmentRecord(5, 2, 0)})});
  // Three ticks show two source ticks, so within the first segment only offset 0 is exact, and 2
  // falls back to it.
  EXPECT_EQ(detail::sampleOffset(retimed, 2), 0);
  // On the held frame each offset shows the same source tick, so 4 stays.
  EXPECT_EQ(detail::sampleOffset(retimed, 4), 4);
  EXPECT_EQ(detail::sampleOffset(retimed, 9), 9) << "beyond the last segment";
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
