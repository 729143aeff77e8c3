/*
 * Checks how audio is decoded into fixed windows of 192,000 stereo frames (4 s at 48 kHz) and
 * cached. read_pcm_window takes any frame, finds the window around it and returns the cached
 * samples or decodes them through Media Foundation or FFmpeg; read_pcm_frames cuts an arbitrary
 * range out of such windows. A source remembers which backend it is on and may keep its decoder
 * standing where the last window ended, so the order of reads on one source matters. Where a test
 * wants a fresh decode it therefore takes a new source, a new cache or both.
 */
#include <velmor_runtime/pcm_source.hpp>

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/pcm_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_media_foundation/reader_script.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_windows_media_foundation/native_pcm.hpp>

namespace velmor::runtime::pcm_source_test {
namespace {

namespace wmf = windows_media_foundation;
using testing::AssessmentOptions;
using testing::audio_track;
using testing::max_difference;
using testing::reference_pcm;
using testing::source_of;
using testing::Tone;
using testing::tone;

using testing::kNever;

using ScriptedReaders = mf::ScriptedSynchronousReaders;

// A 32-bit float audio type of the given rate and channel count. A scripted read hands it over as
// the reader's new type, so that the output layout seems to change in the middle of the stream.
std::shared_ptr<mf::MediaType> float_type(std::uint32_t rate, std::uint32_t channels) {
  auto type = *mf::MFCreateMediaType();
  (void)type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Audio);
  (void)type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFAudioFormat_Float);
  (void)type->SetUINT32(mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
  (void)type->SetUINT32(mf::MF_MT_AUDIO_NUM_CHANNELS, channels);
  (void)type->SetUINT32(mf::MF_MT_AUDIO_BITS_PER_SAMPLE, 32);
  return type;
}

// The length in ticks of the stand-in's first float sample of a file.
std::int64_t first_sample_ticks(const std::filesystem::path& path) {
  // Stays 0 when no chunk arrives, which the caller's ASSERT_GT catches before it builds
  // timestamps from the result.
  std::uint64_t frames = 0;
  const wmf::NativePcmRequest request{.path = path,
                                      .stream_index = 0,
                                      .declared_start = 0,
                                      .interval = std::nullopt,
                                      .output = wmf::PcmLayout{48'000, 2}};
  const auto read = wmf::decode_native_pcm(request, {}, [&](const wmf::NativePcmChunk& chunk) {
    // The samples are interleaved stereo, so half their number is the number of frames.
    frames = chunk.samples.size() / 2;
    // One chunk is enough; the EXPECT_TRUE below also shows that stopping early counts as success
    // and not as a failed decode.
    return wmf::PcmSinkAnswer::Stop;
  });
  EXPECT_TRUE(read);
  // Multiplying before dividing keeps the precision: 1,024 frames, for example, give 213,333 ticks
  // of 100 ns, the fraction cut off.
  return static_cast<std::int64_t>(frames) * 10'000'000 / 48'000;
}

// Folding success and failure into one string lets a single EXPECT_EQ cover both, and a mismatch
// prints the actual error text.
std::string message_of(const AudioResult<PcmBlock>& result) { return result ? "ok" : result.error().message; }

// The lock is a temporary that lives to the end of the full expression, so the backend is copied
// out while it is still held.
DecodeBackend backend_of(const PcmSource& source) { return (*source.decoder.lock())->backend; }

std::size_t cached(const PcmWindowCache& cache) { return (*cache.entries().lock())->size(); }

// The interval starts one second of pre-roll before the first frame, but not below 0, and ends at
// the end frame, both in 100 ns ticks. Frame 48,001 lies at 10,000,208 ticks, so less the
// 10,000,000 of pre-roll the start is 208; frame 240,001 gives the end, 50,000,208. An interval
// with nothing in it, such as {0, 0}, is no interval at all.
TEST(PcmInterval, MediaFoundationPreRollAndValidity) {
  struct Case {
    std::int64_t first;
    std::int64_t end;
    std::optional<wmf::PcmInterval> expected;
  };
  const Case cases[] = {
      {0, 192'000, wmf::PcmInterval{0, 40'000'000}},
      {48'000, 240'000, wmf::PcmInterval{0, 50'000'000}},
      {48'001, 240'001, wmf::PcmInterval{208, 50'000'208}},
      {192'000, 384'000, wmf::PcmInterval{30'000'000, 80'000'000}},
      {192'000, 192'000, wmf::PcmInterval{30'000'000, 40'000'000}},  // the pre-roll alone
      {0, 0, std::nullopt},
      {0, -5, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto interval = wmf::native_pcm_window_interval(c.first, c.end);
    // Asserted rather than expected, because the block below dereferences the expected value as
    // soon as the interval has one.
    ASSERT_EQ(interval.has_value(), c.expected.has_value()) << c.first;
    if (interval) {
      EXPECT_EQ(interval->start, c.expected->start) << c.first;
      EXPECT_EQ(interval->end, c.expected->end) << c.first;
    }
  }
}

// The stream's start on FFmpeg's clock, in 48 kHz frames (an MP3's encoder delay).
std::int64_t stream_start_frames(const std::filesystem::path& path) {
  // A start time of 0.025 s would give 1,200 frames. Output that is missing or doesn't begin with
  // a digit, a negative time included, counts as a start of 0.
  const auto lines = ffmpeg::testing::ffprobe_lines(path.string(), "stream=start_time", "a:0");
  if (lines.empty() || lines.front().empty() || !std::isdigit(static_cast<unsigned char>(lines.front()[0]))) return 0;
  return std::llround(std::stod(lines.front()) * 48'000);
}

TEST(PcmWindows, RealFilesEqualTheFfmpegCommand) {
  for (Tone file : {Tone::aac, Tone::mp3, Tone::flac, Tone::wav}) {
    const auto& path = tone(file);
    for (DecodeBackend backend : {DecodeBackend::MediaFoundation, DecodeBackend::FFmpeg}) {
      // The first option puts the source on FFmpeg from the beginning; without it these files are
      // expected to start, and stay, on Media Foundation.
      auto source = source_of(path, 0, {backend == DecodeBackend::FFmpeg, std::nullopt, std::nullopt});
      // The source reader stamps samples on the stream's own clock; FFmpeg counts from the
      // container's start.
      const std::int64_t shift = backend == DecodeBackend::MediaFoundation ? stream_start_frames(path) : 0;
      PcmWindowCache cache;
      // These are the starts of the first three windows. They are read in order from one source,
      // so the later ones may be read on from the decoder the previous one left.
      for (std::int64_t frame : {0, 192'000, 384'000}) {
        const auto window = read_pcm_window(*source, frame, cache, kNever);
        ASSERT_TRUE(window) << path << " " << window.error().message;
        EXPECT_EQ(window->start, frame);
        ASSERT_EQ(window->samples->size(), 384'000U);
        // With a shift of 1,200 the window at 192,000 is compared from reference frame 190,800,
        // and the one at 0 from frame -1,200.
        EXPECT_LE(max_difference(window->frames(), reference_pcm(path), frame - shift), 1e-6)
            << path << " at " << frame << " backend " << static_cast<int>(backend);
      }
      // Without this check a silent change from Media Foundation to FFmpeg would go unnoticed,
      // since the samples would match just as well.
      EXPECT_EQ(backend_of(*source), backend) << path;
    }
  }
}

TEST(PcmWindows, Ac3DecodesByFfmpegOnly) {
  const auto& path = tone(Tone::ac3);
  auto source = source_of(path);
  PcmWindowCache cache;
  // The later window comes first on purpose: it forces a seek, and with it the looser tolerance.
  // Window 0 is decoded from the start of the stream, as the reference is, and so must match
  // closely.
  const auto window = read_pcm_window(*source, 192'000, cache, kNever);
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(backend_of(*source), DecodeBackend::FFmpeg);
  // The decoder dithers with its own noise, whose state differs after a seek.
  EXPECT_LE(max_difference(window->frames(), reference_pcm(path), 192'000), 1e-4);
  EXPECT_LE(max_difference(read_pcm_window(*source, 0, cache, kNever)->frames(), reference_pcm(path), 0), 1e-6);
}

TEST(PcmWindowCache, WindowsAreSharedAndLeastRecentlyUsedGoFirst) {
  auto source = source_of(tone(Tone::wav_40s));
  PcmWindowCache cache;
  // Returns the shared pointer itself, so the comparisons below test whether two reads got the
  // same buffer and not merely equal samples.
  const auto at = [&](std::int64_t frame) { return read_pcm_window(*source, frame, cache, kNever)->samples; };
  const auto zero = at(0);
  // A frame before zero falls into window 0, as does 191,999, the last frame of that window;
  // 192,000 is the first of the next.
  EXPECT_EQ(at(-5), zero);
  EXPECT_EQ(at(191'999), zero);
  EXPECT_NE(at(192'000), zero);

  // A … H, then A again, then I: B goes, A stays.
  PcmWindowCache lru;
  // Holding the first buffers keeps them alive after eviction, so a new decode can't land at the
  // same address and pass for the old one.
  std::vector<std::shared_ptr<const std::vector<float>>> first_reads;
  for (std::int64_t w = 0; w < 8; ++w)
    first_reads.push_back(read_pcm_window(*source, w * 192'000, lru, kNever)->samples);
  // This hit moves window 0 from the oldest place to the newest. The cache holds eight windows, so
  // the next read, of window 8, pushes out window 1 instead.
  EXPECT_EQ(read_pcm_window(*source, 0, lru, kNever)->samples, first_reads[0]);
  ASSERT_TRUE(read_pcm_window(*source, 8 * 192'000, lru, kNever));
  {
    // The inner scope gives the lock back before the reads below, which need the same cache.
    auto entries = lru.entries().lock();
    std::vector<std::int64_t> starts;
    // Entries stand from the least to the most recently used; dividing by the window length turns
    // their start frames into the window numbers 0 to 8.
    for (const auto& e : **entries) starts.push_back(e.start / 192'000);
    EXPECT_EQ(starts, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 0, 8}));
  }
  EXPECT_EQ(read_pcm_window(*source, 0, lru, kNever)->samples, first_reads[0]);
  EXPECT_NE(read_pcm_window(*source, 192'000, lru, kNever)->samples, first_reads[1]);  // decoded again
  EXPECT_EQ(cached(lru), 8U);

  // Two keys decode one window start twice.
  auto other = source_of(tone(Tone::wav_40s), 1);
  PcmWindowCache shared;
  const auto mine = read_pcm_window(*source, 0, shared, kNever)->samples;
  const auto theirs = read_pcm_window(*other, 0, shared, kNever)->samples;
  // Different buffers with equal contents: the source's key is part of what identifies an entry,
  // so even two sources of the same file don't share windows.
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(*mine, *theirs);
  EXPECT_EQ(cached(shared), 2U);
}

TEST(PcmWindows, TrackStartOffsetsAndTheEndOfTheMedia) {
  const auto& path = tone(Tone::wav);
  const auto& reference = reference_pcm(path);
  // Sample times count from 0 on a track that starts at 0.5 s: 24,000 silent frames first.
  auto late = source_of(path, 0, {}, audio_track(5'000'000));
  PcmWindowCache cache;
  const auto window = read_pcm_window(*late, 0, cache, kNever);
  ASSERT_TRUE(window) << window.error().message;
  const auto frames = window->frames();
  // Sizes here count samples and not frames: 24,000 silent frames of two channels are 48,000
  // samples. An empty reference stands for silence.
  EXPECT_EQ(max_difference(frames.first(48'000), {}, 0), 0.0);
  // The first 100 frames after the silence must hold sound, which fails if the start were placed
  // too late.
  EXPECT_GT(max_difference(frames.subspan(48'000, 200), {}, 0), 0.0);
  EXPECT_LE(max_difference(frames.subspan(48'000), reference, 0), 1e-6);

  // The offsets are in 100 ns ticks, so these are 25 ms and 100 ms. The decoded interval reports
  // the track's offset as its start, not 0.
  for (std::int64_t offset : {250'000, 1'000'000}) {
    auto source = source_of(path, 0, {}, audio_track(offset));
    auto backend = DecodeBackend::MediaFoundation;
    const auto decoded = decode_pcm_interval(*source, backend, 0, 192'000, CancelTest(kNever));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->start, offset);
  }
  auto negative = source_of(path, 0, {}, audio_track(-1));
  auto backend = DecodeBackend::MediaFoundation;
  const auto refused = decode_pcm_interval(*negative, backend, 0, 192'000, CancelTest(kNever));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), failed_runtime_error("audio start overflow"));

  // The window holding the end: silent after the last decoded frame (9 s = frame 432,000).
  auto source = source_of(path);
  // Frame 432,000 lies in the window that starts at 384,000, so the tone ends 48,000 frames, or
  // 96,000 samples, into it. The cache already holds window 0 of the late track, but this is
  // another window and has to be decoded.
  const auto last = read_pcm_window(*source, 432'000, cache, kNever);
  ASSERT_TRUE(last);
  EXPECT_LE(max_difference(last->frames(), reference, 384'000), 1e-6);
  EXPECT_EQ(max_difference(last->frames().subspan(2 * 48'000), {}, 0), 0.0);
}

TEST(PcmWindows, ReadFramesAcrossZeroAndWindowBoundaries) {
  const auto& path = tone(Tone::wav);
  auto source = source_of(path);
  PcmWindowCache cache;
  const CancelCallback go_on{[] { return false; }};
  // 200 frames from -100 are 400 samples: the 100 frames before zero come back as 200 silent
  // samples, followed by frames 0 to 99.
  const auto early = read_pcm_frames(*source, cache, -100, 200, go_on);
  ASSERT_TRUE(early);
  ASSERT_EQ(early->size(), 400U);
  EXPECT_EQ(max_difference(std::span(*early).first(200), {}, 0), 0.0);
  EXPECT_LE(max_difference(std::span(*early).subspan(200), reference_pcm(path), 0), 1e-6);
  const auto across = read_pcm_frames(*source, cache, 191'900, 200, go_on);
  ASSERT_TRUE(across);
  EXPECT_LE(max_difference(*across, reference_pcm(path), 191'900), 1e-6);
  // The second range runs from 191,900 to 192,099 and touches two windows. The part before zero
  // has added no entry of its own.
  EXPECT_EQ(cached(cache), 2U);
}

// Each script bends a few reads of a real file. A gap of 6 ms is refused and one of 4 ms
// tolerated, so the limit lies between them. A gap or a layout change sends an unprotected source
// to FFmpeg, which delivers the whole window again; a protected track keeps the native error and
// its backend, and so does an output that stays at 44,100 Hz.
TEST(PcmWindows, ScriptedReaderFailuresAndTheFallback) {
  const auto& wav = tone(Tone::wav);
  // The second scripted sample is stamped relative to the end of the first, so the gap is exact
  // whatever length the reader gives its samples.
  const std::int64_t first = first_sample_ticks(wav);
  ASSERT_GT(first, 0);
  struct Case {
    const char* name;
    std::vector<mf::ReadStep> steps;
    bool keep_native = false;
    bool is_protected = false;
    std::filesystem::path path;
    std::string outcome;  // "ok" or the message
    // The backend the source must be on after the read, which tells a fallback apart from a native
    // success.
    DecodeBackend after;
  };
  const mf::ReadStep plain{};
  const Case cases[] = {
      {"6 ms gap", {plain, mf::ReadStep{.timestamp = first + 60'000}}, false, false, wav, "ok", DecodeBackend::FFmpeg},
      {"4 ms gap",
       {plain, mf::ReadStep{.timestamp = first + 40'000}},
       false,
       false,
       wav,
       "ok",
       DecodeBackend::MediaFoundation},
      {"layout change after output",
       {plain, plain, mf::ReadStep{.new_type = float_type(44'100, 2)}},
       false,
       false,
       wav,
       "ok",
       DecodeBackend::FFmpeg},
      {"protected gap",
       {plain, mf::ReadStep{.timestamp = first + 60'000}},
       false,
       true,
       wav,
       "native audio samples have a timestamp gap",
       DecodeBackend::MediaFoundation},
      {"kept 44,100 Hz",
       {},
       true,
       false,
       ffmpeg::testing::media(ffmpeg::testing::Media::pcm44_mono),
       "Invalid prepared PCM layout",
       DecodeBackend::MediaFoundation},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<mf::ReaderScript>();
    for (const auto& step : c.steps) script->add_read(step);
    if (c.keep_native) script->keep_native_audio_format();
    // Scripted reading lasts as long as this object, so each case gets its own script and the next
    // one starts clean.
    const ScriptedReaders scripted(script);
    auto source = source_of(c.path, 0, {}, audio_track(0, c.is_protected));
    PcmWindowCache cache;
    const auto window = read_pcm_window(*source, 0, cache, kNever);
    EXPECT_EQ(message_of(window), c.outcome) << c.name;
    EXPECT_EQ(backend_of(*source), c.after) << c.name;
    if (window) {
      // In the 4 ms case this also shows that a tolerated gap shifts no frames: the samples still
      // line up with the reference.
      EXPECT_LE(max_difference(window->frames(), reference_pcm(c.path), 0), 1e-6) << c.name;
    } else {
      // A failed window must leave no entry behind, or a later read would be given it as if it had
      // been decoded.
      EXPECT_EQ(cached(cache), 0U) << c.name;
    }
  }
}

TEST(PcmWindows, JoinedFailureTexts) {
  const auto& wav = tone(Tone::wav);
  // Past the end: no native samples, and FFmpeg has none either; the source now stays on FFmpeg.
  auto past = source_of(wav);
  PcmWindowCache cache;
  // Window 20 starts at 80 s, far beyond the 9 s tone, so both backends fail and the error joins
  // their texts in the order they were tried.
  const auto both = read_pcm_window(*past, 20 * 192'000, cache, kNever);
  EXPECT_EQ(message_of(both),
            "MF: no native audio samples; FFmpeg: no decodable audio samples in the requested interval");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code, playback_contract::ErrorCode::failed);
  EXPECT_EQ(backend_of(*past), DecodeBackend::FFmpeg);
  // The source is on FFmpeg by now, so Media Foundation isn't tried again and its half of the text
  // is missing.
  EXPECT_EQ(message_of(read_pcm_window(*past, 21 * 192'000, cache, kNever)),
            "FFmpeg: no decodable audio samples in the requested interval");

  struct Case {
    AssessmentOptions options;
    std::string expected;
  };
  const std::string none = "no decodable audio samples in the requested interval";
  // On a source assessed for FFmpeg, the text kept from the assessment takes the place of the
  // native error. When both notes are given the first wins, and with neither the FFmpeg text
  // stands alone.
  const Case cases[] = {
      {{true, std::nullopt, std::nullopt}, "FFmpeg: " + none},
      {{true, "native note", "whole file"}, "FFmpeg: MF: native note; FFmpeg: " + none},
      {{true, std::nullopt, "whole file"}, "FFmpeg: MF: whole file; FFmpeg: " + none},
  };
  for (const Case& c : cases) {
    auto assessed = source_of(wav, 0, c.options);
    EXPECT_EQ(message_of(read_pcm_window(*assessed, 20 * 192'000, cache, kNever)), c.expected);
  }

  // No stream 3: Media Foundation cannot select it, and the FFmpeg mapping finds no such track.
  auto missing = source_of(wav, 0, {}, audio_track(0, false, 3));
  // Neither backend finds the track, yet the error is the plain missing-track text and not a
  // joined one.
  EXPECT_EQ(message_of(read_pcm_window(*missing, 0, cache, kNever)), MediaError::missing_audio_track(3).message());
  EXPECT_EQ(backend_of(*missing), DecodeBackend::FFmpeg);
}

// The largest difference between two windows.
double window_difference(const PcmBlock& a, const PcmBlock& b) {
  // The loop runs over a's length, so b must be at least as long; full windows all hold 384,000
  // samples.
  double most = 0;
  for (std::size_t i = 0; i < a.samples->size(); ++i)
    most = std::max(most, std::abs(static_cast<double>((*a.samples)[i]) - (*b.samples)[i]));
  return most;
}

TEST(PcmWindows, SequentialWindowsReadOnWithTheFramesOfFreshDecodes) {
  struct Case {
    Tone file;
    double tolerance;  // 0: the same bytes
  };
  // A codec's state after a seek and its one-second pre-roll differs a little from the state of
  // decoding on.
  for (const Case c : {Case{Tone::wav, 0}, Case{Tone::flac, 0}, Case{Tone::aac, 1e-6}, Case{Tone::mp3, 1e-6}}) {
    const auto& path = tone(c.file);
    SCOPED_TRACE(path.filename().string());
    // A script without steps changes nothing and only counts the reads that pass through it.
    auto counting = std::make_shared<mf::ReaderScript>();
    const ScriptedReaders scripted(counting);
    auto source = source_of(path);
    PcmWindowCache cache;
    std::vector<PcmBlock> sequential;
    // The 9 s tone: two whole windows and one that the end of the stream cuts short.
    for (std::int64_t w = 0; w < 3; ++w) {
      auto window = read_pcm_window(*source, w * 192'000, cache, kNever);
      ASSERT_TRUE(window) << window.error().message;
      sequential.push_back(*window);
    }
    // Taken before the fresh decodes, because the same script goes on counting them; the
    // difference further down is their share.
    const std::uint64_t sequential_reads = counting->read_calls();
    for (std::int64_t w = 0; w < 3; ++w) {
      PcmWindowCache fresh_cache;
      // A new source and a new cache for each window rule out both the standing reader and a cache
      // hit.
      const auto fresh = read_pcm_window(*source_of(path), w * 192'000, fresh_cache, kNever);
      ASSERT_TRUE(fresh) << fresh.error().message;
      if (c.tolerance == 0) {
        EXPECT_EQ(*sequential[w].samples, *fresh->samples) << "window " << w;
      } else {
        EXPECT_LE(window_difference(sequential[w], *fresh), c.tolerance) << "window " << w;
      }
    }
    // Reading on covers the 9 s of the tone once. The fresh decodes cover 0 to 4, 3 to 8 and 7 to
    // 9 s, about 11 s in all, because of their one-second pre-rolls.
    EXPECT_LT(sequential_reads, counting->read_calls() - sequential_reads) << "read on, without pre-rolls";
    EXPECT_EQ(backend_of(*source), DecodeBackend::MediaFoundation);

    // Back to the middle window: decoded afresh, the same frames.
    PcmWindowCache again;
    const auto back = read_pcm_window(*source, 192'000, again, kNever);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->samples, *sequential[1].samples);
  }

  // A read-on cancelled half way leaves the next read of that window to a fresh decode.
  const auto& wav = tone(Tone::wav);
  auto source = source_of(wav);
  PcmWindowCache cache;
  ASSERT_TRUE(read_pcm_window(*source, 0, cache, kNever));
  int asked = 0;
  // Answers no twenty times and yes from the 21st question on, so the read stops after it has
  // begun and not at its first check.
  const CancelCallback later{[&] { return ++asked > 20; }};
  EXPECT_EQ(message_of(read_pcm_window(*source, 192'000, cache, later)), "Audio preparation cancelled");
  const auto after = read_pcm_window(*source, 192'000, cache, kNever);
  ASSERT_TRUE(after);
  PcmWindowCache fresh_cache;
  // Exact equality shows that the reader left half way through the window was dropped: reading on
  // from it would lose or shift frames.
  EXPECT_EQ(*after->samples, *read_pcm_window(*source_of(wav), 192'000, fresh_cache, kNever)->samples);
}

// Whether the source keeps an FFmpeg decoder standing where its last window ended.
bool keeps_ffmpeg_reader(const PcmSource& source) {
  const auto& state = **source.decoder.lock();
  // Having a decoder isn't enough: the point where the last window ended must have been reached,
  // otherwise the next window can't continue from there.
  return state.ffmpeg.has_value() && state.ffmpeg_point.reached;
}

TEST(PcmWindows, FfmpegWindowsReadOnFromTheDecoderTheLastWindowLeft) {
  struct Case {
    Tone file;
    double tolerance;  // 0: the same bytes
  };
  // The first option keeps Media Foundation out, so the reading on tested here is that of FFmpeg
  // alone.
  const AssessmentOptions ffmpeg_road{true, std::nullopt, std::nullopt};
  for (const Case c : {Case{Tone::wav, 0}, Case{Tone::flac, 0}, Case{Tone::aac, 1e-6}, Case{Tone::mp3, 1e-6}}) {
    const auto& path = tone(c.file);
    SCOPED_TRACE(path.filename().string());
    auto source = source_of(path, 0, ffmpeg_road);
    PcmWindowCache cache;
    std::vector<PcmBlock> sequential;
    // The 9 s tone: two whole windows, each leaving the decoder at its end, and one the stream cuts short.
    for (std::int64_t w = 0; w < 3; ++w) {
      auto window = read_pcm_window(*source, w * 192'000, cache, kNever);
      ASSERT_TRUE(window) << window.error().message;
      sequential.push_back(*window);
      // The third window runs from 8 s to 12 s but the stream ends at 9 s, so the decoder never
      // gets to the window's end and isn't kept.
      EXPECT_EQ(keeps_ffmpeg_reader(*source), w < 2) << "window " << w;
    }
    for (std::int64_t w = 0; w < 3; ++w) {
      PcmWindowCache fresh_cache;
      const auto fresh = read_pcm_window(*source_of(path, 0, ffmpeg_road), w * 192'000, fresh_cache, kNever);
      ASSERT_TRUE(fresh) << fresh.error().message;
      if (c.tolerance == 0) {
        EXPECT_EQ(*sequential[w].samples, *fresh->samples) << "window " << w;
      } else {
        EXPECT_LE(window_difference(sequential[w], *fresh), c.tolerance) << "window " << w;
      }
    }
    EXPECT_EQ(backend_of(*source), DecodeBackend::FFmpeg);
  }

  // AC-3 dithers with a noise generator that runs through every frame: its windows keep no reader,
  // so a window is the same whichever came before it.
  auto dithered = source_of(tone(Tone::ac3), 0, ffmpeg_road);
  PcmWindowCache dithered_cache;
  ASSERT_TRUE(read_pcm_window(*dithered, 0, dithered_cache, kNever));
  EXPECT_FALSE(keeps_ffmpeg_reader(*dithered));

  // A jump back decodes afresh; a read-on cancelled half way leaves the window to a fresh decode.
  const auto& wav = tone(Tone::wav);
  auto source = source_of(wav, 0, ffmpeg_road);
  PcmWindowCache cache;
  ASSERT_TRUE(read_pcm_window(*source, 0, cache, kNever));
  int asked = 0;
  const CancelCallback later{[&] { return ++asked > 20; }};
  EXPECT_EQ(message_of(read_pcm_window(*source, 192'000, cache, later)), "Audio preparation cancelled");
  // The cancelled read has moved the decoder past the old window's end, so it must be given up at
  // once.
  EXPECT_FALSE(keeps_ffmpeg_reader(*source));
  const auto after = read_pcm_window(*source, 192'000, cache, kNever);
  ASSERT_TRUE(after);
  PcmWindowCache fresh_cache;
  EXPECT_EQ(*after->samples, *read_pcm_window(*source_of(wav, 0, ffmpeg_road), 192'000, fresh_cache, kNever)->samples);
  // Window 0 is already in the first cache, so only an empty one makes the source jump back. In
  // fresh_cache there is just the window at 192,000, which leaves window 0 to be decoded there
  // too.
  PcmWindowCache again;
  EXPECT_EQ(*read_pcm_window(*source, 0, again, kNever)->samples,
            *read_pcm_window(*source_of(wav, 0, ffmpeg_road), 0, fresh_cache, kNever)->samples);
}

TEST(PcmWindows, CancellationAndBrokenLocks) {
  const auto& wav = tone(Tone::wav);
  for (DecodeBackend backend : {DecodeBackend::MediaFoundation, DecodeBackend::FFmpeg}) {
    auto source = source_of(wav, 0, {backend == DecodeBackend::FFmpeg, std::nullopt, std::nullopt});
    PcmWindowCache cache;
    int asked = 0;
    // Cancels at the sixth question, in the middle of the work.
    const CancelCallback later{[&] { return ++asked > 5; }};
    const auto cancelled = read_pcm_frames(*source, cache, 0, 1'000, later);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), audio_preparation_cancelled_error());
    EXPECT_EQ(cached(cache), 0U);
    // Cancelling is not a decoding failure, so it must not push the source over to FFmpeg.
    EXPECT_EQ(backend_of(*source), backend);
  }

  // A set flag refuses even a cached window.
  auto source = source_of(wav);
  PcmWindowCache cache;
  ASSERT_TRUE(read_pcm_window(*source, 0, cache, kNever));
  std::atomic<bool> flag{true};
  EXPECT_EQ(message_of(read_pcm_window(*source, 0, cache, CancelFlag{&flag})), "Audio preparation cancelled");
  std::atomic<std::uint64_t> generation{4};
  flag = false;
  // The flag is clear and the generation is still the 4 the reader was given, so the cached window
  // comes back. Raising the generation to 5 cancels the same read although the flag stays clear.
  EXPECT_EQ(message_of(read_pcm_window(*source, 0, cache, CancelFlagOrGeneration{&flag, &generation, 4})), "ok");
  generation = 5;
  EXPECT_EQ(message_of(read_pcm_window(*source, 0, cache, CancelFlagOrGeneration{&flag, &generation, 4})),
            "Audio preparation cancelled");

  // The throw has to happen while the lock is held: unwinding through it marks the lock as
  // poisoned. From then on the cache refuses even the window it holds, so this comes last.
  try {
    auto held = cache.entries().lock();
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {}
  const auto broken = read_pcm_window(*source, 0, cache, kNever);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), poisoned_lock_error());
}

// Opening copies the key and takes the backend from the assessment. It fails for a track the
// assessment doesn't list, and for one whose assessment is itself an error it passes on that
// error's text.
TEST(PcmSources, OpenedWithTheAssessedBackend) {
  const auto& wav = tone(Tone::wav);
  auto opened = open_pcm_source(7, testing::assessment_of(wav, {true, std::nullopt, std::nullopt}), audio_track());
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->key, 7U);
  EXPECT_EQ(backend_of(**opened), DecodeBackend::FFmpeg);
  const auto unknown = open_pcm_source(0, testing::assessment_of(wav), audio_track(0, false, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), failed_runtime_error("Unknown assessed track ID"));
  auto refused = std::make_shared<media::AssessedMedia>();
  refused->track_assessments.emplace(0, MediaError::missing_audio_track(0));
  EXPECT_EQ(open_pcm_source(0, refused, audio_track()).error().message, MediaError::missing_audio_track(0).message());
}

}  // namespace
}  // namespace velmor::runtime::pcm_source_test
