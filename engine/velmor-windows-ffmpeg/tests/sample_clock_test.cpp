// The 48 kHz clock conversions, delivery onto the clock, and the sinks, without decoding.

#include <velmor_windows_ffmpeg/sample_clock.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <velmor_windows_ffmpeg/pcm_sink.hpp>

namespace velmor::ffmpeg {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(SampleClock, ConversionsRoundAsTheirBoundsNeed) {
  struct Case {
    std::int64_t in;
    std::uint64_t frames;
  };
  // The unsigned conversion multiplies by 48,000, divides by 10,000,000 and rounds up: 208 ticks
  // are 0.998 frames and give 1, 209 are 1.003 and give 2. Negative time gives 0. The result for
  // kMax is the largest 64-bit unsigned value divided by 10,000,000 and rounded up, because the
  // product saturates before the division.
  for (const Case c : {Case{208, 1}, {209, 2}, {-5, 0}, {0, 0}, {10'000'000, 48'000}, {kMax, 1'844'674'407'371}}) {
    EXPECT_EQ(ticks_to_48k_frames(c.in), c.frames) << c.in;
  }
  struct Signed {
    std::int64_t in;
    std::int64_t out;
  };
  // Frames to ticks truncates toward zero, so 1 frame is 208.33 ticks and gives 208, while 3
  // frames are exactly 625. At both ends the result saturates: -kMax gives the minimum, one below
  // -kMax.
  for (const Signed c : {Signed{1, 208},
                         {3, 625},
                         {-1, -208},
                         {48'000, 10'000'000},
                         {kMax, kMax},
                         {-kMax, std::numeric_limits<std::int64_t>::min()}}) {
    EXPECT_EQ(frames_48k_to_ticks(c.in), c.out) << c.in;
  }
  // The signed conversion rounds to the nearest frame, unlike the round-up above: 104 ticks are
  // 0.4992 frames and give 0, 105 are 0.504 and give 1, and the negative side mirrors this.
  for (const Signed c : {Signed{104, 0}, {105, 1}, {-104, 0}, {-105, -1}, {10'000'000, 48'000}}) {
    EXPECT_EQ(signed_ticks_to_48k_frames(c.in), c.out) << c.in;
  }
  // A sample rate of 0 counts as 1. At 44,100 Hz one sample is 226 whole ticks, and the remainder
  // is 10,000,000 - 226 * 44,100 = 33,400. A negative count and a product too large for 64 bits
  // both give kMax.
  EXPECT_EQ(samples_to_ticks(1024, 0), (TicksWithRemainder{10'240'000'000, 0}));
  EXPECT_EQ(samples_to_ticks(1, 44'100), (TicksWithRemainder{226, 33'400}));
  EXPECT_EQ(samples_to_ticks(-1, 1).ticks, kMax);
  EXPECT_EQ(samples_to_ticks(kMax / 1000, 1).ticks, kMax);
  EXPECT_EQ(pts_to_ticks(3, 1, 90'000), 333);
  EXPECT_EQ(pts_to_ticks(-3, 1, 90'000), -333);
  EXPECT_EQ(pts_to_ticks(kMax, 1, 1), kMax);
}

TEST(SampleClock, StreamTimeTruncatesBeforeTheOriginIsTakenOff) {
  struct Case {
    const char* name;
    checked::i128 ts;
    std::int32_t num;
    std::int32_t den;
    std::int64_t origin_us;
    checked::i128 ticks;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int32_t kMaxDen = std::numeric_limits<std::int32_t>::max();
  const checked::i128 two_maxima = checked::i128{kMax} * 2;
  // Expected values come from truncating ts * num / den to whole ticks and then subtracting
  // origin_us * 10. With an origin of 12, 1/90,000 s is 111 ticks, less 120, which is -9. In the
  // finest time base kMax divided by kMaxDen is 4,294,967,298 with remainder 1, and that remainder
  // adds less than one tick.
  const Case cases[] = {
      {"exact", 90'000, 1, 90'000, 0, 10'000'000},
      {"exact and negative", -90'000, 1, 90'000, 0, -10'000'000},
      {"inexact truncates", 3, 1, 90'000, 0, 333},
      {"inexact and negative truncates toward zero", -3, 1, 90'000, 0, -333},
      {"half a tick before zero is zero", -1, 1, 20'000'000, 0, 0},
      {"a numerator above one", 7, 1001, 30'000, 0, 2'335'666},
      {"the origin is whole ticks taken off after truncation", 1, 1, 90'000, 12, -9},
      {"a negative timestamp after a negative origin", -1, 1, 90'000, -12, 9},
      {"a third of a microsecond before the origin", -1'920, 1, 90'000, -21'333, -3},
      {"the largest timestamp", kMax, 1, 1, 0, checked::i128{kMax} * 10'000'000},
      {"the smallest timestamp and origin", kMin, 1, 1, kMin, checked::i128{kMin} * 9'999'990},
      {"the sum of two 64-bit timestamps", two_maxima, 1, 1'000'000'000, 0, 184'467'440'737'095'516},
      {"the widest time base", two_maxima, kMaxDen, 1, 0, two_maxima * kMaxDen * 10'000'000},
      {"the finest time base", kMax, 1, kMaxDen, 0, 42'949'672'980'000'000},
  };
  for (const Case& c : cases) {
    const checked::i128 got = ticks_from_stream_time(c.ts, c.num, c.den, c.origin_us);
    EXPECT_TRUE(got == c.ticks) << c.name << ": " << checked::to_string(got);
  }
}

// Delivery into a recording sink, one frame at a time.
class Recording final : public PcmSink {
 public:
  SinkAnswer offer(std::span<const float> samples) override {
    // A span's size is logged in frames, two floats to a frame, before the refusal check, so a
    // refused span is in spans but its samples are not in out. refuse_from is the number of spans
    // taken before refusals start, and a negative value means no refusals.
    spans.push_back(samples.size() / 2);
    if (refuse_from >= 0 && static_cast<long>(spans.size()) > refuse_from) return SinkAnswer::stop;
    out.insert(out.end(), samples.begin(), samples.end());
    return SinkAnswer::take;
  }
  std::vector<float> out;
  std::vector<std::size_t> spans;
  long refuse_from = -1;
};

std::vector<float> ramp(std::size_t frames, float first) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(first + static_cast<float>(i));
    v.push_back(-(first + static_cast<float>(i)));
  }
  return v;
}

TEST(DeliverAudioFrame, LateFirstFrameIsPrecededBySilenceInsideAnInterval) {
  // [0, 1 s) and a first frame at 0.5 s: 24,000 frames of silence in pieces of 2,048, then samples.
  Recording sink;
  DeliveryState state;
  const auto frame = ramp(100, 1);
  EXPECT_EQ(deliver_audio_frame(frame, 24'000, TickInterval{0, 10'000'000}, state, &sink), Delivery::go_on);
  EXPECT_EQ(state.delivered, 24'100u);
  EXPECT_EQ(state.first_time, 5'000'000);
  EXPECT_EQ(sink.spans.front(), 2048u);
  EXPECT_EQ(sink.spans.back(), 100u);
  EXPECT_EQ(sink.out[2 * 24'000], 1.0f);
  EXPECT_EQ(sink.out[2 * 23'999], 0.0f);

  // Without an interval the output starts with the first sample.
  Recording plain;
  DeliveryState free_state;
  EXPECT_EQ(deliver_audio_frame(frame, 24'000, std::nullopt, free_state, &plain), Delivery::go_on);
  EXPECT_EQ(free_state.delivered, 100u);
  EXPECT_EQ(free_state.first_time, 5'000'000);
  EXPECT_EQ(plain.out.front(), 1.0f);
}

TEST(DeliverAudioFrame, OverlapIsDroppedAndTheWindowCuts) {
  Recording sink;
  DeliveryState state;
  // Frame 10 is tick 2,083, which rounds up to frame 10 again. Frame 200 is tick 41,666, and one
  // tick more is 200.002 frames, which rounds up to 201, so frame 200 is still inside.
  const TickInterval interval{frames_48k_to_ticks(10), frames_48k_to_ticks(200) + 1};  // frames [10, 201)
  const auto first = ramp(100, 0);    // positions 0..99: the first 10 fall before the window
  const auto second = ramp(100, 90);  // positions 90..189 overlap the first by 10
  EXPECT_EQ(deliver_audio_frame(first, 0, interval, state, &sink), Delivery::go_on);
  EXPECT_EQ(deliver_audio_frame(second, 90, interval, state, &sink), Delivery::go_on);
  EXPECT_EQ(state.delivered, 180u);
  for (std::size_t i = 0; i < 180; ++i) ASSERT_EQ(sink.out[2 * i], static_cast<float>(10 + i)) << i;

  // Ends before the start: nothing; starts at the end: stop.
  const auto before = ramp(5, 0);
  EXPECT_EQ(deliver_audio_frame(before, 0, interval, state, &sink), Delivery::go_on);
  // A stop at the window's end is not a cancellation and leaves the state usable: the tail below
  // still goes in, positions 190 to 200, and takes the count from 180 to 191.
  EXPECT_EQ(deliver_audio_frame(before, 201, interval, state, &sink), Delivery::stop);
  EXPECT_FALSE(state.cancelled);
  const auto tail = ramp(50, 190);
  EXPECT_EQ(deliver_audio_frame(tail, 190, interval, state, &sink), Delivery::go_on);
  EXPECT_EQ(state.delivered, 191u);
}

TEST(DeliverAudioFrame, RefusalStopsWithTheRefusedSpanCounted) {
  Recording sink;
  sink.refuse_from = 0;
  DeliveryState state;
  const auto frame = ramp(10, 1);
  EXPECT_EQ(deliver_audio_frame(frame, 5000, TickInterval{0, 10'000'000}, state, &sink), Delivery::stop);
  EXPECT_TRUE(state.cancelled);
  EXPECT_EQ(state.delivered, 2048u);
  EXPECT_TRUE(sink.out.empty());
}

TEST(DeliverAudioFrame, CountingOnlyCountsAHugeGapAtOnce) {
  DeliveryState state;
  const auto frame = ramp(10, 1);
  // A timestamp near 2^62 ticks: counted, not looped over.
  const std::int64_t far = signed_ticks_to_48k_frames(std::int64_t{1} << 62);
  // A null sink only counts. The first frame covers 0 to 9 and the second starts at far, so the
  // gap between is far - 10 and the total is 10 + (far - 10) + 10.
  EXPECT_EQ(deliver_audio_frame(frame, 0, std::nullopt, state, nullptr), Delivery::go_on);
  EXPECT_EQ(deliver_audio_frame(frame, far, std::nullopt, state, nullptr), Delivery::go_on);
  EXPECT_EQ(state.delivered, static_cast<std::uint64_t>(far) + 10);
}

TEST(WavSink, ConvertsClampsAndRefuses) {
  // Samples are clamped to [-1, 1] and scaled by 32,767, so the range is symmetric and -32,768
  // does not occur; 0.5 is 16,383.5 and rounds to 16,384. NaN becomes 0.
  for (const auto& [in, out] :
       {std::pair{1.5f, 32767}, {-1.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0}, {std::nanf(""), 0}}) {
    EXPECT_EQ(wav_sample(in, 1.0f), out) << in;
  }
  EXPECT_EQ(wav_sample(1.0f, 0.5f), 16384);

  std::atomic<bool> cancel = false;
  std::vector<std::byte> file;
  bool fail = false;
  WavSink sink(cancel, 1.0f, [&](std::span<const std::byte> bytes) {
    if (fail) return std::make_error_code(std::errc::no_space_on_device);
    file.insert(file.end(), bytes.begin(), bytes.end());
    return std::error_code();
  });
  const float samples[] = {0.5f, -1.0f};
  EXPECT_EQ(sink.offer(samples), SinkAnswer::take);
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(std::to_integer<int>(file[0]) | std::to_integer<int>(file[1]) << 8, 16384);
  EXPECT_EQ(std::to_integer<int>(file[2]) | std::to_integer<int>(file[3]) << 8, 0x8001);
  EXPECT_EQ(sink.frames_written(), 1u);

  fail = true;
  EXPECT_EQ(sink.offer(samples), SinkAnswer::stop);
  EXPECT_EQ(sink.write_error(), std::make_error_code(std::errc::no_space_on_device));
  fail = false;
  cancel = true;
  EXPECT_EQ(sink.offer(samples), SinkAnswer::stop);
  EXPECT_EQ(sink.frames_written(), 1u);
  EXPECT_FALSE(sink.size_limit_reached());
}

TEST(WavSink, RefusesASpanPastTheHeaderLimitBeforeWriting) {
  std::atomic<bool> cancel = false;
  std::uint64_t written = 0;
  WavSink sink(
      cancel, 1.0f,
      [&](std::span<const std::byte> bytes) {
        written += bytes.size();
        return std::error_code();
      },
      3);
  // Two frames per span against a limit of three: the second span would make four and is refused
  // whole, with written still at 8 bytes. The single frame after it fits, so the refusal does not
  // last.
  const float two[] = {0, 0, 0, 0};
  EXPECT_EQ(sink.offer(two), SinkAnswer::take);
  EXPECT_EQ(sink.offer(two), SinkAnswer::stop);
  EXPECT_TRUE(sink.size_limit_reached());
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(sink.offer(std::span(two, 2)), SinkAnswer::take);
  EXPECT_EQ(sink.frames_written(), 3u);
}

}  // namespace
}  // namespace velmor::ffmpeg
