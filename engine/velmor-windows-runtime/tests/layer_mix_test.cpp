/*
 * Exercises the mixing of prepared audio layers into interleaved stereo blocks at 48,000 frames a
 * second, from the stepping of source positions up to whole clamped blocks. Tests either prepare a
 * plan over fixture waves or build a layer straight over samples in memory, which gives inputs
 * whose sums can be worked out by hand. A single layer is added into a caller's buffer of doubles;
 * the block function does that for the layers of a plan and returns floats. Layers that read files
 * share the window cache of their prepared audio, while in-memory ones get a cache local to the
 * test.
 */
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/media_fixtures.hpp"
#include "support/pcm_fixtures.hpp"
#include "support/test_stretch_engine.hpp"
#include <velmor_runtime/prepared_audio.hpp>

namespace velmor::runtime::layer_mix_test {
namespace {

using playback_contract::AudioLayer;
using playback_contract::ErrorCode;
using playback_contract::SharedJson;
using playback_contract::Time;
using testing::audio_layer;
using testing::audio_plan;
using testing::t;
using testing::Wave;
using testing::wave;
using Json = nlohmann::json;

using testing::kNever;

// The file is registered under the id "m", so the layers passed in must name that medium. A failed
// preparation throws, because a helper that returns a value cannot use the ASSERT macros.
PreparedAudio prepared(std::vector<AudioLayer> layers, Wave file = Wave::ramp_f32_12s) {
  auto result = prepare_audio(audio_plan({{"m", wave(file)}}, std::move(layers)), testing::native_registry(),
                              std::nullopt, nullptr);
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}

// A pitch-preserving layer over a block in memory, on the timeline from `start`.
PreparedAudioLayer rendered_layer(std::vector<float> samples, Time start, Time duration, double volume = 1.0) {
  PreparedAudioLayer layer;
  layer.layer = audio_layer("m", start, duration, t(0), t(2), "preserve");
  layer.layer.volume = volume;
  // Samples are interleaved left and right, so a vector of 40 floats makes a block of 20 frames.
  layer.source = PcmBlock{std::make_shared<const std::vector<float>>(std::move(samples)), 0};
  layer.pitch_preserving = true;
  return layer;
}

// Mixing adds to what the buffer holds, so it starts at zero and the returned values are this
// layer's contribution alone. A failure is reported without ending the test, and the buffer is
// returned as far as it was filled.
std::vector<double> mix(const PreparedAudioLayer& layer, std::int64_t first, std::size_t frames,
                        PcmWindowCache& windows) {
  std::vector<double> buffer(2 * frames, 0.0);
  const auto mixed = mix_prepared_layer(layer, first, buffer, windows, kNever);
  EXPECT_TRUE(mixed) << mixed.error().message;
  return buffer;
}

TEST(SamplePositionWalk, StepsToTheSamePositionsAsTheExactSplit) {
  std::mt19937_64 random(7);
  auto pick = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  for (int trial = 0; trial < 400; ++trial) {
    const bool huge = trial % 10 == 0;  // denominators past 2^62 take the exact path
    // The shift is done in 128 bits because 2^63 does not fit a signed 64-bit integer.
    const i128 denominator = huge ? (i128{1} << 63) + pick(1, 1'000) : pick(1, 1'000'000'007);
    // Start and step take both signs, so walks run forwards and backwards and also through
    // negative positions.
    const SamplePositionLine line{static_cast<i128>(pick(-1'000'000'000, 1'000'000'000)) * pick(1, 1'000),
                                  static_cast<i128>(pick(-3'000'000, 3'000'000)) * pick(1, 1'000), denominator};
    // Starting at an arbitrary output frame checks that the walk's initial state is right, not
    // just its steps from zero.
    const std::uint64_t from = static_cast<std::uint64_t>(pick(0, 1'000'000));
    SamplePositionWalk walk(line, from);
    for (std::uint64_t d = from; d < from + 300; ++d) {
      const auto exact = split_sample_position(line, d);
      const auto stepped = walk.next();
      // Stops at the first mismatch, since each later step builds on the state the walk has
      // reached.
      ASSERT_TRUE(exact && stepped) << trial;
      ASSERT_EQ(stepped->frame, exact->frame) << trial << " " << d;
      ASSERT_EQ(stepped->fraction, exact->fraction) << trial << " " << d;
    }
  }
  // Leaving the 64-bit frame range fails where the exact split fails.
  const SamplePositionLine edge{static_cast<i128>(std::numeric_limits<std::int64_t>::max() - 2) * 3, 3, 3};
  // The positions are max − 2, max − 1, max and max + 1 for d = 0 to 3, so the last one no longer
  // fits a 64-bit frame number.
  SamplePositionWalk walk(edge, 0);
  for (std::uint64_t d = 0; d < 4; ++d) {
    const auto exact = split_sample_position(edge, d);
    const auto stepped = walk.next();
    ASSERT_EQ(stepped.has_value(), exact.has_value()) << d;
    if (!exact) {
      EXPECT_EQ(stepped.error().message, "Sampling time overflow");
    }
  }
}

TEST(MixAudioBlock, EntryChecks) {
  // With no layers, a request that passes the entry checks must come back as pure silence, so each
  // row tests the checks alone.
  PreparedAudio none;
  struct Case {
    std::int64_t start;
    std::uint64_t n;
    bool cancelled;
    const char* message;  // none: n frames of silence
    ErrorCode code;
  };
  // Rows pair each limit with its neighbour: 48,000 frames pass and 48,001 fail, and an end of max
  // − 10 + 10 = max passes while max − 9 + 11 = max + 2 overflows. The cancelled row is also too
  // long, which shows that cancellation is reported first. The code in a row without a message is
  // not read.
  const Case cases[] = {
      {0, 0, false, nullptr, ErrorCode::failed},
      {0, 48'000, false, nullptr, ErrorCode::failed},
      {0, 48'001, false, "PCM request exceeds one-second block", ErrorCode::invalidArgument},
      {0, 48'001, true, "Audio preparation cancelled", ErrorCode::cancelled},
      {-1, 10, false, "number too large to fit in target type", ErrorCode::failed},
      {std::numeric_limits<std::int64_t>::max() - 9, 11, false, "PCM frame overflow", ErrorCode::invalidArgument},
      {std::numeric_limits<std::int64_t>::max() - 10, 10, false, nullptr, ErrorCode::failed},
  };
  for (const Case& c : cases) {
    const std::atomic<bool> cancel{c.cancelled};
    const auto block = mix_audio_block(none, c.start, c.n, cancel);
    if (c.message == nullptr) {
      ASSERT_TRUE(block) << c.start << " " << c.n << ": " << block.error().message;
      EXPECT_EQ(*block, std::vector<float>(2 * c.n, 0.0F));
    } else {
      ASSERT_FALSE(block) << c.start << " " << c.n;
      EXPECT_EQ(block.error().message, c.message);
      EXPECT_EQ(block.error().code, c.code);
    }
  }
}

TEST(LayerMix, ExactPositionsStepTheSourceAtTheLayersRate) {
  const auto& ref = testing::reference_pcm(wave(Wave::ramp_f32_12s));
  // Truncation stands in for floor here, so the position must not be negative, and the frame after
  // it must exist in the reference.
  auto lerp = [&](double position, int c) {
    const auto i = static_cast<std::size_t>(position);
    const double frac = position - static_cast<double>(i);
    return ref[2 * i + c] + frac * (ref[2 * i + 2 + c] - ref[2 * i + c]);
  };
  struct Case {
    const char* name;
    Time timeline_duration;
    Time sample_start;
    Time source_end;
    double first_position;  // of output frame 0
    double step;
  };
  // The step is (source_end − sample_start) / timeline_duration: (3 − 1) / 4 = 0.5, and (1 − 2) /
  // 1 = −1 for the backwards row, which starts at frame 95,999 instead of 96,000. The last row
  // goes 191,999, 191,999.5, 192,000, so its second frame blends samples from both sides of the
  // window's edge.
  const Case cases[] = {
      {"rate 2", t(1), t(1), t(3), 48'000, 2},
      {"rate 0.5", t(4), t(1), t(3), 48'000, 0.5},
      {"backwards, one frame earlier", t(1), t(2), t(1), 96'000 - 1, -1},
      {"across a window's last frame", t(4), t(191'999, 48'000), t(191'999 + 96'000, 48'000), 191'999, 0.5},
  };
  for (const Case& c : cases) {
    auto layer = audio_layer("m", t(0), c.timeline_duration, t(0), t(12));
    // These two replace the 0 to 12 s range given above and so set both the starting position and
    // the rate.
    layer.sample_start = c.sample_start;
    layer.source_end = c.source_end;
    PreparedAudio audio = prepared({layer});
    const auto buffer = mix(audio.layers.at(0), 0, 6, *audio.windows);
    for (std::size_t d = 0; d < 6; ++d)
      for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR(buffer[2 * d + ch], lerp(c.first_position + c.step * static_cast<double>(d), ch), 1e-6)
            << c.name << " frame " << d;
  }
}

TEST(LayerMix, TheLayerSoundsOnlyOverItsOwnFrames) {
  // From 1/96,000 s for 10/48,000 s: frames ceil(0.5) = 1 to ceil(10.5) = 11, exclusive.
  const auto layer = rendered_layer(std::vector<float>(40, 1.0F), t(1, 96'000), t(10, 48'000));
  PcmWindowCache windows;
  const auto buffer = mix(layer, 0, 16, windows);
  for (std::size_t d = 0; d < 16; ++d) EXPECT_EQ(buffer[2 * d] != 0.0, d >= 1 && d < 11) << d;
  // Ahead of the window: nothing is read and nothing added.
  EXPECT_EQ(mix(layer, 100, 16, windows), std::vector<double>(32, 0.0));
}

TEST(LayerMix, AWholeBlocksLastFrameInterpolatesTowardSilence) {
  // Position d − 0.5: frame 3 at d = 4 blends 4.0 with nothing; d = 5 lies past the block.
  const auto layer = rendered_layer({1, 1, 2, 2, 3, 3, 4, 4}, t(1, 96'000), t(1));
  PcmWindowCache windows;
  const auto buffer = mix(layer, 0, 6, windows);
  // The layer starts at frame 0.5, so d = 0 is outside it. At d = 1 the position is 0.5 and the
  // value (1 + 2) / 2 = 1.5; at d = 4 it is 3.5, giving (4 + 0) / 2 = 2.
  const double expected[] = {0, 1.5, 2.5, 3.5, 2.0, 0};
  for (std::size_t d = 0; d < 6; ++d) EXPECT_EQ(buffer[2 * d], expected[d]) << d;
}

TEST(LayerMix, APitchBlocksLastFrameInterpolatesTowardTheNextBlock) {
  // Declared first so that it is destroyed last, after the stream and the layer that work with its
  // path.
  const ffmpeg::testing::TempDir dir;
  const PitchSourceReader reader = testing::frame_index_reader();
  auto stream = open_pitch_stream(reader, SamplingTime{0, 1}, SamplingTime{1, 1}, SamplingTime{1, 2},
                                  PitchStreamOptions{testing::test_stretch_factory(), dir.path()});
  ASSERT_TRUE(stream);
  // The empty block is only a placeholder, replaced by the stream on the next line.
  PreparedAudioLayer layer = rendered_layer({}, t(1, 96'000), t(1, 2));
  layer.source = *stream;
  PcmWindowCache windows;
  // Stream frame k is source frame 2k; output frame d sits at stream position d − 0.5.
  const auto buffer = mix(layer, 4'090, 10, windows);
  for (std::int64_t d = 0; d < 10; ++d) {
    const double position = static_cast<double>(4'090 + d) - 0.5;
    // Exact equality is possible because the samples are whole frame numbers and the positions
    // halves: frame 4,090 sits at 4,089.5 and must give 8,179.
    EXPECT_EQ(buffer[2 * d], 2 * position) << 4'090 + d;  // 4,097: (8,192 + 8,194) / 2 across blocks
  }
}

TEST(LayerMix, GainAndPanScaleTheSourceAndOnlyReachedFramesCanOverflow) {
  auto layer = audio_layer("m", t(0), t(1), t(0), t(1));
  layer.volume = 0.5;
  // Without keys the default pan holds for the whole layer. At −0.5 the left side keeps its level
  // and the right is scaled by 1 − 0.5, so with volume 0.5 the gains are 0.5 and 0.25.
  layer.automation =
      SharedJson(Json::array({Json{{"target", "audioPan"}, {"defaultValue", -0.5}, {"keys", Json::array()}}}));
  PreparedAudio audio = prepared({layer}, Wave::sine_440_4s);
  const auto& ref = testing::reference_pcm(wave(Wave::sine_440_4s));
  const std::atomic<bool> cancel{false};
  for (std::int64_t start = 0; start < 48'000; start += 1'024) {
    // 48,000 is not a multiple of 1,024: 46 full blocks cover 47,104 frames and the last one asks
    // for the remaining 896.
    const auto n = static_cast<std::uint64_t>(std::min<std::int64_t>(1'024, 48'000 - start));
    const auto block = mix_audio_block(audio, start, n, cancel);
    ASSERT_TRUE(block) << block.error().message;
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto at = static_cast<std::size_t>(2 * (start + static_cast<std::int64_t>(k)));
      ASSERT_NEAR((*block)[2 * k], ref[at] * 0.5, 1e-6) << start + k;
      ASSERT_NEAR((*block)[2 * k + 1], ref[at + 1] * 0.25, 1e-6) << start + k;
    }
  }

  // A gain past the float range fails only where a frame reaches the gain: not past the block.
  const auto loud = rendered_layer(std::vector<float>(20, 0.1F), t(0), t(1), 1e39);
  PcmWindowCache windows;
  std::vector<double> buffer(200, 0.0);
  EXPECT_TRUE(mix_prepared_layer(loud, 50, buffer, windows, kNever));
  const auto overflow = mix_prepared_layer(loud, 0, buffer, windows, kNever);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "Audio gain overflow");
}

TEST(MixAudioBlock, LayersAddInDoublesAndClampOnce) {
  PreparedAudio audio;
  audio.layers.push_back(rendered_layer(std::vector<float>(200, 1.0F), t(0), t(1)));
  audio.layers.push_back(rendered_layer(std::vector<float>(200, 1.0F), t(0), t(1)));
  audio.layers.push_back(rendered_layer(std::vector<float>(200, -0.5F), t(0), t(1)));
  const std::atomic<bool> cancel{false};
  const auto block = mix_audio_block(audio, 0, 100, cancel);
  ASSERT_TRUE(block);
  // Clamping after each layer would give 1, 1 and then 0.5, so a result of 1.0 tells the two
  // apart.
  EXPECT_EQ(*block, std::vector<float>(200, 1.0F));  // 1 + 1 − 0.5, clamped after the sum
  audio.layers.pop_back();
  EXPECT_EQ(*mix_audio_block(audio, 0, 100, cancel), std::vector<float>(200, 1.0F));
}

// Blocks visit only the layers they overlap; the sums must be those of every layer in plan order
// (the values are chosen so that another order rounds differently).
TEST(MixAudioBlock, VisitingOnlyOverlappingLayersKeepsThePlanOrdersSums) {
  std::mt19937 random(11);
  PreparedAudio audio;
  for (int i = 0; i < 60; ++i) {
    // Every third value is about 1e8 times larger and signs alternate, so small terms lose low
    // bits depending on when they are added.
    const double value = (i % 3 == 0 ? 1e8 : 1.0) * (0.1 + 0.01 * i) * (i % 2 == 0 ? 1 : -1);
    // One unit of 1/4,800 s is 10 frames: layers start at frame 47,990 at the latest and last 10
    // to 24,000 frames, well inside their 48,000 frames of samples.
    const Time start{static_cast<std::int64_t>(random() % 4'800), 4'800};
    const Time duration{static_cast<std::int64_t>(random() % 2'400) + 1, 4'800};
    audio.layers.push_back(rendered_layer(std::vector<float>(2 * 48'000, static_cast<float>(value)), start, duration));
  }
  // The last block begins after every layer's start, so it can contain just the ones that are
  // still sounding.
  for (const std::int64_t first : {0, 1, 4'095, 20'000, 47'000, 60'000}) {
    SCOPED_TRACE(first);
    std::vector<double> indexed(2 * 1'024, 0.0);
    ASSERT_TRUE(detail::mix_block_layers(audio, first, indexed, CancelTest(kNever)));
    std::vector<double> plain(2 * 1'024, 0.0);
    for (const auto& layer : audio.layers) ASSERT_TRUE(mix_prepared_layer(layer, first, plain, *audio.windows, kNever));
    // Compared bit for bit rather than within a tolerance, since a different order of addition
    // would show only in the last digits.
    EXPECT_EQ(indexed, plain);
  }
}

TEST(LayerMix, CancellationIsTestedEvery4096Frames) {
  const auto layer = rendered_layer(std::vector<float>(2 * 10'000, 0.5F), t(0), t(1));
  PcmWindowCache windows;
  auto polls = std::make_shared<int>(0);
  // The counter lives behind a shared pointer, so the test sees the polls made through whichever
  // copy of the callback the mixer uses. The first poll lets the mix start and the second cancels
  // it.
  const CancelCallback second{[polls] { return ++*polls >= 2; }};
  std::vector<double> buffer(2 * 10'000, 0.0);
  const auto mixed = mix_prepared_layer(layer, 0, buffer, windows, second);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "Audio preparation cancelled");
  EXPECT_EQ(*polls, 2);
  // The first 4,096 frames, 0 to 4,095, stay in the buffer after the cancellation; frame 4,096 was
  // not reached.
  EXPECT_EQ(buffer[2 * 4'095], 0.5);
  EXPECT_EQ(buffer[2 * 4'096], 0.0);
}

TEST(LayerMix, ShiftFollowsTheSpeedAndPreserveKeepsThePitch) {
  // Four seconds of source in two seconds of timeline is rate 2, so following the speed turns 440
  // Hz into 880 Hz.
  for (const auto& [policy, hertz] : {std::pair{"shift", 880.0}, std::pair{"preserve", 440.0}}) {
    PreparedAudio audio = prepared({audio_layer("m", t(0), t(2), t(0), t(4), policy)}, Wave::sine_440_4s);
    std::vector<float> out;
    const std::atomic<bool> cancel{false};
    for (std::int64_t start = 0; start < 24'576; start += 1'024) {
      const auto block = mix_audio_block(audio, start, 1'024, cancel);
      ASSERT_TRUE(block) << block.error().message;
      out.insert(out.end(), block->begin(), block->end());
    }
    // The tolerance is 48,000 / 8,192, about 5.9 Hz, far below the 440 Hz that separate the two
    // policies.
    EXPECT_NEAR(testing::peak_frequency(out, 12'000), hertz, 48'000.0 / 8'192) << policy;
  }
}

}  // namespace
}  // namespace velmor::runtime::layer_mix_test
