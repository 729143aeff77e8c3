/*
 * Decodes audio from real media files to float PCM and checks frame counts, times, layouts and
 * errors. Requests built by request_of go to decode_native_pcm for a single read, or to
 * NativePcmStream, which can keep its reader and continue from where the last read ended. Decoded
 * chunks arrive at a sink callback that answers whether to go on. Where real files cannot produce
 * an answer, such as a timestamp gap or a layout change, a ReaderScript alters the reader's
 * replies for as long as its ScriptedSynchronousReaders object is in scope.
 */
#include <velmor_windows_media_foundation/native_pcm.hpp>

#include <cmath>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include <velmor_media_foundation/reader_script.hpp>

namespace velmor::windows_media_foundation {
namespace {

using ffmpeg::testing::Media;
using ffmpeg::testing::media;
using playback_contract::MediaFoundationStage;

constexpr PcmLayout kStereo48{48'000, 2};

// Builds a request for stream 0. No interval asks for the whole stream, and no output layout asks
// for the stream's own rate and channel count.
NativePcmRequest request_of(Media file, std::optional<PcmInterval> interval,
                            std::optional<PcmLayout> output = kStereo48) {
  NativePcmRequest r;
  r.path = media(file);
  r.stream_index = 0;
  r.interval = interval;
  r.output = output;
  return r;
}

// Builds an audio type whose subtype is float whatever bit depth is passed, so 16 bits gives a
// contradictory type that the decoder has to refuse.
std::shared_ptr<mf::MediaType> float_type(std::uint32_t rate, std::uint32_t channels, std::uint32_t bits = 32) {
  auto type = *mf::MFCreateMediaType();
  (void)type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Audio);
  (void)type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFAudioFormat_Float);
  (void)type->SetUINT32(mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
  (void)type->SetUINT32(mf::MF_MT_AUDIO_NUM_CHANNELS, channels);
  (void)type->SetUINT32(mf::MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
  return type;
}

// What a sink has seen: the frame total, the chunk headers in order and the loudest sample.
struct Collected {
  std::uint64_t frames = 0;
  std::vector<NativePcmChunk> chunks;  // spans not kept past the call
  double peak = 0;
};

// The sink holds a reference, so the Collected object must outlive the decode call. Samples are
// interleaved, hence frames are values divided by channels. The stored chunk gets an empty span
// because the samples belong to the caller.
NativePcmSink collect_into(Collected& out) {
  return [&out](const NativePcmChunk& chunk) {
    out.frames += chunk.samples.size() / chunk.layout.channels;
    for (float v : chunk.samples) out.peak = std::max(out.peak, std::abs(static_cast<double>(v)));
    out.chunks.push_back(NativePcmChunk{{}, chunk.time, chunk.layout});
    return PcmSinkAnswer::Continue;
  };
}

TEST(NativePcm, DecodesTheIntervalOfRealFilesAsFloatPcm) {
  struct Case {
    const char* name;
    Media file;
    PcmInterval interval;
    std::optional<PcmLayout> output;
    std::uint64_t frames;
    PcmLayout layout;
  };
  // Intervals are in 100 ns ticks: 1,000,000 ticks are 100 ms, which is 4,800 frames at 48 kHz and
  // 4,410 at 44.1 kHz.
  const Case cases[] = {
      {"WAV 48 kHz, first 100 ms", Media::pcm48_stereo, {0, 1'000'000}, kStereo48, 4'800, kStereo48},
      {"AAC 44.1 kHz resampled to 48 kHz", Media::aac44_stereo, {0, 1'000'000}, kStereo48, 4'800, kStereo48},
      {"mono 44.1 kHz in its own layout", Media::pcm44_mono, {0, 1'000'000}, std::nullopt, 4'410, {44'100, 1}},
      {"an interval past the first sample seeks",
       Media::pcm48_stereo,
       {15'000'000, 16'000'000},
       kStereo48,
       4'800,
       kStereo48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    auto pcm = decode_native_pcm(request_of(c.file, c.interval, c.output), {}, collect_into(got));
    ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
    // Buffer times are whole ticks, so the interval's last frame may round either way.
    EXPECT_NEAR(static_cast<double>(pcm->frames), static_cast<double>(c.frames), 1.0);
    EXPECT_EQ(got.frames, pcm->frames);
    EXPECT_EQ(pcm->layout, c.layout);
    ASSERT_TRUE(pcm->first_frame_time.has_value());
    // The first counted frame is the first at or after the interval's start.
    EXPECT_GE(*pcm->first_frame_time, c.interval.start);
    // The first frame may lie at most one frame length after the start. At 48 kHz that is 208
    // whole ticks, so for a start of 15,000,000 the latest accepted time is 15,000,208.
    EXPECT_LT(*pcm->first_frame_time, c.interval.start + kTicksPerSecond / c.layout.sample_rate + 1);
    EXPECT_EQ(got.chunks.front().time, *pcm->first_frame_time);
    EXPECT_GT(got.peak, 0.05) << "the sine must come through, not silence";
  }
}

TEST(NativePcm, WholeStreamWithoutInterval) {
  Collected got;
  auto pcm = decode_native_pcm(request_of(Media::pcm48_stereo, std::nullopt), {}, collect_into(got));
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
  // Three seconds at 48 kHz. No tolerance is needed here, because no interval edge has to be
  // rounded.
  EXPECT_EQ(pcm->frames, 3U * 48'000U);
  EXPECT_EQ(got.frames, pcm->frames);
  EXPECT_EQ(pcm->first_frame_time, 0U);
}

TEST(NativePcm, ALateIntervalIsReachedByOneSeekNotByReading) {
  // No steps are added, so the script just counts the reads made by the real reader.
  auto counting = std::make_shared<mf::ReaderScript>();
  mf::ScriptedSynchronousReaders scripted(counting);
  auto pcm = decode_native_pcm(request_of(Media::pcm48_stereo, PcmInterval{25'000'000, 26'000'000}), {}, {});
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
  // 2.5 s of buffers read one by one would take over a hundred reads.
  EXPECT_LT(counting->read_calls(), 20U);
}

TEST(NativePcm, DeclaredStartIsAddedWhenTheReaderCountsFromZero) {
  auto request = request_of(Media::pcm48_stereo, PcmInterval{5'000'000, 6'000'000});
  // The reader's times start at zero and the declared start is added to them. The interval from
  // 5,000,000 to 6,000,000 therefore covers the first 100 ms of the file, and the first frame is
  // reported at 5,000,000.
  request.declared_start = 5'000'000;
  auto pcm = decode_native_pcm(request, {}, {});
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
  EXPECT_EQ(pcm->first_frame_time, 5'000'000U);
  EXPECT_NEAR(static_cast<double>(pcm->frames), 4'800.0, 1.0);

  // 2^63 is one more than a signed 64-bit time can hold, so the addition must be refused instead
  // of wrapping round.
  request.declared_start = std::uint64_t{1} << 63;
  auto overflow = decode_native_pcm(request, {}, {});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().text(), "audio start overflow");
}

TEST(NativePcm, SinkStopAndStopCheckEndReadingWithWhatWasCounted) {
  std::uint64_t first_chunk = 0;
  // The chunk on which the sink answers Stop still counts, so the total equals that one chunk.
  // Dividing by two turns stereo values into frames.
  auto by_sink = decode_native_pcm(request_of(Media::pcm48_stereo, std::nullopt), {}, [&](const NativePcmChunk& c) {
    first_chunk = c.samples.size() / 2;
    return PcmSinkAnswer::Stop;
  });
  ASSERT_TRUE(by_sink.has_value()) << by_sink.error().message();
  EXPECT_GT(first_chunk, 0U);
  EXPECT_EQ(by_sink->frames, first_chunk);

  int asked = 0;
  // The check says stop on its second call. It must not be asked again after that, and what was
  // read before it is still returned as a success, well short of one second.
  auto by_check = decode_native_pcm(request_of(Media::pcm48_stereo, std::nullopt), [&] { return ++asked == 2; }, {});
  ASSERT_TRUE(by_check.has_value()) << by_check.error().message();
  EXPECT_EQ(asked, 2);
  EXPECT_LT(by_check->frames, 48'000U);
}

// The frames of the file's first buffer, as the reader delivers it unscripted.
std::uint64_t first_buffer_ticks() {
  std::uint64_t frames = 0;
  auto pcm = decode_native_pcm(request_of(Media::pcm48_stereo, std::nullopt), {}, [&](const NativePcmChunk& c) {
    frames = c.samples.size() / 2;
    return PcmSinkAnswer::Stop;
  });
  EXPECT_TRUE(pcm.has_value());
  // The result is a length in ticks, not frames: 480 frames would give 100,000. Multiplying before
  // dividing avoids losing the fraction early.
  return frames * kTicksPerSecond / 48'000;
}

TEST(NativePcm, ScriptedReaderAnswers) {
  // Measured before any script is installed, so it reflects the real reader. The gap cases place
  // their timestamps relative to it.
  const std::uint64_t first_end = first_buffer_ticks();
  ASSERT_GT(first_end, 0U);
  using Script = std::function<void(mf::ReaderScript&)>;
  struct Case {
    const char* name;
    Script script;
    std::optional<PcmLayout> output;
    std::optional<std::string> error;  // none: success
  };
  // A read step that overrides nothing but the timestamp.
  const auto at = [](std::uint64_t t) {
    mf::ReadStep step;
    step.timestamp = static_cast<std::int64_t>(t);
    return step;
  };
  // The cases come in pairs around a limit: 1,023 empty reads against 1,024, and a jump of 50,000
  // ticks (5 ms) against 60,000 (6 ms).
  const Case cases[] = {
      {"1,023 empty reads are waited out", [](auto& s) { s.add_read({.empty = true}, 1'023); }, kStereo48, {}},
      {"the 1,024th empty read gives up", [](auto& s) { s.add_read({.empty = true}, 1'024); }, kStereo48,
       "reader returned too many empty samples"},
      {"a 5 ms jump passes",
       [&](auto& s) {
         // The default step leaves the first buffer as it is, ending at first_end; the second is
         // then stamped 5 ms after that end.
         s.add_read({});
         s.add_read(at(first_end + 50'000));
       },
       kStereo48,
       {}},
      {"a 6 ms jump is a gap",
       [&](auto& s) {
         s.add_read({});
         s.add_read(at(first_end + 60'000));
       },
       kStereo48, "native audio samples have a timestamp gap"},
      {"a layout change after output",
       [](auto& s) {
         // The first read must deliver PCM in the old layout, since the change is an error here
         // because output has already begun.
         s.add_read({});
         s.add_read({.new_type = float_type(44'100, 1)});
       },
       kStereo48, "native audio layout changed after PCM output"},
      {"before output, only the asked layout is taken",
       [](auto& s) { s.add_read({.new_type = float_type(44'100, 1)}); }, kStereo48,
       "native audio layout changed after PCM output"},
      {"before output, any layout when none was asked",
       [](auto& s) { s.add_read({.new_type = float_type(44'100, 1)}); },
       std::nullopt,
       {}},
      {"16-bit samples are no float layout", [](auto& s) { s.add_read({.new_type = float_type(48'000, 2, 16)}); },
       kStereo48, "Media Foundation negotiated an invalid float PCM layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is filled before it is installed, and the installing object lives for one turn of
    // the loop, so no steps leak into the next case.
    auto script = std::make_shared<mf::ReaderScript>();
    c.script(*script);
    mf::ScriptedSynchronousReaders scripted(script);
    auto pcm = decode_native_pcm(request_of(Media::pcm48_stereo, PcmInterval{0, 1'000'000}, c.output), {}, {});
    if (!c.error) {
      EXPECT_TRUE(pcm.has_value()) << pcm.error().message();
      continue;
    }
    ASSERT_FALSE(pcm.has_value());
    EXPECT_EQ(pcm.error().kind(), MediaError::Kind::InvalidDecodedMedia);
    EXPECT_EQ(pcm.error().text(), *c.error);
  }
}

TEST(NativePcm, Failures) {
  struct Case {
    const char* name;
    NativePcmRequest request;
    MediaError::Kind kind;
    // Stage is set for native errors and text for the decoder's own messages; a case checks
    // whichever of the two it fills in.
    std::optional<MediaFoundationStage> stage;
    std::string text;
  };
  // The three requests that fail while opening or configuring are valid apart from one thing: the
  // path, the kind of stream, or the stream index.
  auto missing = request_of(Media::pcm48_stereo, PcmInterval{0, 1'000'000});
  missing.path = "/nonexistent/velmor.wav";
  auto video = request_of(Media::h264_small, PcmInterval{0, 1'000'000});
  auto no_stream = request_of(Media::pcm48_stereo, PcmInterval{0, 1'000'000});
  no_stream.stream_index = 7;
  // An interval whose start equals its end is empty and refused. One that begins at 100 s lies
  // beyond the three-second file and yields no samples.
  const Case cases[] = {
      {"empty interval",
       request_of(Media::pcm48_stereo, PcmInterval{1'000, 1'000}),
       MediaError::Kind::InvalidDecodedMedia,
       {},
       "Invalid audio decode interval"},
      {"past the end of the file",
       request_of(Media::pcm48_stereo, PcmInterval{1'000'000'000, 1'010'000'000}),
       MediaError::Kind::InvalidDecodedMedia,
       {},
       "no native audio samples"},
      {"missing file", missing, MediaError::Kind::Native, MediaFoundationStage::Open, {}},
      {"a video stream", video, MediaError::Kind::Native, MediaFoundationStage::DecoderConfiguration, {}},
      {"no such stream", no_stream, MediaError::Kind::Native, MediaFoundationStage::DecoderConfiguration, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pcm = decode_native_pcm(c.request, {}, {});
    ASSERT_FALSE(pcm.has_value());
    EXPECT_EQ(pcm.error().kind(), c.kind);
    if (c.stage) {
      EXPECT_EQ(pcm.error().stage(), *c.stage);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(pcm.error().text(), c.text);
    }
  }

  // A read that fails in the middle of decoding is reported as a native error of the Decode stage,
  // unlike the open and configuration failures above.
  auto failed_read = std::make_shared<mf::ReaderScript>();
  failed_read->add_read({.status = com::E_FAIL});
  mf::ScriptedSynchronousReaders scripted(failed_read);
  auto pcm = decode_native_pcm(request_of(Media::pcm48_stereo, PcmInterval{0, 1'000'000}), {}, {});
  ASSERT_FALSE(pcm.has_value());
  EXPECT_EQ(pcm.error().kind(), MediaError::Kind::Native);
  EXPECT_EQ(pcm.error().stage(), MediaFoundationStage::Decode);
}

// The frames of a read, kept whole.
NativePcmSink append_to(std::vector<float>& out) {
  // Copies the samples out, because the span is not to be kept after the call. The vector is held
  // by reference and must outlive the sink.
  return [&out](const NativePcmChunk& chunk) {
    out.insert(out.end(), chunk.samples.begin(), chunk.samples.end());
    return PcmSinkAnswer::Continue;
  };
}

TEST(NativePcmStream, ReadingOnGivesTheFramesOfOneReadOfTheWhole) {
  // 48 kHz and resampled 44.1 kHz: boundaries that fall inside buffers and between them.
  for (Media file : {Media::pcm48_stereo, Media::aac44_stereo}) {
    SCOPED_TRACE(static_cast<int>(file));
    std::vector<float> whole;
    // The reference: one read over the same 2.5 s that the stream below covers in four pieces.
    ASSERT_TRUE(decode_native_pcm(request_of(file, PcmInterval{0, 25'000'000}), {}, append_to(whole)));

    NativePcmStream stream;
    std::vector<float> pieces;
    auto first = stream.read(request_of(file, PcmInterval{0, 7'000'000}), {}, append_to(pieces));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(stream.resume_point(), 7'000'000U);
    // The middle end is one tick after the one before it. At 48 kHz, frame 57,600 starts exactly
    // at 12,000,000, so that piece still holds a frame, and the rest of its buffer has to be
    // carried over to the next read.
    for (std::uint64_t end : {12'000'000U, 12'000'001U, 25'000'000U}) {
      const std::size_t before = pieces.size();
      auto next = stream.read_on(end, {}, append_to(pieces));
      ASSERT_TRUE(next) << next.error().message();
      ASSERT_TRUE(next->first_frame_time);
      EXPECT_EQ(next->frames, (pieces.size() - before) / 2);
      // The resume point is the end that was asked for, not the end of the last buffer delivered.
      EXPECT_EQ(stream.resume_point(), end);
    }
    // Samples are compared exactly, so reopening or seeking between pieces would show if it
    // changed the decoder's or resampler's output.
    EXPECT_EQ(pieces, whole) << "no frame lost, doubled or decoded differently at a boundary";
  }
}

TEST(NativePcmStream, KeepsItsReaderOnlyAfterAReadThatReachedItsEnd) {
  // With no earlier read there is no resume point, and reading on is refused with the same message
  // as a bad interval.
  NativePcmStream unopened;
  auto refused = unopened.read_on(1'000'000, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid audio decode interval");

  struct Case {
    const char* name;
    PcmInterval interval;
    bool stop_in_sink;
    bool kept;
  };
  // A reader is kept when the interval was read to its end. The third case asks for 2 s to 4 s of
  // a three-second file, so it runs out of stream first; the fourth starts past the end and fails.
  const Case cases[] = {
      {"reached its end", {0, 10'000'000}, false, true},
      {"stopped by the sink", {0, 10'000'000}, true, false},
      {"ran into the end of the stream", {20'000'000, 40'000'000}, false, false},
      {"failed", {1'000'000'000, 1'010'000'000}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativePcmStream stream;
    (void)stream.read(request_of(Media::pcm48_stereo, c.interval), {}, [&](const NativePcmChunk&) {
      return c.stop_in_sink ? PcmSinkAnswer::Stop : PcmSinkAnswer::Continue;
    });
    EXPECT_EQ(stream.resume_point().has_value(), c.kept);
    if (c.kept) {
      // The new end equals the resume point, which leaves nothing to read. The order of these two
      // checks matters, because the second looks at the state the refused read left behind.
      EXPECT_FALSE(stream.read_on(c.interval.end, {}, {})) << "an end not after the resume point";
      EXPECT_FALSE(stream.resume_point()) << "a refused read drops the reader";
    }
  }
}

}  // namespace
}  // namespace velmor::windows_media_foundation
