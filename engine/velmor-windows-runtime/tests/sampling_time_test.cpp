/*
 * Checks exact fraction arithmetic on 128-bit integers, and the time, frame and clock conversions
 * built on it, against values worked out by hand. The tests share no state; each builds its inputs
 * through small helpers and compares either the value or the exact error message. Limits are
 * approached from both sides, so a result that just fits stands near one that overflows by one.
 * Later tests move from plain fractions to tick and frame grids, timeline mapping, PCM spans and
 * the playback clock.
 */
#include <velmor_runtime/sampling_time.hpp>

#include <limits>

#include <gtest/gtest.h>

namespace velmor::runtime::sampling_time_test {
namespace {

using namespace std::chrono_literals;

// The shift is done on the unsigned type so that a zero enters at the top, leaving 2^127 - 1.
constexpr i128 kMax128 = static_cast<i128>(~static_cast<checked::u128>(0) >> 1U);
// Reached by subtraction because +2^127 has no signed 128-bit value to negate.
constexpr i128 kMin128 = -kMax128 - 1;

// Dereferences the result unchecked, so pass only a positive denominator; refusals are tested
// through sampling_time_new itself.
SamplingTime st(i128 n, i128 d = 1) { return *sampling_time_new(n, d); }
// Builds the Time as given, which lets tests pass a zero denominator or an unreduced fraction.
Time seconds(std::int64_t n, std::uint32_t d = 1) { return Time{n, d}; }

// Turns success into text too, so a call that should have failed shows up as "success" in the
// mismatch.
template <class T>
std::string message(const Sampled<T>& result) {
  return result ? std::string("success") : result.error().message;
}

TEST(SamplingTime, NormalisesAndRefusesBadDenominators) {
  EXPECT_EQ(st(0, 7), (SamplingTime{0, 1}));
  EXPECT_EQ(st(6, 4), (SamplingTime{3, 2}));
  EXPECT_EQ(st(-6, 4), (SamplingTime{-3, 2}));
  // The magnitude of kMin128 does not fit in i128, so reducing it must not simply negate the
  // numerator.
  EXPECT_EQ(st(kMin128, 2), (SamplingTime{kMin128 / 2, 1}));
  for (i128 d : {i128{0}, i128{-2}}) EXPECT_EQ(message(sampling_time_new(1, d)), "Invalid sampling time denominator");
  EXPECT_EQ(message(sampling_time_from_time(seconds(1, 0))), "Invalid sampling time denominator");
  const auto error = sampling_time_new(1, 0).error();
  EXPECT_EQ(error.code, playback_contract::ErrorCode::invalidArgument);
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.detail);
}

TEST(SamplingTime, ArithmeticIsExactAndRefusesOverflow) {
  EXPECT_EQ(sampling_time_add(st(1, 6), st(1, 3)), st(1, 2));
  EXPECT_EQ(sampling_time_sub(st(1, 2), st(1, 2)), st(0));
  EXPECT_EQ(sampling_time_mul(st(2, 3), st(9, 4)), st(3, 2));
  EXPECT_EQ(sampling_time_div(st(1, 2), st(1, 4)), st(2));
  // Crosswise reduction keeps a product of huge reduced values in range.
  EXPECT_EQ(sampling_time_mul(st(kMax128, 3), st(3, kMax128)), st(1));
  // Zero and negative divisors are refused alike, with the duration message and not the overflow
  // one.
  for (SamplingTime divisor : {st(0), st(-1, 2)}) {
    EXPECT_EQ(message(sampling_time_div(st(1), divisor)), "Invalid sampling duration");
  }
  // 0 - (-2^127) is 2^127, one more than the largest value.
  EXPECT_EQ(message(sampling_time_sub(st(0), st(kMin128))), "Sampling time overflow");
  EXPECT_EQ(message(sampling_time_add(st(kMax128), st(1))), "Sampling time overflow");
  // Neighbouring integers share no factor, so the common denominator is their full product, far
  // beyond 128 bits.
  EXPECT_EQ(message(sampling_time_add(st(1, kMax128), st(1, kMax128 - 1))), "Sampling time overflow");
  // kMax128 / 2 + 1 is 2^126, and doubling it gives 2^127, just out of range.
  EXPECT_EQ(message(sampling_time_mul(st(kMax128 / 2 + 1), st(2))), "Sampling time overflow");
  EXPECT_EQ(sampling_time_add(st(kMax128 - 1), st(1)), st(kMax128));
}

TEST(SamplingTime, RoundsToWholeNumbers) {
  struct Case {
    SamplingTime value;
    std::int64_t floor, ceil, round;
  };
  // Halves round away from zero: -3/2 gives -2 and 5/2 gives 3. Floor and ceil follow the sign, so
  // -1/3 gives -1 and 0.
  const Case cases[] = {
      {st(-3, 2), -2, -1, -2}, {st(3, 2), 1, 2, 2}, {st(5, 2), 2, 3, 3},   {st(1, 3), 0, 1, 0},
      {st(2, 3), 0, 1, 1},     {st(4, 2), 2, 2, 2}, {st(-1, 3), -1, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string name = checked::to_string(c.value.numerator) + "/" + checked::to_string(c.value.denominator);
    EXPECT_EQ(sampling_time_floor(c.value), c.floor) << name;
    EXPECT_EQ(sampling_time_ceil(c.value), c.ceil) << name;
    EXPECT_EQ(sampling_time_round(c.value), c.round) << name;
  }
  const i128 two63 = static_cast<i128>(1) << 63U;
  EXPECT_EQ(message(sampling_time_floor(st(two63))), "Sampling time overflow");
  // The value is 2^63 - 1/2. Rounding it up, or to nearest, gives 2^63, one past the int64
  // maximum, although its floor would fit.
  EXPECT_EQ(message(sampling_time_ceil(st(two63 * 2 - 1, 2))), "Sampling time overflow");
  EXPECT_EQ(message(sampling_time_round(st(two63 * 2 - 1, 2))), "Sampling time overflow");
  EXPECT_EQ(sampling_time_floor(st(two63 - 1)), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sampling_time_floor(st(-two63)), std::numeric_limits<std::int64_t>::min());
}

TEST(SamplingTime, SamplePositionLines) {
  // Position i is (-1 + i) / 4. Index 0 is -0.25, which splits into frame -1 and fraction 0.75, so
  // the fraction stays non-negative; index 5 is exactly 1.
  const SamplePositionLine line{-1, 1, 4};
  EXPECT_EQ(split_sample_position(line, 0)->frame, -1);
  EXPECT_EQ(split_sample_position(line, 0)->fraction, 0.75);
  EXPECT_EQ(split_sample_position(line, 5)->frame, 1);
  EXPECT_EQ(split_sample_position(line, 5)->fraction, 0.0);
  // 1/6 and 1/4 become 2/12 and 3/12.
  const auto common = *sampling_time_common_denominator(st(1, 6), st(1, 4));
  EXPECT_EQ(common.start_numerator, 2);
  EXPECT_EQ(common.step_numerator, 3);
  EXPECT_EQ(common.denominator, 12);
  EXPECT_EQ(message(split_sample_position(SamplePositionLine{0, kMax128, 1}, 2)), "Sampling time overflow");
  EXPECT_EQ(message(sampling_time_common_denominator(st(kMax128, 1), st(1, 2))), "Sampling time overflow");
}

TEST(SamplingTime, TimeConversions) {
  // Ticks are 100 ns. The remainder is cut towards zero, so the negative case mirrors the positive
  // one and is not floored.
  EXPECT_EQ(time_to_ticks(seconds(1, 3)), 3'333'333);
  EXPECT_EQ(time_to_ticks(seconds(-1, 3)), -3'333'333);
  EXPECT_EQ(message(time_to_ticks(seconds(1, 0))), "Zero time denominator");
  EXPECT_EQ(message(time_to_ticks(seconds(std::int64_t{1} << 62U))), "Time overflow");

  const Time frame = seconds(1, 30);
  // The boundary lies strictly before the time: 1/30 is itself on the grid and steps back to 0,
  // while 1/20 is 1.5 frames and falls back to 1/30.
  EXPECT_EQ(previous_frame_boundary(seconds(1, 30), frame), seconds(0, 30));
  EXPECT_EQ(previous_frame_boundary(seconds(1, 20), frame), seconds(1, 30));
  EXPECT_EQ(previous_frame_boundary(seconds(0), frame), seconds(0, 1));
  EXPECT_EQ(previous_frame_boundary(seconds(-1), frame), seconds(0, 1));
  EXPECT_EQ(previous_frame_boundary(seconds(1), seconds(0, 30)), seconds(0, 1));
  const Time huge{std::numeric_limits<std::int64_t>::max(), 1};
  EXPECT_EQ(message(previous_frame_boundary(huge, seconds(1, 4'000'000'000U))), "Frame grid overflow");

  EXPECT_EQ(time_to_frame_ceil(seconds(1, 3), 48'000), 16'000);
  // 48000 / 7 is about 6857.14, so the ceiling is 6858.
  EXPECT_EQ(time_to_frame_ceil(seconds(1, 7), 48'000), 6'858);
  EXPECT_EQ(range_end_to_frame_ceil(TimeRange{seconds(1), seconds(1, 2)}, 30), 45);
  EXPECT_EQ(explicit_time_or_range_end(TimeRange{seconds(1), seconds(2)}, std::nullopt), st(3));
  EXPECT_EQ(explicit_time_or_range_end(TimeRange{seconds(1), seconds(2)}, seconds(5, 2)), st(5, 2));
}

TEST(SamplingTime, MapsTimelineOntoSource) {
  const TimeRange source{seconds(10), seconds(4)};
  const TimeRange timeline{seconds(100), seconds(2)};
  // Two timeline seconds cover four source seconds, so 101 maps to 10 + 1 × 2 = 12. Time 99 maps
  // to 8: positions outside the range are extrapolated, not clamped.
  EXPECT_EQ(map_timeline_to_source(source, timeline, std::nullopt, std::nullopt, st(101)), st(12));
  EXPECT_EQ(map_timeline_to_source(source, timeline, std::nullopt, std::nullopt, st(99)), st(8));
  // Overriding the start with 11 keeps the source end at 14, so the rate is 3 / 2 and 101 maps to
  // 11 + 1.5 = 12.5.
  EXPECT_EQ(map_timeline_to_source(source, timeline, seconds(11), std::nullopt, st(101)), st(25, 2));
  EXPECT_EQ(
      message(map_timeline_to_source(source, TimeRange{seconds(100), seconds(0)}, std::nullopt, std::nullopt, st(101))),
      "Invalid sampling duration");
}

TEST(SamplingTime, PcmFrameSpansAndStretching) {
  const auto span = *pcm_frame_span(st(0), st(1), st(1, 2));
  EXPECT_EQ(span.source_frames, 48'000U);
  EXPECT_EQ(span.output_frames, 24'000U);
  EXPECT_EQ(span.speed, 2.0);
  const auto negative = pcm_frame_span(st(0), st(1), st(-1));
  EXPECT_EQ(message(negative), "number too small to fit in target type");
  EXPECT_EQ(negative.error().code, playback_contract::ErrorCode::failed);

  struct Case {
    SamplingTime duration;  // of a 1 s source span
    bool stretch;
  };
  // Speed is 1 s over the duration. Speeds 0.8, 1 and 1.2 need no stretching, 0.25, 0.5, 1.5 and 4
  // do, and 0.2, 4.5 and a zero duration do not.
  const Case cases[] = {{st(1), false}, {st(5, 4), false}, {st(5, 6), false}, {st(2), true},     {st(2, 3), true},
                        {st(4), true},  {st(1, 4), true},  {st(5), false},    {st(2, 9), false}, {st(0), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(needs_time_stretch(st(0), st(1), c.duration), c.stretch) << checked::to_string(c.duration.denominator);
  }
}

TEST(SamplingTime, PlaybackClock) {
  const auto anchor = std::chrono::steady_clock::time_point{} + 100s;
  PlaybackClock clock{.position = seconds(10), .anchor = anchor, .rate = 0.0f, .plan_duration = seconds(5)};
  EXPECT_EQ(current_playback_time(clock, anchor + 3s), seconds(10));  // paused: unclamped
  clock.rate = 2.0f;
  clock.plan_duration = seconds(60);
  // 1.5 s at rate 2 adds 3 s to 10 s, giving 13 s in ticks.
  EXPECT_EQ(current_playback_time(clock, anchor + 1500ms), (Time{130'000'000, 10'000'000}));
  // A time before the anchor counts as no elapsed time, so the clock does not run backwards.
  EXPECT_EQ(current_playback_time(clock, anchor - 1s), (Time{100'000'000, 10'000'000}));
  // 24/2 is 12 s, below the computed 13 s, so the limit applies.
  clock.plan_duration = Time{24, 2};  // returned exactly as stored
  EXPECT_EQ(current_playback_time(clock, anchor + 1500ms), (Time{24, 2}));
  clock.plan_duration = std::nullopt;
  clock.position = seconds(1, 0);  // a bad position reads as 0
  EXPECT_EQ(current_playback_time(clock, anchor + 1s), (Time{20'000'000, 10'000'000}));
}

}  // namespace
}  // namespace velmor::runtime::sampling_time_test
