#include <velmor_native_bridge/analysis/audio_features.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::native_bridge {
namespace {

// A mono waveform at `h` seconds per bucket (100 buckets a second unless said), the given levels
// as RMS and ± the level as minimum and maximum.
MediaWaveform levelsWaveform(const std::vector<double>& levels, double sampleRate = 100, double sourceStart = 0) {
  MediaWaveform w;
  w.sampleRate = sampleRate;
  w.sourceStartSeconds = sourceStart;
  w.frameCount = static_cast<std::int64_t>(levels.size());
  MediaWaveformLevel level;
  level.samplesPerBucket = 1;
  level.channels.emplace_back();
  for (const double v : levels) {
    level.channels[0].insert(level.channels[0].end(),
                             {static_cast<float>(-v), static_cast<float>(v), static_cast<float>(v)});
  }
  w.levels.push_back(std::move(level));
  return w;
}

// Silence with single-bucket rises of `height` at every `period`-th bucket from `first`.
std::vector<double> pulses(std::size_t count, std::size_t first, std::size_t period, double height = 0.5) {
  std::vector<double> levels(count, 0.0);
  for (std::size_t i = first; i < count; i += period) levels[i] = height;
  return levels;
}

TEST(AudioFeaturesInterval, FiniteTenthOfASecondToTwoMinutes) {
  const MediaWaveform w = levelsWaveform(std::vector<double>(1000, 0.1));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [start, duration] : std::vector<std::pair<double, double>>{
           {-0.5, 1}, {0, 0.09}, {0, 120.5}, {nan, 1}, {0, nan}, {inf, 1}, {0, inf}}) {
    try {
      (void)AudioFeatures::analyze(w, start, duration);
      ADD_FAILURE() << start << " +" << duration;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Expected a finite 0.1\u2013120 second source interval");
    }
  }
  EXPECT_NO_THROW((void)AudioFeatures::analyze(w, 0, 0.1));
  EXPECT_NO_THROW((void)AudioFeatures::analyze(w, 0, 120));
  EXPECT_THROW((void)AudioFeatures::analyze(MediaWaveform{}, 0, 1), std::logic_error);
}

TEST(AudioFeaturesWindow, BucketsFromTheStartAndNothingPastTheEnd) {
  // Source time 2 s onwards, 10 s of buckets.
  const MediaWaveform w = levelsWaveform(std::vector<double>(1000, 0.1), 100, 2.0);
  const AudioFeatures before = AudioFeatures::analyze(w, 0, 3);
  ASSERT_EQ(before.frames.size(), 100U);  // from bucket 0 to source time 3 s
  EXPECT_DOUBLE_EQ(before.frames.front().sourceSeconds, 2.0);
  EXPECT_DOUBLE_EQ(before.resolutionSeconds, 0.01);

  const AudioFeatures after = AudioFeatures::analyze(w, 12.5, 5);
  EXPECT_TRUE(after.frames.empty());
  EXPECT_TRUE(after.onsets.empty());
  EXPECT_TRUE(after.beats.empty());
  EXPECT_TRUE(after.highlights.empty());
  EXPECT_EQ(after.bpm, std::nullopt);
  EXPECT_EQ(after.confidence, 0);
}

TEST(AudioFeaturesFrames, RmsOverChannelsAndPeakOfAll) {
  MediaWaveform w = levelsWaveform({0.3, 0.3});
  w.levels[0].channels.push_back({-0.2F, 0.5F, 0.4F, -0.2F, 0.5F, 0.4F});
  w.levels[0].channels[0] = {-0.9F, 0.1F, 0.3F, -0.9F, 0.1F, 0.3F};
  const AudioFeatures f = AudioFeatures::analyze(w, 0, 1);
  ASSERT_EQ(f.frames.size(), 2U);
  EXPECT_DOUBLE_EQ(f.frames[0].rms, std::sqrt((double{0.3F} * double{0.3F} + double{0.4F} * double{0.4F}) / 2));
  EXPECT_NEAR(f.frames[0].rms, std::sqrt((0.09 + 0.16) / 2), 1e-7);
  EXPECT_DOUBLE_EQ(f.frames[0].peak, double{0.9F});
}

TEST(AudioFeaturesOnsets, CloseRisesKeepTheLargerAndTiesLeanLeft) {
  // Rises 0.1 s apart: the later, larger one replaces the earlier.
  std::vector<double> levels(200, 0.0);
  levels[50] = 0.3;
  levels[60] = 0.6;
  AudioFeatures f = AudioFeatures::analyze(levelsWaveform(levels), 0, 2);
  ASSERT_EQ(f.onsets.size(), 1U);
  EXPECT_DOUBLE_EQ(f.onsets[0].sourceSeconds, 0.6);
  EXPECT_DOUBLE_EQ(f.onsets[0].strength, 1.0);
  // The larger first: the later is dropped.
  levels[50] = 0.6;
  levels[60] = 0.3;
  f = AudioFeatures::analyze(levelsWaveform(levels), 0, 2);
  ASSERT_EQ(f.onsets.size(), 1U);
  EXPECT_DOUBLE_EQ(f.onsets[0].sourceSeconds, 0.5);

  // A rise equal to the one on its left is a peak; one equal to the one on its right is not.
  std::vector<double> steps(200, 0.0);
  steps[100] = 0.2;
  steps[101] = 0.4;  // rises 0.2, 0.2: the second is the peak
  f = AudioFeatures::analyze(levelsWaveform(steps), 0, 2);
  ASSERT_EQ(f.onsets.size(), 1U);
  EXPECT_DOUBLE_EQ(f.onsets[0].sourceSeconds, 1.01);
}

TEST(AudioFeaturesTempo, EvenRisesEveryHalfSecondAre120Bpm) {
  const std::vector<double> levels = pulses(1000, 25, 50);
  std::vector<double> novelty(levels.size(), 0.0);
  for (std::size_t i = 1; i < levels.size(); ++i) novelty[i] = std::max(0.0, levels[i] - levels[i - 1]);
  EXPECT_NEAR(detail::lagCorrelation(novelty, 49), 1 / std::sqrt(6.0), 0.02);
  EXPECT_NEAR(detail::lagCorrelation(novelty, 50), 2 / std::sqrt(6.0), 0.02);
  EXPECT_NEAR(detail::lagCorrelation(novelty, 100), detail::lagCorrelation(novelty, 50), 0.015);

  const AudioFeatures f = AudioFeatures::analyze(levelsWaveform(levels), 0, 10);
  ASSERT_TRUE(f.bpm.has_value());
  EXPECT_DOUBLE_EQ(*f.bpm, 120);
  EXPECT_EQ(f.beats.size(), f.onsets.size());
  EXPECT_NEAR(f.confidence, 2 / std::sqrt(6.0), 0.02);
  for (const AudioBeat& b : f.beats) EXPECT_FALSE(b.accent) << b.sourceSeconds;
  EXPECT_EQ(AudioFeatures::analyze(levelsWaveform(levels), 0, 10), f);  // the same, bit for bit
}

TEST(AudioFeaturesTempo, TheLagScanAgreesWithTheDefinition) {
  std::vector<double> novelty(3000, 0.0);
  std::uint32_t state = 12345;
  for (std::size_t i = 1; i < novelty.size(); ++i) {
    state = state * 1664525U + 1013904223U;
    if ((state >> 28) < 7) novelty[i] = static_cast<double>(state >> 8) / (1 << 24);  // about half rise
  }
  const std::vector<double> scan = detail::lagCorrelations(novelty, 30, 1500);
  ASSERT_EQ(scan.size(), 1471U);
  for (std::size_t lag = 30; lag <= 1500; ++lag) {
    EXPECT_NEAR(scan[lag - 30], detail::lagCorrelation(novelty, lag), 1e-12) << lag;
  }
}

TEST(AudioFeaturesTempo, LongerLagsMustWinByMoreThanTheMargin) {
  struct Case {
    std::vector<double> correlations;
    std::optional<std::size_t> lag;
  };
  for (const Case& c : std::vector<Case>{
           {{0.5, 0.515, 0.4}, 30},             // 0.015 more is not enough
           {{0.5, 0.5151, 0.4}, 31},            // just more is
           {{0.0, 0.01, 0.015}, std::nullopt},  // never above the margin over 0
           {{0.2, 0.5, 0.51, 0.52}, 33},        // each against the best so far
       }) {
    const auto chosen = detail::chooseLag(c.correlations, 30);
    EXPECT_EQ(chosen ? std::optional(chosen->lag) : std::nullopt, c.lag) << c.correlations[1];
  }
}

TEST(AudioFeaturesTempo, NoTempoWhenTheEvidenceIsThin) {
  // Buckets of 0.06 s: never a tempo, however regular.
  EXPECT_EQ(AudioFeatures::analyze(levelsWaveform(pulses(500, 4, 8), 1 / 0.06), 0, 30).bpm, std::nullopt);
  // Three peaks only.
  EXPECT_EQ(AudioFeatures::analyze(levelsWaveform(pulses(300, 25, 100)), 0, 3).bpm, std::nullopt);
  // Under two seconds analysed.
  EXPECT_EQ(AudioFeatures::analyze(levelsWaveform(pulses(1000, 5, 30)), 0, 1.9).bpm, std::nullopt);
  // Rises at random-looking spacings: a best correlation under 0.35, so no beats either.
  std::vector<double> levels(1200, 0.0);
  for (const std::size_t i : {20, 57, 139, 160, 251, 333, 370, 452, 541, 600, 689, 777, 800, 913, 1004, 1097}) {
    levels[i] = 0.5;
  }
  const AudioFeatures f = AudioFeatures::analyze(levelsWaveform(levels), 0, 12);
  EXPECT_GE(f.onsets.size(), 4U);
  EXPECT_EQ(f.bpm, std::nullopt);
  EXPECT_TRUE(f.beats.empty());
  EXPECT_EQ(f.confidence, 0);
}

TEST(AudioFeaturesTempo, LoudBeatsAreAccents) {
  std::vector<double> levels = pulses(1000, 25, 50, 0.3);
  for (std::size_t i = 25; i < 1000; i += 200) levels[i] = 0.6;  // every fourth beat twice as loud
  const AudioFeatures f = AudioFeatures::analyze(levelsWaveform(levels), 0, 10);
  ASSERT_TRUE(f.bpm.has_value());
  std::size_t accents = 0;
  for (const AudioBeat& b : f.beats) accents += b.accent ? 1 : 0;
  EXPECT_EQ(accents, 5U);
}

TEST(AudioFeaturesHighlights, SectionsOfFourSecondsLoudestFirst) {
  // Ten seconds at 100 buckets a second: sections of 400, 400 and 200 frames.
  std::vector<double> levels(1000, 0.1);
  for (std::size_t i = 400; i < 800; ++i) levels[i] = 0.4;
  for (std::size_t i = 800; i < 1000; ++i) levels[i] = 0.2;
  const AudioFeatures f = AudioFeatures::analyze(levelsWaveform(levels), 0, 10);
  ASSERT_EQ(f.highlights.size(), 3U);
  EXPECT_DOUBLE_EQ(f.highlights[0].sourceStartSeconds, 4.0);
  EXPECT_DOUBLE_EQ(f.highlights[1].sourceStartSeconds, 8.0);
  EXPECT_NEAR(f.highlights[1].durationSeconds, 2.0, 1e-9);
  EXPECT_DOUBLE_EQ(f.highlights[2].sourceStartSeconds, 0.0);
  // The window ends before the media: the last section stops with it.
  const AudioFeatures cut = AudioFeatures::analyze(levelsWaveform(levels), 0, 9.5);
  EXPECT_NEAR(cut.highlights[1].durationSeconds, 1.5, 1e-9);
  // Over two minutes at most five sections are kept.
  EXPECT_EQ(AudioFeatures::analyze(levelsWaveform(std::vector<double>(12000, 0.2)), 0, 120).highlights.size(), 5U);
  const auto json = f.highlights[0].toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceStartSeconds", "durationSeconds", "energyRms", "label"}));
  EXPECT_EQ(json["label"], "highEnergyCandidate");
}

}  // namespace
}  // namespace velmor::native_bridge
