/*
 * Tests waveform computation from the bottom up. An accumulator turns interleaved samples into
 * minimum, maximum and RMS buckets for each channel, neighbouring buckets are then merged into
 * coarser levels, and whole requests run both steps on real files. The request tests use sine
 * files generated with the ffmpeg tool, whose peak and RMS are known in advance, and cover both
 * settings of the assessment registry. The last test checks the limits on the request and the
 * errors for absent tracks and files.
 */
#include <velmor_media/waveform.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include "support/table_assessment.hpp"

namespace velmor::media {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::TempDir;

// Leaves the track selection at its default; a test that wants another track changes the returned
// value.
WaveformParameters request(const fs::path& file, std::uint32_t buckets, std::uint32_t levels) {
  return WaveformParameters{
      .source = file.string(), .track_selection = {}, .base_bucket_count = buckets, .level_count = levels};
}

// A sine at −6 dBFS (amplitude 0.5012), `channels` channels, `seconds` long.
const fs::path& sine_file(const std::string& name, int rate, int channels, int seconds) {
  // The cache is given only the name, so a different rate, channel count or length needs a
  // different name.
  return ffmpeg::testing::cached_media_file(name, [&](const fs::path& file) {
    std::string expression = "0.501187*sin(2*PI*441*t)";
    // A bar separates the channel expressions, so each further channel repeats the same sine. The
    // float codec below keeps the amplitude from being rounded to integer steps.
    for (int c = 1; c < channels; ++c) expression += "|0.501187*sin(2*PI*441*t)";
    run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "aevalsrc=" + expression + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds), "-c:a",
                 "pcm_f32le", file.string()});
  });
}

TEST(WaveformAccumulator, SamplesAreCleanedAndBucketsFlushed) {
  // The arguments are channels, frames per bucket and the bucket bound. With a bound of 0 the
  // buckets are not folded here.
  WaveformAccumulator accumulator(2, 2, 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Channel 0 receives 1.5, -0.5 and 0.1, channel 1 receives NaN, 0.25 and 0.1. The final 7.0 has
  // no partner for the second channel and is dropped.
  accumulator.push(std::vector<float>{1.5F, nan, -0.5F, 0.25F, 0.1F, 0.1F, 7.0F});  // 3 frames and a half
  EXPECT_EQ(accumulator.frames(), 3U);
  const auto buckets = accumulator.finish();
  ASSERT_EQ(buckets.size(), 2U);
  ASSERT_EQ(buckets[0].size(), 2U);  // a full bucket and the partial one
  EXPECT_FLOAT_EQ(buckets[0][0].maximum, 1.0F);
  EXPECT_FLOAT_EQ(buckets[0][0].minimum, -0.5F);
  // The RMS is taken after clamping, so 1.5 counts as 1.0: the root of 1.25 / 2 is about 0.79.
  EXPECT_FLOAT_EQ(buckets[0][0].rms, std::sqrt((1.0F + 0.25F) / 2));
  EXPECT_FLOAT_EQ(buckets[1][0].minimum, 0.0F);  // NaN counts as 0
  EXPECT_FLOAT_EQ(buckets[1][0].maximum, 0.25F);
  // The partial bucket divides by the one frame it holds, not by the nominal two; otherwise this
  // would be about 0.071.
  EXPECT_FLOAT_EQ(buckets[1][1].rms, 0.1F);
}

TEST(WaveformAccumulator, TheBucketListStaysWithinTwiceTheBaseCount) {
  // F = 1 (no declared duration), base 4: an hour would otherwise be one bucket a frame.
  WaveformAccumulator bounded(1, 1, 8);
  std::vector<float> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0F;
  bounded.push(ramp);
  bounded.push_silence(24);
  EXPECT_EQ(bounded.frames(), 1024U);
  // The width doubles whenever the list would outgrow its bound: 1024 frames in at most 8 buckets
  // need 128 frames each.
  EXPECT_EQ(bounded.frames_per_bucket(), 128U);
  const auto buckets = bounded.finish();
  ASSERT_EQ(buckets[0].size(), 8U);
  EXPECT_FLOAT_EQ(buckets[0][0].minimum, 0.0F);
  // The first bucket covers frames 0 to 127, so its peak is 127 / 1000.
  EXPECT_FLOAT_EQ(buckets[0][0].maximum, 0.127F);
  EXPECT_FLOAT_EQ(buckets[0][7].minimum, 0.0F);  // the silence
  // The last bucket covers frames 896 to 1023: the end of the ramp up to 0.999, then the 24 silent
  // frames.
  EXPECT_FLOAT_EQ(buckets[0][7].maximum, 0.999F);
  // Within the bound nothing changes: 16 frames at F = 1 and a bound of 16 stay 16 buckets.
  WaveformAccumulator within(1, 1, 16);
  within.push(std::span(ramp).first(16));
  EXPECT_EQ(within.finish()[0].size(), 16U);
  // Silence alone, far past the bound, folds in bucket-sized steps.
  WaveformAccumulator silent(2, 1, 8);
  silent.push_silence(std::uint64_t{48'000} * 3600);
  // That is 172,800,000 frames. Doubling from 1 reaches 33,554,432 frames a bucket before the list
  // fits into 8, and 5.15 such buckets round up to 6.
  EXPECT_EQ(silent.finish()[1].size(), 6U);
}

TEST(WaveformLevels, PairsBucketsUntilTheLevelCountOrOneBucket) {
  const std::vector<WaveformBucket> three = {{-0.5F, 0.5F, 0.3F}, {-0.2F, 0.9F, 0.4F}, {-1.0F, 0.1F, 0.2F}};
  // Three buckets become two and then one, so building stops at three levels although eight are
  // allowed. The base width of 10 doubles with each level.
  const auto levels = build_waveform_levels({three}, 10, 8);
  ASSERT_EQ(levels.size(), 3U);
  EXPECT_EQ(levels[1].samples_per_bucket, 20U);
  EXPECT_EQ(levels[2].samples_per_bucket, 40U);
  ASSERT_EQ(levels[1].channels[0].size(), 2U);
  EXPECT_FLOAT_EQ(levels[1].channels[0][0].minimum, -0.5F);
  EXPECT_FLOAT_EQ(levels[1].channels[0][0].maximum, 0.9F);
  // Both buckets weigh the same in the merged RMS: the mean of the squares 0.09 and 0.16, then the
  // root, about 0.354.
  EXPECT_FLOAT_EQ(levels[1].channels[0][0].rms, std::sqrt((0.09F + 0.16F) * 0.5F));
  EXPECT_FLOAT_EQ(levels[1].channels[0][1].minimum, -1.0F);  // unpaired, copied
  EXPECT_EQ(levels[2].channels[0].size(), 1U);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN on one side gives way to the number on the other.
  const auto merged = merge_waveform_buckets({nan, nan, 0}, {-0.1F, 0.2F, 0});
  EXPECT_FLOAT_EQ(merged.minimum, -0.1F);
  EXPECT_FLOAT_EQ(merged.maximum, 0.2F);
  // Without a duration the width falls back to one frame, and the accumulator's bound then keeps
  // the list short.
  EXPECT_EQ(*waveform_frames_per_bucket(0, 48'000, 8), 1U);
  // Durations count in units of 100 ns: 100,000,000 is 10 s, or 480,000 frames at 48 kHz, and 1000
  // buckets then take 480 frames each.
  EXPECT_EQ(*waveform_frames_per_bucket(100'000'000, 48'000, 1000), 480U);
  // The frame count would not fit into 64 bits, and that has to be an error, not a wrapped number.
  EXPECT_EQ(waveform_frames_per_bucket(UINT64_MAX, 4'000'000'000U, 1).error().message,
            "waveform duration exceeds the supported frame count");
}

class WaveformRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    stereo_ = sine_file("waveform_sine_stereo48.wav", 48'000, 2, 10);
    mono_ = sine_file("waveform_sine_mono44.wav", 44'100, 1, 2);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Shared by the whole suite and freed in its teardown. The directory only serves to name a file
  // that does not exist.
  static inline TempDir* dir_ = nullptr;
  static inline fs::path stereo_, mono_;
};

TEST_F(WaveformRequest, TenSecondsOfStereoOnBothRoads) {
  for (const bool ffmpeg : {false, true}) {
    auto waveform = compute_waveform(request(stereo_, 1000, 8), testing::table_assessment_registry(ffmpeg));
    ASSERT_TRUE(waveform) << waveform.error().message;
    EXPECT_EQ(waveform->sample_rate, 48'000U);
    EXPECT_EQ(waveform->channel_count, 2U);
    EXPECT_EQ(waveform->frame_count, 480'000U);
    ASSERT_EQ(waveform->levels.size(), 8U);
    // 480,000 frames in 1000 buckets give 480 frames each. Every level halves the count, rounding
    // up (125 becomes 63), while the width doubles.
    const std::vector<std::size_t> counts = {1000, 500, 250, 125, 63, 32, 16, 8};
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(waveform->levels[i].channels[1].size(), counts[i]) << i;
      EXPECT_EQ(waveform->levels[i].samples_per_bucket, std::uint64_t{480} << i) << i;
    }
    // The top level of a −6 dBFS sine: peak 10^(−6/20), RMS that over √2.
    for (const auto& bucket : waveform->levels.back().channels[0]) {
      EXPECT_NEAR(bucket.maximum, 0.5012, 0.5012 * 0.005) << "ffmpeg " << ffmpeg;
      EXPECT_NEAR(bucket.minimum, -0.5012, 0.5012 * 0.005) << "ffmpeg " << ffmpeg;
      EXPECT_NEAR(bucket.rms, 0.3544, 0.3544 * 0.005) << "ffmpeg " << ffmpeg;
    }
  }
}

TEST_F(WaveformRequest, MonoAt44100KeepsItsLayoutNativelyOnly) {
  auto native = compute_waveform(request(mono_, 100, 1), testing::table_assessment_registry(false));
  auto ffmpeg = compute_waveform(request(mono_, 100, 1), testing::table_assessment_registry(true));
  ASSERT_TRUE(native) << native.error().message;
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().message;
  EXPECT_EQ(native->sample_rate, 44'100U);
  EXPECT_EQ(native->channel_count, 1U);
  EXPECT_EQ(native->levels[0].channels.size(), 1U);
  // The FFmpeg road delivers 48 kHz stereo whatever the source is, so two seconds become 96,000
  // frames, where the native road keeps 44.1 kHz mono.
  EXPECT_EQ(ffmpeg->sample_rate, 48'000U);
  EXPECT_EQ(ffmpeg->channel_count, 2U);
  EXPECT_EQ(ffmpeg->frame_count, 96'000U);
}

TEST_F(WaveformRequest, Refusals) {
  const auto registry = testing::table_assessment_registry();
  const std::string bounds = "waveform bucket count must be 1...1000000 and level count 1...32";
  struct Case {
    std::uint32_t buckets, levels;
  };
  // Each case breaks one limit by the smallest step and keeps the other value valid.
  for (const Case c : {Case{1000, 0}, Case{1000, 33}, Case{0, 8}, Case{1'000'001, 8}}) {
    auto refused = compute_waveform(request(stereo_, c.buckets, c.levels), registry);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, bounds);
    EXPECT_EQ(refused.error().kind, MediaServiceErrorKind::invalidArgument);
  }
  // Both upper limits are themselves allowed, even though this file has only 88,200 frames for the
  // million buckets.
  EXPECT_TRUE(compute_waveform(request(mono_, 1'000'000, 32), registry));

  const fs::path video = ffmpeg::testing::media(ffmpeg::testing::Media::h264_small);
  auto no_audio = compute_waveform(request(video, 100, 8), registry);
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error().message, "selected audio track Default does not exist");
  EXPECT_EQ(no_audio.error().kind, MediaServiceErrorKind::missingTrack);
  auto by_index = request(stereo_, 100, 8);
  // Indexes count tracks, not channels: the stereo file has a single audio track, so only index 0
  // would match.
  by_index.track_selection.kind = WireSelection::Index{2};
  EXPECT_EQ(compute_waveform(by_index, registry).error().message,
            "selected audio track Index { index: 2 } does not exist");
  auto missing = compute_waveform(request(dir_->path() / "missing.wav", 100, 8), registry);
  EXPECT_EQ(missing.error().kind, MediaServiceErrorKind::unavailable);
}

}  // namespace
}  // namespace velmor::media
