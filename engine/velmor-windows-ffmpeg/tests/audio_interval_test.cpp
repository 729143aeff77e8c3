// Interval decoding and untimed measurement on media made by ffmpeg, against ffmpeg's own decode.

#include <velmor_windows_ffmpeg/audio_interval.hpp>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"

namespace velmor::ffmpeg {
namespace {

using testing::Media;
using testing::media;

// Interval bounds are in ticks of 100 ns, so one 48 kHz frame lasts about 208.3 ticks.
constexpr std::int64_t kSecond = 10'000'000;

// What one decode gave: its summary or error, and the interleaved stereo samples, two floats to a
// frame.
struct Decoded {
  AudioResult<DecodedAudioInterval> result;
  std::vector<float> samples;
};

// Opens a new decoder for each call, so no position or state carries over from one interval to the
// next.
Decoded decode(const std::filesystem::path& file, std::int64_t start, std::int64_t end) {
  auto decoder = open_audio_decoder(file, false, 0);
  if (!decoder) return {std::unexpected(decoder.error()), {}};
  // The error is a placeholder until the decode assigns the real result. The object has to exist
  // first because the sink is built on its sample list.
  Decoded out{std::unexpected(std::string()), {}};
  FloatListSink sink(out.samples);
  out.result = decode_audio_interval(*decoder, start, end, sink);
  return out;
}

// ffmpeg's own decode of the first stream as engine PCM.
std::vector<float> ffmpeg_pcm(const std::filesystem::path& file) {
  const std::string bytes = testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map",
                                                  "0:a:0", "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
  // A trailing part of a float would be dropped by the division. The bytes are then copied rather
  // than cast, which avoids reading floats through a char buffer.
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// Mean square over both channels. Samples missing past the end add nothing but still count in the
// divisor, so a short output lowers the result. The tests' bound of 1e-3 is an RMS level of about
// 0.03, well above silence.
double energy(const std::vector<float>& samples, std::size_t first_frame, std::size_t frames) {
  double sum = 0;
  for (std::size_t i = 2 * first_frame; i < 2 * (first_frame + frames) && i < samples.size(); ++i) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  return sum / static_cast<double>(2 * frames);
}

TEST(OpenAudioDecoder, RefusesWithExactTexts) {
  struct Case {
    const char* name;
    std::filesystem::path file;
    bool by_index;
    std::int64_t index;
    std::string text;
  };
  // The last case expects the text of a missing file, not of a failed connection: a name that
  // looks like a URL has to be taken as a file path.
  const std::vector<Case> cases = {
      {"missing file", "/nonexistent/a.wav", false, 0, "open audio container: No such file or directory"},
      {"video only", media(Media::h264_small), false, 0, "audio stream not found"},
      {"video stream's index", media(Media::two_video_mkv), true, 0, "audio stream not found"},
      {"negative index", media(Media::two_video_mkv), true, -1, "audio stream not found"},
      {"protocol in the name", "tcp://127.0.0.1:9/a.wav", false, 0, "open audio container: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto decoder = open_audio_decoder(c.file, c.by_index, c.index);
    ASSERT_FALSE(decoder) << c.name;
    EXPECT_EQ(decoder.error(), c.text) << c.name;
  }
  // The same file whose stream 0 was refused above as video opens at index 1, and the decoder
  // reports the container's index.
  auto second = open_audio_decoder(media(Media::two_video_mkv), true, 1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->stream_index, 1);
}

TEST(DecodeAudioInterval, FirstSecondEqualsFfmpegForLosslessSources) {
  for (const Media m : {Media::pcm48_stereo, Media::flac48_stereo}) {
    const auto expected = ffmpeg_pcm(media(m));
    // Both sources are already 48 kHz stereo and lossless, so no resampling or codec difference
    // can excuse a mismatch.
    const Decoded d = decode(media(m), 0, kSecond);
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_EQ(d.result->frame_count, 48'000u);
    // 48'000 frames of two channels. This is an ASSERT because the loop below indexes by this
    // size.
    ASSERT_EQ(d.samples.size(), 96'000u);
    for (std::size_t i = 0; i < d.samples.size(); ++i) {
      ASSERT_FLOAT_EQ(d.samples[i], expected[i]) << media(m).filename() << " sample " << i;
    }
  }
}

TEST(DecodeAudioInterval, EveryCodecAndLayoutGivesExactlyTheIntervalsFrames) {
  // [0.5 s, 1.5 s) plus a stretch that ends after the stream (padded), on every codec and layout.
  for (const Media m :
       {Media::pcm48_stereo, Media::pcm44_mono, Media::flac48_stereo, Media::aac44_stereo, Media::ac3_51_mp4,
        Media::ac3_raw, Media::aac_adts, Media::vorbis44_mono, Media::opus_stereo, Media::audio_ts}) {
    // The three extra ticks matter. Bounds round up to the next frame, so 4 s + 3 ticks is
    // 192'000.01, which becomes frame 192'001, and the interval has 144'001 frames.
    for (const auto& [start, end] : {std::pair{kSecond / 2, 3 * kSecond / 2}, {kSecond, 4 * kSecond + 3}}) {
      const Decoded d = decode(media(m), start, end);
      ASSERT_TRUE(d.result) << media(m).filename() << ": " << d.result.error();
      const std::uint64_t frames = ticks_to_48k_frames(end) - ticks_to_48k_frames(start);
      EXPECT_EQ(d.result->frame_count, frames) << media(m).filename();
      EXPECT_EQ(d.samples.size(), 2 * frames) << media(m).filename();
      // The first half second of both intervals has to be sound; a decode that returned the right
      // count as padding alone would fail here.
      EXPECT_GT(energy(d.samples, 0, 24'000), 1e-3) << media(m).filename();
      EXPECT_EQ(d.result->sample_rate, 48'000u);
      EXPECT_EQ(d.result->channels, 2u);
    }
  }
}

TEST(DecodeAudioInterval, ShortAndInvalidIntervals) {
  // Ticks 208 and 417 are frames 0.998 and 2.002. Rounded up they are 1 and 3, so the interval
  // holds frames 1 and 2.
  const Decoded two = decode(media(Media::pcm48_stereo), 208, 417);
  ASSERT_TRUE(two.result) << two.result.error();
  EXPECT_EQ(two.result->frame_count, 2u);
  const auto expected = ffmpeg_pcm(media(Media::pcm48_stereo));
  EXPECT_EQ(two.samples, std::vector<float>(expected.begin() + 2, expected.begin() + 6));  // frames 1 and 2

  // Both bounds round up to frame 1, which leaves no frame between them. A valid interval this
  // short succeeds with nothing written instead of failing.
  const Decoded none = decode(media(Media::pcm48_stereo), 1, 2);
  ASSERT_TRUE(none.result) << none.result.error();
  EXPECT_EQ(none.result->frame_count, 0u);
  EXPECT_TRUE(none.samples.empty());

  // A negative start, an empty interval and a reversed one. Emptiness is judged in ticks here,
  // unlike the interval of one tick above, which is valid.
  for (const auto& [start, end] : {std::pair{std::int64_t{-1}, kSecond}, {kSecond, kSecond}, {kSecond, 0}}) {
    auto decoder = open_audio_decoder(media(Media::pcm48_stereo), false, 0);
    ASSERT_TRUE(decoder);
    std::vector<float> out;
    FloatListSink sink(out);
    auto result = decode_audio_interval(*decoder, start, end, sink);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid audio decode interval");
    // The refusal comes before the decoder is touched, so it can still be used as a fresh one.
    EXPECT_FALSE(decoder->used);
  }
}

TEST(DecodeAudioInterval, AfterTheEndFailsAfterTheRetryPass) {
  auto decoder = open_audio_decoder(media(Media::pcm48_stereo), false, 0);
  ASSERT_TRUE(decoder);
  std::vector<float> out;
  FloatListSink sink(out);
  // The file holds 3 s of sound, so both passes find nothing at 30 s. An interval that merely runs
  // past the end is padded instead.
  auto result = decode_audio_interval(*decoder, 30 * kSecond, 31 * kSecond, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no decodable audio samples in the requested interval");
  EXPECT_TRUE(decoder->reopen_to_seek);  // the retry pass reopened it
  // No padding reaches the sink when the interval has no real samples at all.
  EXPECT_TRUE(out.empty());
}

TEST(DecodeAudioInterval, HoleIsSilenceOnTheClock) {
  const Decoded d = decode(media(Media::pcm_hole_mkv), 4 * kSecond, 7 * kSecond);
  ASSERT_TRUE(d.result) << d.result.error();
  ASSERT_EQ(d.result->frame_count, 144'000u);
  // The interval starts at 4 s, so frames 48'000 to 95'999 are the second from 5 s to 6 s, where
  // the file has no packets' worth of sound. They have to be exact zeros.
  for (std::size_t i = 2 * 48'000; i < 2 * 96'000; ++i) ASSERT_EQ(d.samples[i], 0.0f) << "frame " << i / 2;
  // The last 1000 frames before the hole and, below, the first 1000 after it: sound on both edges
  // shows that the hole was neither shifted nor closed up.
  EXPECT_GT(energy(d.samples, 47'000, 1000), 1e-3);
  EXPECT_GT(energy(d.samples, 96'000, 1000), 1e-3);
}

TEST(DecodeAudioInterval, PositionsByDistanceAndUse) {
  auto fresh = open_audio_decoder(media(Media::pcm48_stereo), false, 0);
  ASSERT_TRUE(fresh);
  // 1.5 s is near enough to decode forward from the start of a fresh decoder, while 5 s is far
  // enough to seek.
  EXPECT_EQ(plan_audio_positioning(*fresh, 15 * kSecond / 10).kind, AudioPositioning::Kind::from_start);
  const AudioPositioning far = plan_audio_positioning(*fresh, 5 * kSecond);
  EXPECT_EQ(far.kind, AudioPositioning::Kind::seek);
  // The seek aims 2 s before the wanted 5 s, in microseconds and on the container's own clock.
  EXPECT_EQ(far.target_us, fresh->container_start_us + 3'000'000);

  std::vector<float> out;
  FloatListSink sink(out);
  ASSERT_TRUE(decode_audio_interval(*fresh, kSecond, 2 * kSecond, sink));
  const AudioPositioning again = plan_audio_positioning(*fresh, 0);
  // After a decode the reader no longer stands at the start, so even tick 0 needs a seek. The
  // target stops at the container's start instead of going 2 s before it.
  EXPECT_EQ(again.kind, AudioPositioning::Kind::seek);
  EXPECT_EQ(again.target_us, fresh->container_start_us);

  // A used decoder seeks back and still gives ffmpeg's samples.
  out.clear();
  auto back = decode_audio_interval(*fresh, 0, kSecond / 10, sink);
  ASSERT_TRUE(back) << back.error();
  const auto expected = ffmpeg_pcm(media(Media::pcm48_stereo));
  // 0.1 s is 4800 frames, or 9600 samples.
  EXPECT_EQ(out, std::vector<float>(expected.begin(), expected.begin() + 9600));
}

TEST(DecodeAudioInterval, TransportStreamStartIsTickZero) {
  auto decoder = open_audio_decoder(media(Media::audio_ts), false, 0);
  ASSERT_TRUE(decoder);
  // The fixture has to start above zero, or the test would not show that ticks are counted from
  // the container's start.
  EXPECT_GT(decoder->container_start_us, 0);
  std::vector<float> out;
  FloatListSink sink(out);
  auto result = decode_audio_interval(*decoder, 0, kSecond / 2, sink);
  ASSERT_TRUE(result) << result.error();
  // Sound from the first frames, not the container start's worth of silence.
  EXPECT_GT(energy(out, 0, 2400), 1e-3);
}

TEST(ChainedOgg, DetectedDecodedFromTheStartAndMeasured) {
  EXPECT_TRUE(ogg_file_is_chained(media(Media::chained_ogg)));
  EXPECT_TRUE(ogg_file_is_chained(media(Media::chained_ogg)));  // the cached answer
  // One part alone is an ordinary Ogg file; it takes a second stream chained after the first to
  // give true.
  EXPECT_FALSE(ogg_file_is_chained(media(Media::chained_ogg_part)));
  EXPECT_FALSE(ogg_file_is_chained(media(Media::opus_stereo)));
  EXPECT_FALSE(ogg_file_is_chained(media(Media::pcm48_stereo)));
  // A file that cannot be read answers false instead of reporting an error.
  EXPECT_FALSE(ogg_file_is_chained("/nonexistent/a.ogg"));

  auto decoder = open_audio_decoder(media(Media::chained_ogg), false, 0);
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(decoder->chained_ogg);
  EXPECT_TRUE(decoder->reopen_to_seek);
  // Even a fresh decoder asked for tick 0 plans a reopen, where a plain file would plan
  // from_start.
  EXPECT_EQ(plan_audio_positioning(*decoder, 0).kind, AudioPositioning::Kind::reopen);

  // Across the change from 44.1 kHz mono to 48 kHz stereo at 3 s: the mono part's buffered output
  // is drained before the stereo part, so the frames just before 3 s are mono sound, not silence.
  std::vector<float> out;
  FloatListSink sink(out);
  auto whole = decode_audio_interval(*decoder, 0, 5 * kSecond, sink);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->frame_count, 240'000u);
  // Mono sound gives equal left and right samples. The ten frames from 143'988 are checked,
  // leaving out the last two before the change.
  for (std::size_t f = 144'000 - 12; f < 144'000 - 2; ++f) EXPECT_EQ(out[2 * f], out[2 * f + 1]) << f;
  // Silence would pass the equality check above too, so the same frames also need energy.
  EXPECT_GT(energy(out, 144'000 - 12, 10), 1e-3);
  EXPECT_GT(energy(out, 145'000, 2400), 1e-3);
  // Differing channels show that the second part is decoded as stereo and not with the first
  // part's layout.
  EXPECT_NE(out[2 * 145'000], out[2 * 145'000 + 1]);

  // A second call decodes from the beginning again and gives the same samples.
  std::vector<float> again;
  FloatListSink again_sink(again);
  ASSERT_TRUE(decode_audio_interval(*decoder, 4 * kSecond, 5 * kSecond, again_sink));
  // 4 s is frame 192'000, so the matching samples start at index 384'000 of the whole decode.
  EXPECT_EQ(again, std::vector<float>(out.begin() + 2 * 192'000, out.end()));

  auto measured = measure_untimed_audio(media(Media::chained_ogg), 0);
  ASSERT_TRUE(measured) << measured.error();
  // The tolerance is 1 percent, or 50 ms.
  EXPECT_NEAR(static_cast<double>(measured->frames), 240'000.0, 2'400.0);
}

TEST(MeasureUntimedAudio, CountsTheResampledLengthAsFfmpegDecodesIt) {
  for (const Media m : {Media::pcm48_stereo, Media::pcm44_mono, Media::aac_adts, Media::vorbis44_mono}) {
    auto measured = measure_untimed_audio(media(m), 0);
    ASSERT_TRUE(measured) << media(m).filename() << ": " << measured.error();
    const double frames = static_cast<double>(ffmpeg_pcm(media(m)).size() / 2);
    // 48 frames is 1 ms, which leaves room for resampling and codec delay at the ends.
    EXPECT_NEAR(static_cast<double>(measured->frames), frames, 48) << media(m).filename();
    EXPECT_EQ(measured->sample_rate, 48'000u);
    EXPECT_EQ(measured->channels, 2u);
  }
  // Exact for PCM at 48 kHz; the hole is counted as silence.
  EXPECT_EQ(measure_untimed_audio(media(Media::pcm48_stereo), 0)->frames, 144'000u);
  // The file's full 9 s, including the silent second from 5 s to 6 s.
  EXPECT_EQ(measure_untimed_audio(media(Media::pcm_hole_mkv), 0)->frames, 9u * 48'000);
  auto missing = measure_untimed_audio(media(Media::h264_small), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "audio stream not found");
}

TEST(PreparedWavOption, InterruptBeforeReadingFailsWithoutRetry) {
  auto decoder = open_audio_decoder(media(Media::pcm48_stereo), false, 0);
  ASSERT_TRUE(decoder);
  // Set before the call, so the decoder meets the flag before it has produced anything. That is an
  // error, in contrast to the next test, where the sink meets it first.
  std::atomic<bool> interrupt = true;
  std::vector<float> out;
  FloatListSink sink(out);
  auto result = decode_audio_interval(*decoder, 0, kSecond, sink, {&interrupt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ffmpeg_error_message(-0x54495845));  // AVERROR_EXIT
  EXPECT_FALSE(decoder->reopen_to_seek);                         // no retry pass reopened it
}

TEST(PreparedWavOption, InterruptSeenFirstByTheSinkIsAShorterSuccess) {
  // [5.5 s, 7 s) of the hole file opens with 0.5 s of silence in pieces: the flag, set by the
  // writer after the first piece, is seen by the sink at the second.
  auto decoder = open_audio_decoder(media(Media::pcm_hole_mkv), false, 0);
  ASSERT_TRUE(decoder);
  std::atomic<bool> interrupt = false;
  std::vector<std::byte> file;
  // The writer raises the flag itself, which makes the moment of interruption exact: after the
  // first piece is stored and before the second is offered.
  WavSink sink(interrupt, 1.0f, [&](std::span<const std::byte> bytes) {
    file.insert(file.end(), bytes.begin(), bytes.end());
    interrupt = true;
    return std::error_code();
  });
  auto result = decode_audio_interval(*decoder, 55 * kSecond / 10, 7 * kSecond, sink, {&interrupt});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->frame_count, 2u * 2048);  // the refused piece is counted, not written
  EXPECT_EQ(sink.frames_written(), 2048u);
  // Four bytes for each stereo frame. The callback's bytes are sample data alone, with no header
  // among them.
  EXPECT_EQ(file.size(), 4u * 2048);
}

}  // namespace
}  // namespace velmor::ffmpeg
