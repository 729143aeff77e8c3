/*
 * Checks how tracked samples become per-sample corrections that smooth the motion. Each correction
 * compares a sample with the mean over a window of radius neighbours on both sides, cut off at the
 * ends: translation and rotation are differences, scale is a ratio. The helpers build samples
 * whose means can be worked out by hand, and the tests pass them through compute_stabilization
 * with a mode and a radius. The last test covers the refusals and the limits of the declared
 * range.
 */
#include <velmor_media/stabilization.hpp>

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::media {
namespace {

// Dereferences without a check, so the timescale must not be zero; the test of that error calls
// reduced_media_rational itself.
MediaRational t(std::uint64_t value, std::uint32_t timescale = 1) { return *reduced_media_rational(value, timescale); }

// Each value is easy to trace: y is twice x, size_x and the rotation grow by one per second, and
// size_y is constant.
TrackingSample sample(std::uint64_t second, double center_x = 0.0) {
  return TrackingSample{.time = t(second),
                        .center_x = center_x,
                        .center_y = 2.0 * center_x,
                        .size_x = 10.0 + second,
                        .size_y = 20.0,
                        .rotation_degrees = static_cast<double>(second),
                        .confidence = 0.5};
}

// The default range of 0 to 10 seconds leaves room after the samples, which begin at second 0.
TrackingResult tracking(std::vector<TrackingSample> samples, MediaRational start = t(0),
                        MediaRational duration = t(10)) {
  return TrackingResult{.samples = std::move(samples),
                        .range_start = start,
                        .range_duration = duration,
                        .estimates_rotation = false,
                        .supports_perspective_region = false};
}

// Gives one sample per centre, one second apart from 0. The list sets the count, so five({7})
// holds a single sample.
std::vector<TrackingSample> five(std::initializer_list<double> centers) {
  std::vector<TrackingSample> samples;
  std::uint64_t second = 0;
  for (double x : centers) samples.push_back(sample(second++, x));
  return samples;
}

TEST(MediaRational, ReducesAndRefusesAZeroTimescale) {
  EXPECT_EQ(t(6, 4), t(3, 2));
  // Zero has one form, 0/1, whatever timescale it came with, so equal times have equal parts.
  EXPECT_EQ(t(0, 7).timescale(), 1U);
  EXPECT_EQ(t(7, 7).value(), 1U);
  const auto zero = reduced_media_rational(1, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), (MediaServiceError{.message = "media timescale must be positive",
                                             .detail = std::nullopt,
                                             .retryable = false,
                                             .kind = MediaServiceErrorKind::invalidArgument}));
}

TEST(Stabilization, RadiusOneAveragesOverTheCutWindows) {
  auto result = compute_stabilization(tracking(five({0, 0, 3, 0, 0})), StabilizationMode::smoothMotion, 1);
  ASSERT_TRUE(result) << result.error().message;
  std::vector<double> x;
  for (const auto& c : result->corrections) x.push_back(c.translation_x);
  // Window means are 0, 1, 1, 1, 0, and each correction is the mean minus the sample's own centre.
  // The middle one is (0 + 3 + 0) / 3 - 3 = -2. The end windows hold two samples, not three.
  EXPECT_THAT(x, ::testing::ElementsAre(0.0, 1.0, -2.0, 1.0, 0.0));
  EXPECT_DOUBLE_EQ(result->corrections[1].translation_y, 2.0);
  // Sizes 10..14 and rotations 0..4: the first window holds samples 0 and 1.
  EXPECT_DOUBLE_EQ(result->corrections[0].scale_x, 10.5 / 10.0);
  // Rotation is a difference like the translation: (0 + 1) / 2 - 0.
  EXPECT_DOUBLE_EQ(result->corrections[0].rotation_degrees, 0.5);
  EXPECT_EQ(result->corrections[3].time, t(3));
  EXPECT_EQ(result->corrections[3].confidence, 0.5);
}

TEST(Stabilization, RadiusZeroAndASingleSampleChangeNothing) {
  // Two ways to get a window that holds just the sample itself. The second pairs one sample with
  // the largest radius, so the window must be cut to the data.
  for (auto [samples, radius] : {std::pair{five({0, 5, 3, 9, 1}), std::uint64_t{0}},
                                 std::pair{five({7}), std::numeric_limits<std::uint64_t>::max()}}) {
    auto result = compute_stabilization(tracking(samples), StabilizationMode::smoothMotion, radius);
    ASSERT_TRUE(result);
    for (const auto& c : result->corrections) {
      EXPECT_EQ(c.translation_x, 0.0);
      EXPECT_EQ(c.translation_y, 0.0);
      // A ratio of 1 is the neutral scale, where the other corrections use 0.
      EXPECT_EQ(c.scale_x, 1.0);
      EXPECT_EQ(c.scale_y, 1.0);
      EXPECT_EQ(c.rotation_degrees, 0.0);
    }
  }
}

TEST(Stabilization, AHugeRadiusAveragesEverySampleWithoutOverflow) {
  // With the largest radius, index + radius would wrap for each sample after the first, so it has
  // to give the same result as 100. The mean is 5 / 5 = 1, and the middle sample gets 1 - 5 = -4.
  for (std::uint64_t radius : {std::uint64_t{100}, std::numeric_limits<std::uint64_t>::max()}) {
    auto result = compute_stabilization(tracking(five({0, 0, 5, 0, 0})), StabilizationMode::smoothMotion, radius);
    ASSERT_TRUE(result);
    EXPECT_DOUBLE_EQ(result->corrections[0].translation_x, 1.0);
    EXPECT_DOUBLE_EQ(result->corrections[2].translation_x, -4.0);
    EXPECT_DOUBLE_EQ(result->corrections[4].translation_x, 1.0);
  }
}

TEST(Stabilization, ModesAutomaticIsSmoothMotionAndInertialKeepsScaleAndRotation) {
  const auto smooth = compute_stabilization(tracking(five({0, 0, 3, 0, 0})), StabilizationMode::smoothMotion, 1);
  const auto automatic = compute_stabilization(tracking(five({0, 0, 3, 0, 0})), StabilizationMode::automatic, 1);
  const auto inertial = compute_stabilization(tracking(five({0, 0, 3, 0, 0})), StabilizationMode::inertial, 1);
  ASSERT_TRUE(smooth && automatic && inertial);
  // The result names the mode that was really applied, so automatic does not appear in it.
  EXPECT_EQ(automatic->mode, StabilizationMode::smoothMotion);
  EXPECT_EQ(inertial->mode, StabilizationMode::inertial);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(automatic->corrections[i].scale_x, smooth->corrections[i].scale_x);
    EXPECT_EQ(automatic->corrections[i].rotation_degrees, smooth->corrections[i].rotation_degrees);
    EXPECT_EQ(inertial->corrections[i].translation_x, smooth->corrections[i].translation_x);
    // The growing size_x gives smoothMotion a first scale of 1.05, so an exact 1 here shows that
    // the size was left alone.
    EXPECT_EQ(inertial->corrections[i].scale_x, 1.0);
    EXPECT_EQ(inertial->corrections[i].scale_y, 1.0);
    EXPECT_EQ(inertial->corrections[i].rotation_degrees, 0.0);
  }
}

TEST(Stabilization, RefusalsAndTheRangeEdges) {
  constexpr auto kRange = "stabilization requires samples inside a positive declared range";
  constexpr auto kSample = "invalid or unordered stabilization sample";
  constexpr auto kMediaTime = "stabilization range exceeds supported media time";
  constexpr auto kOverflow = "stabilization calculation overflowed";
  // Applies one change to a fresh set of samples at 0, 1 and 2 seconds, so a row differs from
  // valid input in a single respect.
  const auto with = [](auto change) {
    auto samples = five({0, 0, 0});
    change(samples);
    return samples;
  };
  const double huge = std::numeric_limits<double>::max();
  struct Case {
    std::string name;
    TrackingResult tracking;
    const char* error;  // null: accepted
  };
  // Both ends of the range are allowed: 10 passes and 21/2 does not. The end's timescale must fit
  // 32 bits: 1 * 4294967291 does, 65537 * 65539 = 4295229443 does not. In both media time rows the
  // sample at 0 also lies before the start, so the range is checked before the samples. Two
  // centres at the largest double are finite one by one, but their sum is not.
  const Case cases[] = {
      {"zero duration", tracking(five({0}), t(0), t(0)), kRange},
      {"no samples", tracking({}), kRange},
      {"equal times", tracking(with([](auto& s) { s[2].time = s[1].time; })), kSample},
      {"falling times", tracking(with([](auto& s) { s[2].time = t(0); })), kSample},
      {"before the start", tracking(five({0}), t(1), t(5)), kSample},
      {"after the end", tracking(with([](auto& s) { s[2].time = t(21, 2); })), kSample},
      {"at the end", tracking(with([](auto& s) { s[2].time = t(10); })), nullptr},
      {"at the start", tracking(five({0, 0}), t(0), t(1)), nullptr},
      {"size zero", tracking(with([](auto& s) { s[1].size_x = 0.0; })), kSample},
      {"confidence 1.5", tracking(with([](auto& s) { s[1].confidence = 1.5; })), kSample},
      {"rotation NaN", tracking(with([](auto& s) { s[0].rotation_degrees = std::nan(""); })), kSample},
      {"infinite centre", tracking(with([](auto& s) { s[0].center_y = INFINITY; })), kSample},
      {"end past 64 bits", tracking(five({0}), t(std::numeric_limits<std::uint64_t>::max()), t(1)), kMediaTime},
      {"end timescale within 32 bits", tracking(five({0}), t(0, 1), t(1, 4294967291U)), nullptr},
      {"end timescale past 32 bits, coprime", tracking(five({0}), t(1, 65537), t(1, 65539)), kMediaTime},
      {"sums overflow", tracking(with([&](auto& s) { s[0].center_x = s[1].center_x = huge; })), kOverflow},
  };
  for (const Case& c : cases) {
    auto result = compute_stabilization(c.tracking, StabilizationMode::smoothMotion, 1);
    // Accepted rows check only that there is a result; the tests above cover its values.
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    EXPECT_EQ(result.error().kind, MediaServiceErrorKind::invalidArgument) << c.name;
    EXPECT_EQ(result.error().detail, std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace velmor::media
