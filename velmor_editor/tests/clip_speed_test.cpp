// Clip speed through a real session over a project folder: speed segments of retimed and plain
// clips, uniform speeds at and past the limits, segment durations clamped to the limits, and the
// split of a segment at the playhead, each one undoable edit or none.
#include <velmor_editor/session/clip_speed.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor::clip_speed_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::kTicksPerSecond;
using timeline::ElementId;
using timeline::RationalTime;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");
constexpr std::int64_t kSecond = kTicksPerSecond;

// Primary storyline, 2 s each: "v" (video, 10 s of media), "w" (video played as 0.5 s of source
// over the first second and 1.5 s over the second), "s" (audio), "t" (title), "i" (image) and
// "f" (video frozen for its first second). No payload needs its media here.
project::TimelineDocument speedDocument() {
  using namespace timeline;
  const auto s = [](std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); };
  const auto clip = [&](const char* id, const char* payload, std::vector<RetimeSegmentDto> retime = {},
                        RationalTime sourceDuration = RationalTime(2, 1)) {
    return ElementDto(
        ElementId(id), ElementStructure::content, TimeRange(s(0), sourceDuration), s(2),
        {.retimeSegments = std::move(retime), .payloadRef = PayloadRef(payload), .mediaRange = TimeRange(s(0), s(10))});
  };
  TimelineDto sequence(
      kSequence, TimelineFormat(s(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"),
                    {ElementId("v"), ElementId("w"), ElementId("s"), ElementId("t"), ElementId("i"), ElementId("f")},
                    TimeDomain::serial)},
      {clip("v", "p-v"), clip("w", "p-v", {{s(1), s(0), s(1, 2)}, {s(1), s(1, 2), s(3, 2)}}), clip("s", "p-a"),
       clip("t", "p-t"), clip("i", "p-i"), clip("f", "p-v", {{s(1), s(0), s(0)}, {s(1), s(0), s(1)}}, s(1))});
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}}, {}),
      project::PayloadDocument("p-a", "audio", Json{{"audioTrackIndex", 0}}, {}),
      project::PayloadDocument("p-t", "title", Json{{"text", "Hello"}}, {}),
      project::PayloadDocument("p-i", "image", Json::object(), {})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads)});
}

class ClipSpeedTest : public ::testing::Test {
 protected:
  [[nodiscard]] const timeline::ElementRecord& record(const std::string& clip) {
    const timeline::TimelineQuery& q = f.saveSession->timeline(kSequence).current()->sharedQuery();
    return q.element(*q.elementById(ElementId(clip)));
  }
  [[nodiscard]] std::optional<std::vector<ClipSpeedSegment>> segments(const std::string& clip) {
    return speed.clipSpeedSegments(record(clip));
  }
  [[nodiscard]] std::int64_t undos() { return f.session->undoPosition(kSequence); }
  // The rejection, and that it changed nothing.
  template <class F>
  std::string refused(F&& action) {
    const std::string version = f.session->version();
    const std::string failure = failureOf(action);
    EXPECT_EQ(f.session->version(), version) << failure;
    return failure;
  }

  testing::SessionFixture f{speedDocument()};
  EditorClipSpeed speed{*f.session};
};

using Segments = std::vector<ClipSpeedSegment>;

TEST_F(ClipSpeedTest, SegmentsFollowTheRetimeMapOfVideoAndAudioClipsOnly) {
  EXPECT_EQ(segments("v"), (Segments{{0, 0, 2 * kSecond, 2 * kSecond}}));
  EXPECT_EQ(segments("s"), (Segments{{0, 0, 2 * kSecond, 2 * kSecond}}));
  EXPECT_EQ(segments("w"), (Segments{{0, 0, kSecond, kSecond / 2}, {1, kSecond, kSecond, kSecond * 3 / 2}}));
  for (const char* clip : {"t", "i", "f"}) {
    EXPECT_FALSE(segments(clip).has_value()) << clip;
    EXPECT_EQ(refused([&] { speed.setClipSpeed(kSequence, ElementId(clip), 2); }),
              "invalidClip: Speed editing is unavailable")
        << clip;
  }
  EXPECT_EQ(refused([&] { speed.setClipSpeed(kSequence, ElementId("zz"), 2); }), "missingClip: Clip does not exist");
  EXPECT_EQ(refused([&] { speed.setClipSpeed(SequenceId("other"), ElementId("v"), 2); }),
            "missingSequence: Sequence does not exist");
}

TEST_F(ClipSpeedTest, SpeedsFromATenthToAHundredAreAcceptedAndOthersRefused) {
  for (const double bad : {0.09, 100.5, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(refused([&] { speed.setClipSpeed(kSequence, ElementId("v"), bad); }),
              "invalidSpeed: Speed must be between 0.1 and 100")
        << bad;
  }
  // The speed is checked before the clip.
  EXPECT_EQ(refused([&] { (void)speed.previewClipSpeed(kSequence, ElementId("t"), 0); }),
            "invalidSpeed: Speed must be between 0.1 and 100");

  speed.setClipSpeed(kSequence, ElementId("v"), 0.1);
  EXPECT_EQ(segments("v"), (Segments{{0, 0, 20 * kSecond, 2 * kSecond}}));
  EXPECT_EQ(f.session->sequenceDurationTicks(kSequence), 30 * kSecond) << "the storyline ripples";
  speed.setClipSpeed(kSequence, ElementId("v"), 100);
  EXPECT_EQ(segments("v"), (Segments{{0, 0, 2 * kSecond / 100, 2 * kSecond}}));
  EXPECT_EQ(undos(), 2);
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events.back().operation, "setSpeed");
  EXPECT_EQ(f.events.back().context.at("clipIds"), Json::array({"v"}));
  EXPECT_EQ(f.events.back().context.at("entryPoint"), "property");
  f.session->undo(kSequence);
  EXPECT_EQ(record("v").duration(), 20 * kSecond);
}

TEST_F(ClipSpeedTest, SpeedOneChangesOnlyAClipThatIsNotAlreadyOneSegmentAtThatSpeed) {
  EXPECT_EQ(refused([&] { speed.setClipSpeed(kSequence, ElementId("v"), 1); }), "no failure");
  EXPECT_EQ(undos(), 0);
  // The two-segment clip's total duration equals its source duration: one new segment all the same.
  speed.setClipSpeed(kSequence, ElementId("w"), 1);
  EXPECT_EQ(segments("w"), (Segments{{0, 0, 2 * kSecond, 2 * kSecond}}));
  EXPECT_EQ(undos(), 1);
  // The preview route, committed later, is the same edit.
  std::optional<LayoutConnectionEditPreview> preview = speed.previewClipSpeed(kSequence, ElementId("s"), 4);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(record("s").duration(), 2 * kSecond) << "a preview publishes nothing";
  speed.commitClipSpeedPreview(kSequence, *preview);
  EXPECT_EQ(segments("s"), (Segments{{0, 0, kSecond / 2, 2 * kSecond}}));
  EXPECT_EQ(undos(), 2);
}

TEST_F(ClipSpeedTest, SegmentDurationsAreClampedToTheSpeedLimitsOfTheirSource) {
  struct Case {
    std::int64_t source, minimum, maximum;
  };
  for (const Case c : {Case{3, 1, 30}, Case{kSecond, 14'112'000, 14'112'000'000}, Case{1, 1, 10}}) {
    EXPECT_EQ(EditorClipSpeed::segmentDurationLimits(c.source), std::pair(c.minimum, c.maximum)) << c.source;
  }
  // A request below the limit lands on it: the second segment of "w" (1.5 s of source) at 100×.
  std::optional<LayoutConnectionEditPreview> fastest =
      speed.previewClipSpeedSegmentDuration(kSequence, ElementId("w"), 1, 1);
  ASSERT_TRUE(fastest.has_value());
  speed.commitClipSpeedPreview(kSequence, *fastest);
  EXPECT_EQ(segments("w"), (Segments{{0, 0, kSecond, kSecond / 2}, {1, kSecond, kSecond * 3 / 200, kSecond * 3 / 2}}));
  // And one above it on the limit at a tenth: the first segment keeps its source.
  std::optional<LayoutConnectionEditPreview> slowest =
      speed.previewClipSpeedSegmentDuration(kSequence, ElementId("w"), 0, 1000 * kSecond);
  ASSERT_TRUE(slowest.has_value());
  speed.commitClipSpeedPreview(kSequence, *slowest);
  EXPECT_EQ(segments("w"),
            (Segments{{0, 0, 5 * kSecond, kSecond / 2}, {1, 5 * kSecond, kSecond * 3 / 200, kSecond * 3 / 2}}));
  EXPECT_EQ(record("w").duration(), 5 * kSecond + kSecond * 3 / 200);
  EXPECT_EQ(undos(), 2);

  // The present duration, or one clamped onto it, changes nothing.
  EXPECT_FALSE(speed.previewClipSpeedSegmentDuration(kSequence, ElementId("w"), 0, 6 * kSecond).has_value());
  for (const std::int64_t index : {-1, 2}) {
    EXPECT_EQ(refused([&] { (void)speed.previewClipSpeedSegmentDuration(kSequence, ElementId("w"), index, 5); }),
              "must be a speed segment index")
        << index;
  }
  // A preview made before another edit no longer commits.
  std::optional<LayoutConnectionEditPreview> stale =
      speed.previewClipSpeedSegmentDuration(kSequence, ElementId("v"), 0, kSecond);
  ASSERT_TRUE(stale.has_value());
  speed.setClipSpeed(kSequence, ElementId("s"), 2);
  EXPECT_NE(refused([&] { speed.commitClipSpeedPreview(kSequence, *stale); }), "no failure");
  EXPECT_EQ(record("v").duration(), 2 * kSecond);
}

TEST_F(ClipSpeedTest, SplitCutsTheSegmentUnderThePlayheadIntoTwoAtTheSameSpeed) {
  speed.splitClipSpeedAt(kSequence, ElementId("w"), kSecond / 2);
  EXPECT_EQ(segments("w"), (Segments{{0, 0, kSecond / 2, kSecond / 4},
                                     {1, kSecond / 2, kSecond / 2, kSecond / 4},
                                     {2, kSecond, kSecond, kSecond * 3 / 2}}));
  EXPECT_EQ(record("w").duration(), 2 * kSecond);
  EXPECT_EQ(undos(), 1);
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events.back().operation, "splitSpeed");
  EXPECT_EQ(f.events.back().context.at("projectOffsetTick"), kSecond / 2);
  EXPECT_EQ(f.events.back().context.at("entryPoint"), "inspector");

  // A clip without a retime map splits its one segment over the source range.
  speed.splitClipSpeedAt(kSequence, ElementId("v"), kSecond / 4);
  EXPECT_EQ(segments("v"),
            (Segments{{0, 0, kSecond / 4, kSecond / 4}, {1, kSecond / 4, kSecond * 7 / 4, kSecond * 7 / 4}}));

  for (const std::int64_t boundary : {std::int64_t{0}, kSecond / 2, kSecond, 2 * kSecond, 3 * kSecond}) {
    EXPECT_EQ(refused([&] { speed.splitClipSpeedAt(kSequence, ElementId("w"), boundary); }),
              "invalidSpeedSplit: Playhead must be inside a speed segment")
        << boundary;
  }
  // At a tenth of the speed the first tick, and the last, still show the segment's edge frame.
  speed.setClipSpeed(kSequence, ElementId("s"), 0.1);
  for (const std::int64_t offset : {std::int64_t{1}, 20 * kSecond - 1}) {
    EXPECT_EQ(refused([&] { speed.splitClipSpeedAt(kSequence, ElementId("s"), offset); }),
              "invalidSpeedSplit: Playhead must leave source media on both sides of the split")
        << offset;
  }
  EXPECT_EQ(undos(), 3);
}

}  // namespace
}  // namespace velmor::editor::clip_speed_test
