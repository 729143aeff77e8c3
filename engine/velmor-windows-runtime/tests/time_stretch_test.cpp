/*
 * Stretches short test sounds with their pitch kept along two paths, prepared audio in memory and
 * blocks read from the pitch disk cache, and checks what comes out. One helper builds both streams
 * from the same source range and length. The sine test then compares their sizes, samples and main
 * frequency, and the click test looks at where the peak of each stream falls.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/pcm_fixtures.hpp"
#include <velmor_runtime/pitch_disk_cache.hpp>
#include <velmor_runtime/prepared_audio.hpp>

namespace velmor::runtime::time_stretch_test {
namespace {

using testing::audio_layer;
using testing::audio_plan;
using testing::t;
using testing::Wave;
using testing::wave;

using testing::kNever;

struct Stretched {
  std::vector<float> memory;
  std::vector<float> disk;
  std::uint64_t frames = 0;
};

// `seconds` of the file played at `speed` with its pitch kept, in memory and through the disk cache.
Stretched stretch(Wave file, std::int64_t seconds, std::int64_t speed_numerator, std::uint32_t speed_denominator) {
  // Timeline duration = source seconds / speed.
  const auto duration = t(seconds * speed_denominator, static_cast<std::uint32_t>(speed_numerator));
  // The speed is not passed as such; it follows from the two lengths. Two source seconds at 2/1
  // get t(2, 2), one second of timeline, and at 1/2 they get t(4, 1), four seconds.
  const auto plan = audio_plan({{"m", wave(file)}}, {audio_layer("m", t(0), duration, t(0), t(seconds), "preserve")});
  Stretched out;
  auto prepared = prepare_audio(plan, testing::native_registry(), std::nullopt, nullptr);
  // GoogleTest's ASSERT macros need a void function, so here each check is an EXPECT followed by
  // an early return.
  EXPECT_TRUE(prepared) << prepared.error().message;
  if (!prepared) return out;
  const auto* rendered = std::get_if<RenderedAudio>(&prepared->layers.at(0).source);
  EXPECT_NE(rendered, nullptr);
  if (rendered == nullptr) return out;
  out.memory = *rendered->samples;

  const SamplingTime start{0, 1};
  const SamplingTime end{seconds, 1};
  const SamplingTime length = *sampling_time_new(duration.numerator, duration.denominator);
  auto cache = open_pitch_disk_cache(testing::source_of(wave(file)), start, end, length);
  EXPECT_TRUE(cache) << cache.error().message;
  if (!cache) return out;
  out.frames = pitch_cache_output_frames(**cache);
  out.disk.reserve(out.frames * 2);
  for (std::uint64_t a = 0; a < out.frames; a += kPitchBlockStep) {
    const auto block = read_pitch_block(**cache, static_cast<std::int64_t>(a), kNever);
    EXPECT_TRUE(block) << block.error().message;
    if (!block) return out;
    // The last step may reach past the end of the stream, so the copy is cut to the frames that
    // remain, two samples each.
    const auto n = std::min<std::uint64_t>(kPitchBlockStep, out.frames - a);
    out.disk.insert(out.disk.end(), block->samples->begin(),
                    block->samples->begin() + static_cast<std::ptrdiff_t>(2 * n));
  }
  return out;
}

TEST(TimeStretch, KeepsThePitchAtTwiceAndHalfTheSpeedInMemoryAndOnDisk) {
  struct Case {
    std::int64_t numerator;
    std::uint32_t denominator;
    std::uint64_t frames;  // ceil(2 s / speed × 48,000)
  };
  for (const Case c : {Case{2, 1, 48'000}, Case{1, 2, 192'000}}) {
    const Stretched s = stretch(Wave::sine_1k_2s, 2, c.numerator, c.denominator);
    const std::string name = std::to_string(c.numerator) + "/" + std::to_string(c.denominator);
    ASSERT_EQ(s.memory.size(), 2 * c.frames) << name;
    ASSERT_EQ(s.frames, c.frames) << name;
    EXPECT_EQ(s.memory, s.disk) << name << ": one engine, one sound";
    // The tolerance is about 5.9 Hz, the line spacing of an 8,192-point spectrum at 48 kHz. Plain
    // resampling would move the tone to 2,000 or 500 Hz.
    EXPECT_NEAR(testing::peak_frequency(s.memory, c.frames / 2 - 4'096), 1'000.0, 48'000.0 / 8'192) << name;
  }
}

TEST(TimeStretch, TheFirstSourceFrameSoundsAtTheStreamsStart) {
  for (const auto& [numerator, denominator] : {std::pair{2, 1U}, std::pair{1, 2U}}) {
    const Stretched s = stretch(Wave::click_1s, 1, numerator, denominator);
    ASSERT_FALSE(s.memory.empty());
    for (const auto* stream : {&s.memory, &s.disk}) {
      std::size_t loudest = 0;
      // The strict comparison keeps the earliest of equal peaks; the left channel stands for both.
      for (std::size_t k = 0; k < stream->size() / 2; ++k)
        if (std::abs((*stream)[2 * k]) > std::abs((*stream)[2 * loudest])) loudest = k;
      // 256 frames are about 5.3 ms at 48 kHz.
      EXPECT_LE(loudest, 256U) << numerator << "/" << denominator;
      // A silent stream would leave loudest at 0 and pass the position check, so the peak must
      // also have some height.
      EXPECT_GT(std::abs((*stream)[2 * loudest]), 0.05F);
    }
  }
}

}  // namespace
}  // namespace velmor::runtime::time_stretch_test
