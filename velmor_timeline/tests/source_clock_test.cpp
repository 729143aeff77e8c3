/*
 * Checks the mapping between a clip's project offsets and its source ticks, in both directions.
 * Each retime segment gives a project duration, a source start and a signed source duration, and
 * segments follow one another in project time. Going to the source yields one rounded tick, while
 * going back can yield no offset, one or several. Keyframe queries use the same backward mapping
 * on the keyframe times of parameter curves.
 */
#include <velmor_timeline/engine/source_clock.hpp>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

using testing::failure;
using Offsets = std::vector<std::int64_t>;

TimelineSourceClock clock(std::int64_t duration, std::vector<RetimeSegmentRecord> segments) {
  return TimelineSourceClock(duration, std::move(segments));
}

TEST(SourceClock, UnretimedClipMapsOneToOne) {
  const ElementRecord clip(ElementRecord::Fields{.id = ElementId("a"),
                                                 .structure = ElementStructure::content,
                                                 .sourceStart = 1000,
                                                 .sourceDuration = 600,
                                                 .duration = 600});
  const TimelineSourceClock c(clip);
  EXPECT_EQ(c.nearestSourceTick(0), 1000);
  // The forward mapping accepts the end offset 600, while the backward mapping treats the clip as
  // half-open and drops it.
  EXPECT_EQ(c.nearestSourceTick(600), 1600);
  const std::int64_t ticks[] = {1000, 1599, 1600};
  EXPECT_EQ(c.projectOffsets(ticks), (Offsets{0, 599}));  // 600 is the duration: left out
  EXPECT_EQ(failure<RangeFailure>([&] { (void)c.nearestSourceTick(601); }),
            "Invalid value: Not in inclusive range 0..600: 601");
}

TEST(SourceClock, SpeedChangesRoundHalvesAwayFromZero) {
  // 200 project ticks cover 100 source ticks, so offset 1 falls on 0.5. Rounding to even would
  // give 0 there, which makes this the telling case; 1.5 becomes 2 under either rule.
  const auto half = clock(200, {{200, 0, 100}});
  EXPECT_EQ(half.nearestSourceTick(1), 1);  // 0.5
  EXPECT_EQ(half.nearestSourceTick(3), 2);  // 1.5
  const auto twice = clock(100, {{100, 0, 200}});
  const std::int64_t zeroOneTwo[] = {0, 1, 2};
  EXPECT_EQ(twice.projectOffsets(zeroOneTwo), (Offsets{0, 1}));  // 0, 0.5 -> 1, 1
  const std::int64_t oneTwo[] = {1, 2};
  // Source ticks 1 and 2 land on 0.5 and 1, both offset 1 after rounding. Equal offsets are
  // merged, so the result can be shorter than the input.
  EXPECT_EQ(twice.projectOffsets(oneTwo), (Offsets{1}));
  EXPECT_EQ(twice.uniqueProjectOffset(1), 1);
}

TEST(SourceClock, ReverseAndHeldSegments) {
  const auto reverse = clock(100, {{100, 500, -100}});
  EXPECT_EQ(reverse.nearestSourceTick(0), 500);
  // The negative source duration counts down from the segment's start: 500 - 30 = 470.
  EXPECT_EQ(reverse.nearestSourceTick(30), 470);
  const std::int64_t t[] = {470};
  EXPECT_EQ(reverse.projectOffsets(t), (Offsets{30}));

  const auto held = clock(400, {{300, 200, 300}, {100, 500, 0}});
  const std::int64_t five[] = {500};
  // Source 500 is where the first segment ends and what the second holds over offsets 300 to 400.
  // The list names just the start of the hold.
  EXPECT_EQ(held.projectOffsets(five), (Offsets{300}));
  // One listed offset doesn't make the position unique: a held tick is on screen for the whole
  // hold.
  EXPECT_EQ(held.uniqueProjectOffset(500), std::nullopt);
  EXPECT_EQ(held.nearestSourceTick(350), 500);

  // Forward then back over the same source: shown twice.
  const auto pingPong = clock(200, {{100, 0, 100}, {100, 100, -100}});
  const std::int64_t fifty[] = {50};
  // The second segment runs back from 100, so it passes 50 again at 100 + 50 = 150.
  EXPECT_EQ(pingPong.projectOffsets(fifty), (Offsets{50, 150}));
  EXPECT_EQ(pingPong.uniqueProjectOffset(50), std::nullopt);
  // A tick that isn't shown gives the same empty result as one shown twice, so callers can't tell
  // the two apart.
  EXPECT_EQ(pingPong.uniqueProjectOffset(999), std::nullopt);
}

TEST(SourceClock, KeyframeOffsetsAndVisitsClampTheirRange) {
  using I = ParameterInterpolation;
  const auto curve = ParameterCurveRecord::fromDto(
      ParameterCurveDto(TimelineParameterDefinition("p", 0, 0, 10),
                        {ParameterKeyframeDto(RationalTime::timelineTicks(0), 1, I::linear),
                         ParameterKeyframeDto(RationalTime::timelineTicks(100), 2, I::linear),
                         ParameterKeyframeDto(RationalTime::timelineTicks(200), 3, I::linear)}));
  const auto half = clock(400, {{400, 0, 200}});  // source 100 is shown at 200
  const ParameterCurveRecordRef curves[] = {curve};
  EXPECT_EQ(half.keyframeOffsets(curves), (Offsets{0, 200}));  // 400 is the end: left out
  // The start 1 drops the keyframe at offset 0, and the oversized end is cut to the clip. A range
  // whose start lies after its end gives an empty list, not a failure.
  EXPECT_EQ(half.keyframeOffsets(curves, 1, 10'000), (Offsets{200}));
  EXPECT_TRUE(half.keyframeOffsets(curves, 300, 100).empty());
  // Each visit pairs the project offset with the source tick of the keyframe, here 200 with 100.
  EXPECT_EQ(half.keyframeVisits(*curve, -50, 250), (std::vector<KeyframeVisit>{{0, 0}, {200, 100}}));
}

TEST(SourceClock, ClockWithoutUsableSegmentsFails) {
  // Offset 0 lies inside 0..0, so the range check passes and the missing segment is what gets
  // reported. A segment of zero project duration would leave nothing to divide by when scaling to
  // source ticks.
  EXPECT_EQ(failure<StateFailure>([] { (void)clock(0, {}).nearestSourceTick(0); }), "Source clock has no segments");
  EXPECT_EQ(failure<StateFailure>([] { (void)clock(0, {{0, 0, 0}}).nearestSourceTick(0); }),
            "Source clock segment has no project duration");
}

}  // namespace
}  // namespace velmor::timeline
