/*
 * Checks the stored form of a transition between two timeline members and the functions that build
 * its parts from exchange values. The first half constructs records and their phase and window
 * maps directly and looks at derived values: payload, overlap reduction, boundary key and effect
 * bounds. The second half feeds exchange-form segments, windows and reductions to the builders,
 * which reject bad input with a coded model failure and drop values equal to the default. Times
 * are whole ticks throughout, and most cases use a duration of 10 and a start offset of -5.
 */
#include <velmor_timeline/engine/transition_record.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {
namespace {

using testing::failure;

constexpr std::int64_t kTransitionMax = std::numeric_limits<std::int64_t>::max();

// Exchange-form times in ticks.
RationalTime ticks(std::int64_t n) { return RationalTime::timelineTicks(n); }

// Builds a transition of 10 ticks from -5 to 5 around the cut. The defaults describe the plain
// case, so a test passes just the argument in which its record should differ.
TransitionRecord transition(std::optional<ElementHandle> left, std::optional<ElementHandle> right,
                            std::int64_t effectDuration = 10, TransitionPhaseMap phase = nullptr,
                            TransitionEffectWindowMap windows = nullptr,
                            std::optional<std::int64_t> reduction = std::nullopt,
                            TransitionTiming timing = TransitionTiming::overlap) {
  return TransitionRecord(TransitionId("t"), left, right, 10, -5, timing, effectDuration, std::move(phase),
                          std::move(windows), reduction, PayloadRef("dissolve"));
}

TEST(TransitionRecordTest, PlainDescriptionKeepsTheBarePayload) {
  const TransitionRecord plain = transition(ElementHandle(1, 1), ElementHandle(2, 1));
  // The description holds one of three things: nothing, a bare payload, or a phase record. With
  // default values the bare payload is enough.
  ASSERT_TRUE(std::holds_alternative<PayloadRef>(plain.payloadOrPhase()));
  EXPECT_EQ(*plain.effectivePayload(), PayloadRef("dissolve"));
  EXPECT_EQ(plain.effectiveEffectDuration(), 10);
  // No reduction was given, so overlap timing falls back to the full duration of 10.
  EXPECT_EQ(plain.effectiveOverlapReduction(), 10);
  EXPECT_EQ(plain.transitionAdjustment(), 10);
  const TransitionRecord none(TransitionId("n"), ElementHandle(1, 1), std::nullopt, 10, 0,
                              TransitionTiming::mediaHandles, 10, nullptr, nullptr, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none.payloadOrPhase()));
  // A missing payload shows up as a null pointer, so callers must test it before they dereference
  // it.
  EXPECT_EQ(none.effectivePayload(), nullptr);
  EXPECT_EQ(none.effectiveOverlapReduction(), 0);
  // With media handles the default reduction is 0, and the adjustment reports -1 for a transition
  // that is present but shortens nothing.
  EXPECT_EQ(none.transitionAdjustment(), -1);

  // Any one of the four differences makes a phase record that keeps the payload.
  const std::vector<TransitionRecord> described{
      transition(ElementHandle(1, 1), ElementHandle(2, 1), 12),
      transition(ElementHandle(1, 1), ElementHandle(2, 1), 10, TransitionPhaseMapRecord::create({{10, 10, -10}})),
      transition(ElementHandle(1, 1), ElementHandle(2, 1), 10, nullptr,
                 TransitionEffectWindowMapRecord::create({{-5, 10}})),
      transition(ElementHandle(1, 1), ElementHandle(2, 1), 10, nullptr, nullptr, 0),
  };
  for (const TransitionRecord& record : described) {
    ASSERT_NE(record.phase(), nullptr);
    EXPECT_EQ(*record.effectivePayload(), PayloadRef("dissolve"));
  }
  EXPECT_EQ(described[0].effectiveEffectDuration(), 12);
  // An explicit 0 with overlap timing shortens nothing: adjustment -1, not "no transition".
  EXPECT_EQ(described[3].effectiveOverlapReduction(), 0);
  EXPECT_EQ(described[3].transitionAdjustment(), -1);
}

TEST(TransitionRecordTest, BoundaryKeysSeparateHeadAndTailOfOneMember) {
  const ElementHandle member(5, 3);
  const TransitionRecord before = transition(ElementHandle(4, 1), member);
  const TransitionRecord head = transition(std::nullopt, member);
  const TransitionRecord tail = transition(member, std::nullopt);
  // The key packs slot * 2, plus 1 for a tail, above 16 low bits that hold the handle's second
  // part. For slot 5 the head is 10 and the tail is 11, so the two ends of one member cannot
  // collide.
  EXPECT_EQ(before.boundaryKey(), (std::int64_t{10} << 16) | 3);
  // The member on the right decides the key, so a missing left neighbour does not change it.
  EXPECT_EQ(head.boundaryKey(), before.boundaryKey());
  EXPECT_EQ(tail.boundaryKey(), (std::int64_t{11} << 16) | 3);
  EXPECT_EQ(tail.boundaryKey() >> 16, 11);
}

TEST(TransitionRecordTest, EffectBoundsFollowWindowsOrTheTransitionItself) {
  const TransitionRecord plain = transition(ElementHandle(1, 1), ElementHandle(2, 1));
  EXPECT_EQ(plain.minimumEffectOffset(), -5);
  // Without windows the bounds come from the transition itself: -5, and -5 + 10 = 5.
  EXPECT_EQ(plain.maximumEffectEnd(), 5);
  const TransitionRecord windowed = transition(ElementHandle(1, 1), ElementHandle(2, 1), 10, nullptr,
                                               TransitionEffectWindowMapRecord::create({{-5, 4}, {3, 6}}));
  EXPECT_EQ(windowed.minimumEffectOffset(), -5);
  // The second window starts at 3 and lasts 6, so the effect ends at 9, beyond the transition's
  // own end at 5.
  EXPECT_EQ(windowed.maximumEffectEnd(), 9);

  const TransitionRecord far(TransitionId("f"), ElementHandle(1, 1), ElementHandle(2, 1), 10, kTransitionMax - 5,
                             TransitionTiming::overlap, 10, nullptr, nullptr, std::nullopt, std::nullopt);
  // The record itself can be constructed; the overflow of (max - 5) + 10 is reported when the end
  // is asked for.
  EXPECT_EQ(failure<TimelineModelException>([&] { (void)far.maximumEffectEnd(); }), std::string(kTickOverflowMessage));
  const TransitionRecord farWindows = transition(ElementHandle(1, 1), ElementHandle(2, 1), 10, nullptr,
                                                 TransitionEffectWindowMapRecord::create({{kTransitionMax - 10, 10}}));
  // An end that lands exactly on the largest tick is still valid. The window lies far from the
  // start offset of -5, which the record accepts; the exchange builder is what checks coverage.
  EXPECT_EQ(farWindows.maximumEffectEnd(), kTransitionMax);
}

TEST(TransitionMapsTest, ConstructorsRefuseBadListsAndSumDurations) {
  const TransitionEffectWindowMap touching = TransitionEffectWindowMapRecord::create({{-5, 5}, {0, 3}, {10, 2}});
  // The windows are -5..0, 0..3 and 10..12. Touching is allowed and so is a gap, and the gap does
  // not count: 5 + 3 + 2 = 10.
  EXPECT_EQ(touching->activeDuration(), 10);
  EXPECT_EQ(TransitionPhaseMapRecord::create({{4, 0, 2}, {6, 2, 8}})->projectDuration(), 10);

  struct Case {
    std::string name;
    std::function<void()> build;
    std::string text;
  };
  // The overflow cases separate two limits. The window at the largest tick with length 1 has an
  // end that does not fit. The pair -max..0 and 0..2 has valid ends and no overlap, but its summed
  // durations come to max + 2. The overlap case uses 0..5 and 4..9, which share a single tick.
  const std::vector<Case> cases{
      {"no windows", [] { (void)TransitionEffectWindowMapRecord::create({}); },
       "Invalid argument (windows): must not be empty: []"},
      {"empty window", [] { (void)TransitionEffectWindowMapRecord::create({{0, 0}}); },
       "Invalid argument (projectDuration): must be positive: 0"},
      {"overlap by one tick", [] { (void)TransitionEffectWindowMapRecord::create({{0, 5}, {4, 5}}); },
       "Invalid argument(s): transition effect windows must not overlap"},
      {"window end overflows", [] { (void)TransitionEffectWindowMapRecord::create({{kTransitionMax, 1}}); },
       "TimelineModelException(tickOverflow): retime arithmetic overflows signed 64-bit ticks"},
      {"window sum overflows",
       [] { (void)TransitionEffectWindowMapRecord::create({{-kTransitionMax, kTransitionMax}, {0, 2}}); },
       "TimelineModelException(tickOverflow): retime arithmetic overflows signed 64-bit ticks"},
      {"no segments", [] { (void)TransitionPhaseMapRecord::create({}); },
       "Invalid argument (segments): must not be empty: []"},
      {"empty segment", [] { (void)TransitionPhaseMapRecord::create({{5, 0, 5}, {-1, 0, 0}}); },
       "Invalid argument (projectDuration): must be positive: -1"},
      {"segment sum overflows", [] { (void)TransitionPhaseMapRecord::create({{kTransitionMax, 0, 0}, {1, 0, 0}}); },
       "TimelineModelException(tickOverflow): retime arithmetic overflows signed 64-bit ticks"},
  };
  for (const Case& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const TimelineFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.text) << c.name;
    }
  }
}

// ---- Exchange form ---------------------------------------------------------------------------

std::string modelFailure(const std::function<void()>& f, TimelineModelErrorCode code) {
  // Checks the code here and returns the message for the caller to compare. If f does not throw,
  // the returned text differs from the expected messages, so the caller's comparison fails.
  try {
    f();
  } catch (const TimelineModelException& failure) {
    EXPECT_EQ(failure.code(), code) << failure.what();
    return failure.message();
  }
  return "no failure";
}

TEST(TransitionFromDtoTest, PhaseSegmentsStayInsideTheEffectRange) {
  using Segments = std::vector<TransitionPhaseSegmentDto>;
  // Holding at phase 0 is fine; a segment ending exactly at the effect duration is fine.
  const auto [effect, map] = detail::transitionPhaseFromDto(
      10, ticks(20), Segments{{ticks(4), ticks(0), ticks(0)}, {ticks(6), ticks(0), ticks(20)}});
  // The explicit effect duration of 20 is returned, not the transition's 10. The two segments use
  // 4 + 6 = 10 project ticks, as the transition requires.
  EXPECT_EQ(effect, 20);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->segments().size(), 2u);
  // Holding at exactly the effect duration, or leaving the range either way, is refused.
  for (const Segments& bad : {Segments{{ticks(10), ticks(20), ticks(0)}}, Segments{{ticks(10), ticks(5), ticks(-6)}},
                              Segments{{ticks(10), ticks(15), ticks(6)}}}) {
    // The three segments hold at 20, run from 5 down to -1, and run from 15 up to 21, against an
    // effect range of 0 to 20.
    EXPECT_EQ(modelFailure([&] { (void)detail::transitionPhaseFromDto(10, ticks(20), bad); },
                           TimelineModelErrorCode::invalidTransition),
              "transition phase segment leaves the effect range");
  }
  // A reversed segment runs from its start down to its end.
  EXPECT_TRUE(detail::transitionPhaseFromDto(10, ticks(20), Segments{{ticks(10), ticks(20), ticks(-20)}}).second);
}

TEST(TransitionFromDtoTest, IdentityAndImplicitPhases) {
  using Segments = std::vector<TransitionPhaseSegmentDto>;
  // Ten project ticks that play effect ticks 0 to 10 at normal speed are what a missing map
  // already means, so the builder returns a null map.
  const Segments identity{{ticks(10), ticks(0), ticks(10)}};
  EXPECT_FALSE(detail::transitionPhaseFromDto(10, std::nullopt, identity).second);
  const auto [longer, none] = detail::transitionPhaseFromDto(10, ticks(30), identity);
  // The longer effect is kept although the map is dropped; the identity segment then covers just
  // the first 10 of its 30 ticks.
  EXPECT_EQ(longer, 30);
  EXPECT_FALSE(none);

  // With no segments and no effect duration, the effect takes the transition's own 10 ticks.
  EXPECT_EQ(detail::transitionPhaseFromDto(10, std::nullopt, {}),
            (std::pair<std::int64_t, TransitionPhaseMap>{10, nullptr}));
  EXPECT_EQ(detail::transitionPhaseFromDto(10, ticks(15), {}).first, 15);
  // The implied phase runs from 0 to 10 and does not fit into an effect of 9 ticks, while 15 above
  // leaves room.
  EXPECT_EQ(modelFailure([] { (void)detail::transitionPhaseFromDto(10, ticks(9), {}); },
                         TimelineModelErrorCode::invalidTransition),
            "implicit transition phase exceeds effect duration");
}

TEST(TransitionFromDtoTest, PhaseFailuresCarryTheirCodes) {
  using Segments = std::vector<TransitionPhaseSegmentDto>;
  EXPECT_EQ(modelFailure([] { (void)detail::transitionPhaseFromDto(10, ticks(0), {}); },
                         TimelineModelErrorCode::invalidDuration),
            "transition effectDuration must be positive");
  EXPECT_EQ(
      modelFailure(
          [] { (void)detail::transitionPhaseFromDto(10, std::nullopt, Segments{{ticks(0), ticks(0), ticks(0)}}); },
          TimelineModelErrorCode::invalidDuration),
      "transition phase projectDuration must be positive");
  // The segment covers 9 of the 10 project ticks. It stays inside the effect range, so the total
  // is what gets refused.
  EXPECT_EQ(
      modelFailure(
          [] { (void)detail::transitionPhaseFromDto(10, std::nullopt, Segments{{ticks(9), ticks(0), ticks(9)}}); },
          TimelineModelErrorCode::invalidTransition),
      "transition phase project duration must equal transition duration");
  // The start already lies outside the effect range, yet the expected code is the overflow one, so
  // the end must be computed with a checked addition before the range is judged.
  EXPECT_EQ(modelFailure(
                [] {
                  (void)detail::transitionPhaseFromDto(10, std::nullopt,
                                                       Segments{{ticks(10), ticks(kTransitionMax), ticks(1)}});
                },
                TimelineModelErrorCode::tickOverflow),
            std::string(kTickOverflowMessage));
}

TEST(TransitionFromDtoTest, WindowsMustCoverTheTransition) {
  using Windows = std::vector<TransitionEffectWindowDto>;
  // An empty list means no windows were given and yields a null map, whereas the map's own create
  // function refuses an empty list.
  EXPECT_FALSE(detail::transitionWindowsFromDto(10, -5, {}));
  const TransitionEffectWindowMap map =
      detail::transitionWindowsFromDto(10, -5, Windows{{ticks(-5), ticks(5)}, {ticks(0), ticks(5)}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->activeDuration(), 10);

  // The windows are -5..1 and 0..4. Their durations add up to 10 and the first starts at -5, so
  // the overlap is the sole reason for refusal. The argument failure of the map comes back as a
  // model failure with its text behind a prefix.
  EXPECT_EQ(
      modelFailure(
          [] { (void)detail::transitionWindowsFromDto(10, -5, Windows{{ticks(-5), ticks(6)}, {ticks(0), ticks(4)}}); },
          TimelineModelErrorCode::invalidTransition),
      "invalid transition effect windows: Invalid argument(s): transition effect windows must not overlap");
  EXPECT_EQ(modelFailure([] { (void)detail::transitionWindowsFromDto(10, -5, Windows{{ticks(-5), ticks(0)}}); },
                         TimelineModelErrorCode::invalidDuration),
            "transition effect-window projectDuration must be positive");
  // The first list starts in the right place but covers 9 ticks; the second covers 10 but starts
  // at -4. Either condition alone is not enough.
  for (const Windows& uncovered : {Windows{{ticks(-5), ticks(9)}}, Windows{{ticks(-4), ticks(10)}}}) {
    EXPECT_EQ(modelFailure([&] { (void)detail::transitionWindowsFromDto(10, -5, uncovered); },
                           TimelineModelErrorCode::invalidTransition),
              "transition windows must cover duration and start at startOffset");
  }
}

TEST(TransitionFromDtoTest, OverlapReductionAgainstItsTiming) {
  using enum TransitionTiming;
  // A reduction equal to the default of its timing is dropped: 10 for overlap with duration 10,
  // and 0 for media handles below. The record can then keep its bare payload.
  EXPECT_EQ(detail::transitionOverlapReductionFromDto(overlap, 10, ticks(10)), std::nullopt);
  // Zero differs from the overlap default, so it must survive as an explicit value; dropping it
  // would turn "shorten nothing" into "shorten by 10".
  EXPECT_EQ(detail::transitionOverlapReductionFromDto(overlap, 10, ticks(0)), 0);
  EXPECT_EQ(detail::transitionOverlapReductionFromDto(overlap, 10, ticks(4)), 4);
  EXPECT_EQ(detail::transitionOverlapReductionFromDto(mediaHandles, 10, ticks(0)), std::nullopt);
  // Overlap timing refuses a negative reduction, and media handles refuse 3 because that mode does
  // not shorten the timeline.
  for (const auto& [timing, reduction] : {std::pair{overlap, -1}, std::pair{mediaHandles, 3}}) {
    EXPECT_EQ(modelFailure([&] { (void)detail::transitionOverlapReductionFromDto(timing, 10, ticks(reduction)); },
                           TimelineModelErrorCode::invalidTransition),
              "transition overlap reduction is invalid for its timing mode");
  }
}

}  // namespace
}  // namespace velmor::timeline
