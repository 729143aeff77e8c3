/*
 * Checks the immutable records a kernel version is built from, and the conversion from rational
 * seconds to ticks. The copy functions must replace just what they are given, keep the rest and
 * share the structures behind it, and leave the original as it was. An arena editor applies such a
 * copy without touching its base. The conversion must be exact or fail, never round.
 */
#include <velmor_timeline/engine/kernel_records.hpp>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include <velmor_timeline/engine/arena.hpp>
#include <velmor_timeline/engine/storyline_record.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>

namespace velmor::timeline {
namespace {

using testing::failure;

// Optional fields carry distinctive values, such as a disabled flag and a selected child, so that
// a copy which loses one of them is noticed.
ElementRecord clip() {
  return ElementRecord({.id = ElementId("clip"),
                        .structure = ElementStructure::content,
                        .sourceStart = 100,
                        .sourceDuration = 50,
                        .duration = 50,
                        .enabled = false,
                        .retime = RetimeMapRecord::create({{50, 100, 50}}),
                        .mediaStart = 0,
                        .mediaDuration = 1000,
                        .payloadRef = PayloadRef("media"),
                        .selectedChild = ElementHandle(7, 1),
                        .name = "Clip",
                        .parameters = ParameterIndex::empty()});
}

TEST(KernelRecordsTest, ElementCopyWithReplacesOnlyWhatIsGiven) {
  const ElementRecord record = clip();
  // Plays the same 50 source ticks in 20 timeline ticks, matching the new duration given to the
  // copy.
  const RetimeMap faster = RetimeMapRecord::create({{20, 100, 50}});
  const ElementRecord trimmed = record.copyWith({.duration = 20, .retime = faster});
  EXPECT_EQ(trimmed.duration(), 20);
  EXPECT_EQ(trimmed.retime(), faster);
  EXPECT_EQ(trimmed.sourceStart(), 100);
  EXPECT_EQ(trimmed.payloadRef(), PayloadRef("media"));
  // The fields copyWith never touches.
  EXPECT_EQ(trimmed.id(), ElementId("clip"));
  EXPECT_FALSE(trimmed.enabled());
  EXPECT_EQ(trimmed.mediaStart(), 0);
  EXPECT_EQ(trimmed.mediaDuration(), 1000);
  EXPECT_EQ(trimmed.selectedChild(), ElementHandle(7, 1));
  EXPECT_EQ(trimmed.name(), "Clip");
  // A copy shares the referenced structures.
  EXPECT_EQ(record.copyWith({.sourceStart = 90}).retime(), record.retime());
  EXPECT_TRUE(record.copyWith({}).parameters()->isIdenticalTo(*record.parameters()));
}

TEST(KernelRecordsTest, ElementClearFlagsWinOverGivenValues) {
  const ElementRecord record = clip();
  // Each field gets both a new value and its clear flag, so the result shows which of the two
  // takes precedence.
  const ElementRecord cleared = record.copyWith({.retime = RetimeMapRecord::create({{50, 0, 50}}),
                                                 .clearRetime = true,
                                                 .parameters = ParameterIndex::empty(),
                                                 .clearParameters = true});
  EXPECT_FALSE(cleared.retime());
  EXPECT_FALSE(cleared.parameters());
  // A null retime is "not given": the map stays.
  EXPECT_EQ(record.copyWith({.retime = nullptr}).retime(), record.retime());
}

TEST(KernelRecordsTest, ConnectionCopyWithKeepsIdAndTarget) {
  const ConnectionRecord record(ConnectionId("c"), ElementHandle(1, 1), ElementHandle(2, 1), 10, 3);
  // Zero is a given value here, not a missing one: the target time goes from 3 to 0, while the
  // anchor time, left out, stays at 10.
  const ConnectionRecord moved = record.copyWith({.anchor = ElementHandle(4, 2), .targetTime = 0});
  EXPECT_EQ(moved.id(), ConnectionId("c"));
  EXPECT_EQ(moved.target(), ElementHandle(2, 1));
  EXPECT_EQ(moved.anchor(), ElementHandle(4, 2));
  EXPECT_EQ(moved.anchorTime(), 10);
  EXPECT_EQ(moved.targetTime(), 0);
  const ConnectionRecord same = record.copyWith({});
  EXPECT_EQ(same.anchor(), record.anchor());
  EXPECT_EQ(same.anchorTime(), 10);
  EXPECT_EQ(same.targetTime(), 3);
}

TEST(KernelRecordsTest, StorylineWithCopiesReplaceOneFieldAndShareTheRest) {
  // Instances are keyed by the packed handle of the container they hold.
  const StorylineRecord::Instances instances =
      StorylineRecord::Instances::empty().set(ElementHandle(3, 1).packedKey(), ElementHandle(3, 1));
  const SyncIntervalTree tree = SyncIntervalNode::leaf(SyncIntervalEntry(ElementHandle(4, 1), 0, 10));
  const StorylineRecord record({.id = StorylineId("s"),
                                .timeDomain = TimeDomain::parallel,
                                .name = "B-roll",
                                .owner = ElementHandle(2, 1),
                                .additionalInstances = instances,
                                .syncIntervals = tree});
  // Unlike a null retime in copyWith, an empty value here is meant literally and removes the
  // owner.
  const StorylineRecord unowned = record.withOwner(std::nullopt);
  EXPECT_FALSE(unowned.owner());
  EXPECT_EQ(unowned.syncIntervals(), tree);
  EXPECT_TRUE(unowned.additionalInstances()->isIdenticalTo(instances));
  EXPECT_EQ(unowned.name(), "B-roll");
  EXPECT_EQ(unowned.timeDomain(), TimeDomain::parallel);

  // Chained copies build on each other, so both fields end up empty while the owner set at the
  // start survives.
  const StorylineRecord bare = record.withSyncIntervals(nullptr).withAdditionalInstances(std::nullopt);
  EXPECT_FALSE(bare.syncIntervals());
  EXPECT_FALSE(bare.additionalInstances());
  EXPECT_EQ(bare.owner(), ElementHandle(2, 1));
  EXPECT_EQ(record.withAlternativeInstanceCount(3).alternativeInstanceCount(), 3);
  // The count set one line earlier went into a new record, and this one keeps its default.
  EXPECT_EQ(record.alternativeInstanceCount(), 0);
}

TEST(KernelRecordsTest, ElementArenaHoldsElementRecords) {
  ElementArenaEditor editor(ElementArena::fromRecords({clip()}));
  // Reads the record through the editor, changes the copy and writes it back under the same
  // handle. The single record sits in slot 0.
  editor.write(ElementHandle(0, 1), editor.read(ElementHandle(0, 1)).copyWith({.duration = 5}));
  const ElementArena arena = editor.freeze();
  EXPECT_EQ(arena.read(ElementHandle(0, 1)).duration(), 5);
  // The base still reads 50, so versions that share it do not see the edit.
  EXPECT_EQ(editor.base().read(ElementHandle(0, 1)).duration(), 50);
}

TEST(TickConversionTest, ExactAndPositiveTicks) {
  // Zero converts exactly whatever its denominator is.
  EXPECT_EQ(detail::exactTicks(RationalTime(0, 7)), 0);
  // One second is 1,411,200,000 ticks, which 30 divides evenly, so a thirtieth is 47,040,000.
  // Negative times convert too.
  EXPECT_EQ(detail::exactTicks(RationalTime(1, 1)), 1'411'200'000);
  EXPECT_EQ(detail::exactTicks(RationalTime(-1, 30)), -47'040'000);
  EXPECT_EQ(detail::positiveTicks(RationalTime(1, 30), "duration"), 47'040'000);
  // Zero is refused as well as negative values. The label passed in opens the message, so the
  // caller's field is named.
  EXPECT_EQ(failure<TimelineModelException>([] { (void)detail::positiveTicks(RationalTime(0, 1), "duration"); }),
            "duration must be positive");
  EXPECT_EQ(failure<TimelineModelException>([] { (void)detail::positiveTicks(RationalTime(-1, 30), "gap"); }),
            "gap must be positive");
  // Conversion failures pass unchanged.
  EXPECT_EQ(failure<ArgumentFailure>([] { (void)detail::exactTicks(RationalTime(1, 1'411'200'001)); }),
            "is not exactly representable by this timeline clock");
  // The product with the tick rate does not fit in 64 bits and must fail instead of wrapping to
  // some other time.
  EXPECT_EQ(failure<RangeFailure>([] { (void)detail::positiveTicks(RationalTime(INT64_MAX, 1), "duration"); }),
            "time converts outside signed 64-bit tick range");
}

}  // namespace
}  // namespace velmor::timeline
