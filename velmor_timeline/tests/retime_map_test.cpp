/*
 * Checks retime maps, which are runs of segments that each carry a stretch of project time onto a
 * stretch of source time, forwards, backwards or standing still. Results and failures are both
 * turned into text, so one table can list good and bad cases side by side. The tests go from
 * building a map to reading, splitting and trimming it, then to the scaling arithmetic, the source
 * interval a map touches, and the conversion from the exchange form. Many cases sit at the limits
 * of signed 64-bit ticks, where an overflow must be a failure and not a wrapped number.
 */
#include <velmor_timeline/engine/retime_map.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_view.hpp"
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/time.hpp>

namespace velmor::timeline {
namespace {

constexpr std::int64_t kRetimeMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kRetimeMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSecond = TimelineClock::ticksPerSecond;

using RetimeSegments = std::vector<RetimeSegmentRecord>;
// Throws on segments that break the rules, so a test that expects a failure must call it inside
// outcome.
RetimeMap map(RetimeSegments segments) { return RetimeMapRecord::create(std::move(segments)); }

// Writes each segment as (project duration, source start, source delta). A null map reads
// "absent", which is what a split gives for an empty side.
std::string text(const RetimeMap& m) {
  if (!m) return "absent";
  std::string out;
  for (const auto& s : m->segments()) {
    out += "(" + std::to_string(s.projectDuration()) + "," + std::to_string(s.sourceStart()) + "," +
           std::to_string(s.sourceDelta()) + ")";
  }
  return out;
}

// The result's text, or the failure's full text prefixed by "!".
std::string outcome(const std::function<std::string()>& f) {
  // Only the library's own failures become text; any other exception passes through and fails the
  // test.
  try {
    return f();
  } catch (const TimelineFailure& e) {
    return std::string("!") + e.what();
  }
}

const std::string kRetimeOverflow =
    "!TimelineModelException(tickOverflow): retime arithmetic overflows signed 64-bit ticks";

TEST(RetimeMap, ConstructionEnforcesPositiveContinuousSegments) {
  // The second segment must start where the first ends: (2,0,4) ends at 4, so a start of 5 is
  // refused. The two overflow cases go one tick past the maximum, one in the sum of project
  // durations and one in a source end.
  const std::vector<std::pair<RetimeSegments, std::string>> cases = {
      {{}, "!Invalid argument (segments): must not be empty: []"},
      {{{0, 0, 0}}, "!Invalid argument (projectDuration): must be positive: 0"},
      {{{2, 0, 4}, {2, 5, 1}}, "!Invalid argument(s): retime segments must be source-continuous"},
      {{{kRetimeMax, 0, 0}, {1, 0, 0}}, kRetimeOverflow},
      {{{1, kRetimeMax, 1}}, kRetimeOverflow},
      {{{2, 0, 4}, {3, 4, -4}, {1, 0, 0}}, "(2,0,4)(3,4,-4)(1,0,0)"},
  };
  for (const auto& [segments, expected] : cases) {
    EXPECT_EQ(outcome([&] { return text(map(segments)); }), expected) << expected;
  }
  const RetimeMap m = map({{2, 0, 4}, {3, 4, -4}, {1, 0, 0}});
  EXPECT_EQ(m->projectDuration(), 6);
  // The ends are running sums of the project durations: 2, 2 + 3 and 5 + 1.
  EXPECT_EQ(
      std::vector<std::int64_t>(detail::TestView::projectEnds(*m).begin(), detail::TestView::projectEnds(*m).end()),
      (std::vector<std::int64_t>{2, 5, 6}));
}

TEST(RetimeMap, SourceAtReadsTheSegmentOfTheOffset) {
  const RetimeMap doubleSpeed = map({{kSecond, 0, 2 * kSecond}});
  EXPECT_EQ(doubleSpeed->sourceAt(kSecond / 2), kSecond);

  const RetimeMap m = map({{10, 100, 20}, {5, 120, -10}, {4, 110, 0}});
  // Offset 11 is one tick into the second segment, whose five ticks go back by 10, so it reads 120
  // - 2 = 118. The end offset 19 is still valid and reads the last segment's end.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "100"},
      {10, "120"},  // the boundary reads the earlier segment's end, equal to the next start
      {11, "118"},
      {15, "110"},
      {19, "110"},
      {-1, "!RangeError (projectOffset): Invalid value -1: valid range is 0..19"},
      {20, "!RangeError (projectOffset): Invalid value 20: valid range is 0..19"},
  };
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(outcome([&] { return std::to_string(m->sourceAt(offset)); }), expected) << offset;
  }
  // One third of a tick has no exact value, so a read fails here, whereas splitting and trimming
  // round.
  EXPECT_EQ(outcome([&] { return std::to_string(map({{3, 7, 1}})->sourceAt(1)); }),
            "!Invalid argument (projectOffset): retime source position is not exactly representable: 1");
}

TEST(RetimeMap, SplitAtCutsOneSegmentAndKeepsTheEndsIdentical) {
  const RetimeMap m = map({{3, 10, 2}});
  // A cut at either end makes no new map: the full side is the same object and the other side is
  // null.
  const auto [none, whole] = m->splitAt(0);
  EXPECT_FALSE(none);
  EXPECT_EQ(whole.get(), m.get());
  const auto [same, after] = m->splitAt(3);
  EXPECT_EQ(same.get(), m.get());
  EXPECT_FALSE(after);
  const auto [head, tail] = m->splitAt(1);
  EXPECT_EQ(text(head), "(1,10,1)");  // 2/3 rounds to 1
  // The tail takes what the rounded head left over: it starts at 10 + 1 = 11 and keeps a delta of
  // 2 - 1 = 1, so the two halves still join and add up to the original.
  EXPECT_EQ(text(tail), "(2,11,1)");
  EXPECT_THROW((void)m->splitAt(-1), RangeFailure);
  EXPECT_THROW((void)m->splitAt(4), RangeFailure);

  const RetimeMap three = map({{4, 0, 8}, {4, 8, -8}, {4, 0, 0}});
  const auto cutAt = [&](std::int64_t offset) {
    const auto [a, b] = three->splitAt(offset);
    return text(a) + " | " + text(b);
  };
  // A cut on a border splits no segment. At 7 the cut is three ticks into the second segment,
  // which has then moved by -8 * 3 / 4 = -6, so the tail starts at 8 - 6 = 2.
  EXPECT_EQ(cutAt(4), "(4,0,8) | (4,8,-8)(4,0,0)");
  EXPECT_EQ(cutAt(7), "(4,0,8)(3,8,-6) | (1,2,-2)(4,0,0)");
  EXPECT_EQ(cutAt(5), "(4,0,8)(1,8,-2) | (3,6,-6)(4,0,0)");
}

TEST(RetimeMap, TrimmedCutsOrExtendsOneEdge) {
  const RetimeMap m = map({{10, 0, 10}, {10, 10, 20}});
  // Asking for the length it already has returns the same object.
  EXPECT_EQ(m->trimmed(20, true).get(), m.get());
  // The flag says that the start edge moves; otherwise it is the end. Extending keeps the speed of
  // the edge segment: 25 from the end stretches (10,10,20) to 15 ticks and a delta of 30. Cutting
  // may drop whole segments: 8 from the start loses the first one and two ticks of the second,
  // which then begins at 14. These maps are built outside outcome, so they must be valid
  // themselves.
  const std::vector<std::tuple<RetimeMap, std::int64_t, bool, std::string>> cases = {
      {m, 15, true, "(5,5,5)(10,10,20)"},
      {m, 12, false, "(10,0,10)(2,10,4)"},
      {m, 10, false, "(10,0,10)"},
      {m, 8, true, "(8,14,16)"},
      {m, 25, false, "(10,0,10)(15,10,30)"},
      {m, 30, true, "(20,-10,20)(10,10,20)"},
      {map({{3, 0, 2}}), 2, false, "(2,0,1)"},  // 4/3 rounds to 1
      {map({{3, 0, 2}}), 1, true, "(1,1,1)"},
      // A reverse edge extended at its start begins higher; its far end stays at 60.
      {map({{10, 100, -40}}), 15, true, "(15,120,-60)"},
      {map({{10, 50, 0}}), 20, false, "(20,50,0)"},
      {m, 0, true, "!RangeError (duration): Value not in range: 0"},
      {map({{1, kRetimeMax - 1, 1}}), 2, false, kRetimeOverflow},
  };
  for (const auto& [source, duration, fromStart, expected] : cases) {
    EXPECT_EQ(outcome([&] { return text(source->trimmed(duration, fromStart)); }), expected)
        << text(source) << " to " << duration << (fromStart ? " from start" : " from end");
  }
}

TEST(RetimeScale, ExactAndRoundedScalesAtTheEdges) {
  const auto exact = [](std::int64_t v, std::int64_t n, std::int64_t d) {
    return outcome([&] {
      const auto r = exactRetimeScale(v, n, d);
      return r ? std::to_string(*r) : std::string("absent");
    });
  };
  // A zero divisor fails even when the value is 0.
  EXPECT_EQ(exact(0, 5, 0), "!Bad state: retime scale divisor is zero");
  // 3 * 2 / -4 is not a whole number, so the result is absent, which is not a failure.
  EXPECT_EQ(exact(3, 2, -4), "absent");
  EXPECT_EQ(exact(4, 3, -2), "-6");
  EXPECT_EQ(exact(0, 3, 7), "0");
  EXPECT_EQ(exact(kRetimeMax, kRetimeMax, kRetimeMax), std::to_string(kRetimeMax));  // the product needs 128 bits
  // The product -2^64 halves to -2^63, which just fits. The same numbers with a positive sign give
  // 2^63, one more than the maximum, and fail below.
  EXPECT_EQ(exact(std::int64_t{1} << 62, -4, 2), std::to_string(kRetimeMin));
  EXPECT_EQ(exact(kRetimeMin, 1, kRetimeMin), "1");
  EXPECT_EQ(exact(std::int64_t{1} << 62, 4, 2),
            "!TimelineModelException(tickOverflow): retime scale exceeds signed 64-bit ticks");

  const auto rounded = [](std::int64_t v, std::int64_t n, std::int64_t d) {
    return outcome([&] { return std::to_string(roundedRetimeScale(v, n, d)); });
  };
  EXPECT_EQ(rounded(1, 1, 0), "!RangeError (divisor): Value not in range: 0");
  // Rounds to the nearest tick with halves away from zero: -1.5 gives -2, 0.5 gives 1 and -0.5
  // gives -1.
  EXPECT_EQ(rounded(-3, 1, 2), "-2");
  EXPECT_EQ(rounded(1, 1, 2), "1");
  EXPECT_EQ(rounded(-1, 1, 2), "-1");
  EXPECT_EQ(rounded(5, 1, 3), "2");
  EXPECT_EQ(rounded(1, 1, 3), "0");
  // 2^126 divided by 2^63 - 1 is a little over 2^63, so the quotient itself does not fit.
  EXPECT_EQ(rounded(kRetimeMin, kRetimeMin, kRetimeMax),
            "!TimelineModelException(tickOverflow): rounded retime arithmetic overflows signed 64-bit ticks");
  EXPECT_EQ(rounded(kRetimeMin, kRetimeMax, kRetimeMax), std::to_string(kRetimeMin));
}

TEST(RetimeMap, EnvelopeIsTheSmallestSourceIntervalTouched) {
  // A reverse segment runs from 100 down to 60, so the interval starts at its end: 60, with a
  // length of 40.
  EXPECT_EQ(detail::retimeEnvelope(*map({{10, 100, -40}})), (RetimeEnvelope{60, 40}));
  // The source goes 5, 15, -5 and stays there, so the lowest point is -5 and the length is 15 + 5
  // = 20.
  EXPECT_EQ(detail::retimeEnvelope(*map({{2, 5, 10}, {2, 15, -20}, {1, -5, 0}})), (RetimeEnvelope{-5, 20}));
  EXPECT_EQ(detail::retimeEnvelope(*map({{1, kRetimeMin, kRetimeMax}})), (RetimeEnvelope{kRetimeMin, kRetimeMax}));
  // A source span wider than 2^63 - 1 ticks is an overflow, not a wrapped duration.
  EXPECT_THROW((void)detail::retimeEnvelope(*map({{1, kRetimeMin, kRetimeMax}, {1, -1, kRetimeMax}})),
               TimelineModelException);
}

RetimeSegmentDto segmentDto(std::int64_t project, std::int64_t start, std::int64_t delta) {
  return RetimeSegmentDto(TimelineClock::fromTicks(project), TimelineClock::fromTicks(start),
                          TimelineClock::fromTicks(delta));
}

// Takes the source range, the element duration and the segments separately, so that a test can
// make them disagree.
ElementDto element(std::int64_t sourceStart, std::int64_t sourceDuration, std::int64_t duration,
                   std::vector<RetimeSegmentDto> segments) {
  return ElementDto(ElementId("clip"), ElementStructure::content,
                    TimeRange(TimelineClock::fromTicks(sourceStart), TimelineClock::fromTicks(sourceDuration)),
                    TimelineClock::fromTicks(duration), {.retimeSegments = std::move(segments)});
}

TEST(RetimeMap, ExchangeFormIsConvertedAndCheckedAgainstTheElement) {
  const auto fromDto = [](const ElementDto& dto, std::int64_t duration) {
    return outcome([&] { return text(detail::retimeFromDto(dto, duration)); });
  };
  const std::string invalid = "!TimelineModelException(invalidDuration): ";
  EXPECT_EQ(fromDto(element(0, 100, 20, {segmentDto(10, 0, 50), segmentDto(10, 50, 50)}), 20), "(10,0,50)(10,50,50)");
  EXPECT_EQ(fromDto(element(0, 100, 20, {segmentDto(10, 0, 50), segmentDto(10, 51, 49)}), 20),
            invalid + "invalid retime map: Invalid argument(s): retime segments must be source-continuous");
  EXPECT_EQ(fromDto(element(0, 100, 20, {}), 20),
            invalid + "invalid retime map: Invalid argument (segments): must not be empty: []");
  // The zero duration is caught before a map is built: the message lacks the "invalid retime map"
  // part that the map's own failures carry.
  EXPECT_EQ(fromDto(element(0, 100, 20, {segmentDto(0, 0, 50), segmentDto(20, 50, 50)}), 20),
            invalid + "retime projectDuration must be positive");
  EXPECT_EQ(fromDto(element(0, 100, 20, {segmentDto(10, 0, 50)}), 20),
            invalid + "retime project duration must equal element duration");
  // The source range is 10 to 110. Going back 101 ticks from 110 ends at 9, one below it; the next
  // case goes back 100, lands on the bound and is accepted.
  EXPECT_EQ(fromDto(element(10, 100, 20, {segmentDto(20, 110, -101)}), 20),
            invalid + "retime segment leaves the source range envelope");
  EXPECT_EQ(fromDto(element(10, 100, 20, {segmentDto(20, 110, -100)}), 20), "(20,110,-100)");

  // A time off the tick grid fails in the clock conversion itself, not as an invalid map.
  const ElementDto offGrid(
      ElementId("clip"), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(1, 1)),
      RationalTime(1, 1),
      {.retimeSegments = {RetimeSegmentDto(RationalTime(1, 11), RationalTime(0, 1), RationalTime(1, 11))}});
  EXPECT_THROW((void)detail::retimeFromDto(offGrid, kSecond), ArgumentFailure);
}

}  // namespace
}  // namespace velmor::timeline
