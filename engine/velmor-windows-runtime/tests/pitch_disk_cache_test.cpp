/*
 * Drives a pitch stream through open_pitch_stream and read_pitch_block with a source whose samples
 * carry their own frame numbers, so a repeated, skipped or misplaced frame shows up as a wrong
 * value. Reader supplies the source callback and logs its calls, the test stretch engine logs what
 * is pushed into it, and Stream holds both beside the cache and its directory. Opening checks
 * speed, size and engine and leaves an empty file; reading then generates samples forward, as far
 * as the asked block needs. A failure stays with the stream and answers later reads, while a
 * cancelled read can be taken up again.
 */
#include <velmor_runtime/pitch_disk_cache.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/pcm_fixtures.hpp"
#include "support/test_stretch_engine.hpp"
#include <velmor_runtime/audio_errors.hpp>

namespace velmor::runtime::pitch_disk_cache_test {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::TempDir;
using testing::test_stretch_factory;
using testing::TestStretchOptions;

using testing::kNever;

// Source frame f sounds as (f, −f), so a stream sample names the source frame behind it.
struct Reader {
  struct Call {
    std::int64_t first;
    std::uint64_t count;
  };
  // Shared, so the copy captured by the callback and the Reader held by the test write to and read
  // from one log.
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  std::function<void(std::vector<float>&)> spoil;  // changes an answer

  // The callback captures copies of both members, so it outlives a temporary such as
  // Reader{}.reader(). It also means that spoil has to be set before this call; a later change
  // never reaches a callback already made.
  [[nodiscard]] PitchSourceReader reader() const {
    return [calls = calls, spoil = spoil](std::int64_t first, std::uint64_t count,
                                          const CancelCallback& cancel) -> AudioResult<std::vector<float>> {
      // Logged before the cancel poll, so a request that ends in cancellation counts as a call
      // too.
      calls->push_back({first, count});
      if (cancel.stop()) return std::unexpected(audio_preparation_cancelled_error());
      std::vector<float> out(count * 2);
      for (std::uint64_t j = 0; j < count; ++j) {
        // A float holds whole numbers exactly up to 16,777,216, far above the frames read here, so
        // the tests can compare for equality.
        out[2 * j] = static_cast<float>(first + static_cast<std::int64_t>(j));
        out[2 * j + 1] = -out[2 * j];
      }
      if (spoil) spoil(out);
      return out;
    };
  }
};

// Takes a count of frames, not of seconds: 96,000 gives the time 2 s at 48 kHz.
SamplingTime seconds(std::int64_t frames) { return *sampling_time_new(frames, 48'000); }

// Members are destroyed in reverse order, so the cache lets go of its file before dir removes the
// directory around it.
struct Stream {
  TempDir dir;
  TestStretchOptions engine;
  Reader source;
  std::shared_ptr<PitchDiskCache> cache;
};

// A stream over source frames [start, start + source) (reversed: walking down from start)
// stretched to `output` frames.
std::unique_ptr<Stream> open_stream(std::int64_t start, std::int64_t source, std::int64_t output,
                                    TestStretchOptions engine = {}, bool reversed = false) {
  auto s = std::make_unique<Stream>();
  s->engine = std::move(engine);
  // A reversed stream is expressed by an end below its start: start 50,000 with 20,000 source
  // frames ends at 30,000.
  const auto end = reversed ? start - source : start + source;
  auto opened = open_pitch_stream(s->source.reader(), seconds(start), seconds(end), seconds(output),
                                  PitchStreamOptions{test_stretch_factory(s->engine), s->dir.path()});
  // ASSERT macros need a function that returns void, so a failed opening is thrown and fails the
  // calling test with its message.
  if (!opened) throw std::runtime_error(opened.error().message);
  s->cache = *opened;
  return s;
}

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PitchDiskCache, AcceptsOnlyTheWideGraphRange) {
  struct Case {
    std::int64_t source;
    std::int64_t output;
    bool opens;
  };
  // Source over output is the speed. 0.25 and 4 still open, 0.24 and 4.01 do not, and the band
  // from 0.8 to 1.2 is refused with both its ends, as are an empty source and an empty output.
  const Case cases[] = {
      {80, 100, false}, {100, 100, false}, {120, 100, false}, {0, 100, false},   {100, 0, false},
      {25, 100, true},  {400, 100, true},  {24, 100, false},  {401, 100, false}, {150, 100, true},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    auto opened = open_pitch_stream(Reader{}.reader(), seconds(0), seconds(c.source), seconds(c.output),
                                    PitchStreamOptions{test_stretch_factory(), dir.path()});
    EXPECT_EQ(opened.has_value(), c.opens) << c.source << "/" << c.output;
    if (!opened) {
      EXPECT_EQ(opened.error().message, "Pitch stream requires the wide graph range");
      EXPECT_EQ(opened.error().code, ErrorCode::failed);
      EXPECT_EQ(files_in(dir.path()), 0U);
    } else {
      EXPECT_EQ(fs::file_size(pitch_cache_path(**opened)), 0U);  // nothing generated on open
      EXPECT_EQ(pitch_cache_path(**opened).filename().string().substr(0, 13), "velmor-pitch-");
      EXPECT_EQ(pitch_cache_path(**opened).extension(), ".pcm");
    }
  }
}

TEST(PitchDiskCache, SixteenGibibytesIsTheLargestStream) {
  const TempDir dir;
  // 2^31 frames of two 4-byte floats are 2^34 bytes, exactly 16 GiB. Opening generates nothing, so
  // the test needs no such disk space.
  const std::int64_t largest = 2'147'483'648;
  auto fits = open_pitch_stream(Reader{}.reader(), seconds(0), seconds(2 * largest), seconds(largest),
                                PitchStreamOptions{test_stretch_factory(), dir.path()});
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(pitch_cache_output_frames(**fits), 2'147'483'648U);
  fits->reset();
  EXPECT_EQ(files_in(dir.path()), 0U);  // released with its last holder

  // One output frame more, with two source frames more to keep the speed at exactly 2, so that
  // size alone can be the reason for the refusal.
  auto over = open_pitch_stream(Reader{}.reader(), seconds(0), seconds(2 * largest + 2), seconds(largest + 1),
                                PitchStreamOptions{test_stretch_factory(), dir.path()});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Pitch-preserving disk cache exceeds 16 GiB budget");
  EXPECT_EQ(over.error().code, ErrorCode::resourceExhausted);
  EXPECT_EQ(files_in(dir.path()), 0U);
}

TEST(PitchDiskCache, EngineFailuresEndTheOpening) {
  TestStretchOptions failing;
  failing.failure = "stretcher unavailable";
  TestStretchOptions late;
  // An engine that reports a latency the stream does not expect is refused at opening, with the
  // stream's own message; the other engine's message comes through unchanged.
  late.latency = 64;
  for (const auto& [options, message] :
       {std::pair{failing, "stretcher unavailable"}, std::pair{late, "Unexpected wide pitch graph latency"}}) {
    const TempDir dir;
    auto opened = open_pitch_stream(Reader{}.reader(), seconds(0), seconds(200), seconds(100),
                                    PitchStreamOptions{test_stretch_factory(options), dir.path()});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, message);
    EXPECT_EQ(opened.error().code, ErrorCode::failed);
    EXPECT_EQ(files_in(dir.path()), 0U);
  }
}

// Stream frame k of a speed-2 stream from source frame 1,000 is source frame 1,000 + 2k.
TEST(PitchDiskCache, BlocksOverlapByOneFrameAndGenerateOnlyAsFarAsAsked) {
  auto s = open_stream(1'000, 40'000, 20'000);
  // A negative frame is clamped to 0 and so lands in the first block.
  const auto first = read_pitch_block(*s->cache, -5, kNever);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->start, 0);
  // A block is 4,096 frames plus the first frame of the next one, as interleaved stereo.
  ASSERT_EQ(first->samples->size(), 2U * 4'097);
  for (std::size_t k = 0; k < 4'097; ++k) {
    ASSERT_EQ((*first->samples)[2 * k], 1'000.0F + 2.0F * static_cast<float>(k)) << k;
    ASSERT_EQ((*first->samples)[2 * k + 1], -(1'000.0F + 2.0F * static_cast<float>(k))) << k;
  }
  // Generation stopped at the first whole cycle past the block: 5 × 1,024 frames.
  EXPECT_EQ(fs::file_size(pitch_cache_path(*s->cache)), 5U * 1'024 * 8);
  // Both the first and the last frame of the block's own 4,096 lead to the same start; 4,096
  // already belongs to the next block, although the first one holds a copy of it.
  for (const std::int64_t frame : {0, 4'095}) {
    const auto same = read_pitch_block(*s->cache, frame, kNever);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->start, 0);
    EXPECT_EQ(*same->samples, *first->samples) << frame;
  }
  const auto second = read_pitch_block(*s->cache, 4'096, kNever);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start, 4'096);
  EXPECT_EQ((*second->samples)[0], (*first->samples)[2 * 4'096]);
  EXPECT_EQ((*second->samples)[1], (*first->samples)[2 * 4'096 + 1]);
}

TEST(PitchDiskCache, AFramePastTheEndGeneratesTheWholeStreamAndReadsSilence) {
  auto s = open_stream(0, 30'000, 15'000);
  const auto past = read_pitch_block(*s->cache, 15'000 + 5'000, kNever);
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_EQ(fs::file_size(pitch_cache_path(*s->cache)), 15'000U * 8);
  // Frame 20,000 lies in block 4, because 20,000 / 4,096 rounds down to 4, and 4 × 4,096 = 16,384.
  // The file still ends at the stream's 15,000 frames; the silence is not written to it.
  EXPECT_EQ(past->start, 16'384);
  EXPECT_EQ(*past->samples, std::vector<float>(2 * 4'097, 0.0F));

  // The last block of the stream is silence after its end.
  const auto last = read_pitch_block(*s->cache, 14'999, kNever);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 12'288);
  // At speed 2 the last stream frame, 14,999, comes from source frame 29,998. Frame 15,000 in the
  // same block is the first one of silence.
  EXPECT_EQ((*last->samples)[2 * (14'999 - 12'288)], 29'998.0F);
  EXPECT_EQ((*last->samples)[2 * (15'000 - 12'288)], 0.0F);
}

TEST(PitchDiskCache, ABackwardsLayerWalksDownFromJustBeforeItsStart) {
  auto s = open_stream(50'000, 20'000, 10'000, {}, true);
  const auto block = read_pitch_block(*s->cache, 0, kNever);
  ASSERT_TRUE(block) << block.error().message;
  ASSERT_GE(s->source.calls->size(), 2U);
  // Chunks are requested in ascending order even when the stream walks down: first [41,808,
  // 50,000), then the 8,192 frames below it. Each is turned round before it reaches the engine.
  EXPECT_EQ((*s->source.calls)[0].first, 50'000 - 8'192);
  EXPECT_EQ((*s->source.calls)[0].count, 8'192U);
  EXPECT_EQ((*s->source.calls)[1].first, 50'000 - 2 * 8'192);
  const auto& pushed = s->engine.log->pushed;
  // 10,000 frames reach past the first chunk of 8,192, so the join between two reversed chunks is
  // checked as well.
  for (std::size_t j = 0; j < 10'000; ++j) ASSERT_EQ(pushed[2 * j], 49'999.0F - static_cast<float>(j)) << j;
  EXPECT_EQ((*block->samples)[0], 49'999.0F);
  EXPECT_EQ((*block->samples)[2], 49'997.0F);
}

TEST(PitchDiskCache, InvalidSourcePcmFailsForGood) {
  // One answer is a frame short, one has a NaN in the right channel of frame 3, and one ends in
  // infinity, so length and finiteness are both checked, the latter up to the last sample.
  const std::function<void(std::vector<float>&)> spoils[] = {
      [](std::vector<float>& v) { v.resize(v.size() - 2); },
      [](std::vector<float>& v) { v[7] = std::numeric_limits<float>::quiet_NaN(); },
      [](std::vector<float>& v) { v.back() = std::numeric_limits<float>::infinity(); },
  };
  for (const auto& spoil : spoils) {
    // Built by hand because open_stream makes the callback before a test could set spoil.
    auto s = std::make_unique<Stream>();
    s->source.spoil = spoil;
    auto opened = open_pitch_stream(s->source.reader(), seconds(0), seconds(20'000), seconds(10'000),
                                    PitchStreamOptions{test_stretch_factory(s->engine), s->dir.path()});
    ASSERT_TRUE(opened);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto read = read_pitch_block(**opened, 0, kNever);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "Invalid pitch source PCM");
      EXPECT_EQ(read.error().code, ErrorCode::failed);
    }
    EXPECT_EQ(s->source.calls->size(), 1U);  // the stored failure answers without reading
  }
}

TEST(PitchDiskCache, ACancelledReadResumesWithoutRepeatingOrSkippingSourceFrames) {
  // Cancelled at the 3rd, 7th and 40th poll: before a chunk read, inside the reader, between cycles.
  for (const int cancel_at : {3, 7, 40}) {
    auto s = open_stream(0, 60'000, 30'000);
    auto polls = std::make_shared<int>(0);
    // Once the count is reached each further poll also says stop, so the read cannot slip past a
    // single cancelled poll. The counter is shared to survive copies of the callback.
    const CancelCallback cancel{[polls, cancel_at] { return ++*polls >= cancel_at; }};
    const auto cancelled = read_pitch_block(*s->cache, 20'000, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "Audio preparation cancelled");
    EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);

    const auto resumed = read_pitch_block(*s->cache, 20'000, kNever);
    ASSERT_TRUE(resumed) << resumed.error().message;
    const auto& pushed = s->engine.log->pushed;
    ASSERT_GE(pushed.size(), 2U * 40'000);
    // The engine's log spans both reads. If the resumed read pushed a chunk twice or lost one, the
    // count 0, 1, 2, … would break at that place.
    for (std::size_t j = 0; j < 40'000; ++j) ASSERT_EQ(pushed[2 * j], static_cast<float>(j)) << cancel_at << " " << j;

    // A stream that was never interrupted gives the reference, so the engine's output has to match
    // too, not just its input.
    auto fresh = open_stream(0, 60'000, 30'000);
    const auto expected = read_pitch_block(*fresh->cache, 20'000, kNever);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*resumed->samples, *expected->samples) << cancel_at;
  }
}

TEST(PitchDiskCache, AnUnderrunDrainsAfterTheInputEndsAndFailsBefore) {
  TestStretchOptions lagging;
  lagging.lag = 3'000;  // more than the 2,112 silent frames: the tail can only drain
  auto drains = open_stream(0, 20'000, 10'000, lagging);
  const auto tail = read_pitch_block(*drains->cache, 8'192, kNever);
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_EQ(fs::file_size(pitch_cache_path(*drains->cache)), 10'000U * 8);
  // Frame k needs source frame 2k + 3,000 < 22,112 pushed: k ≤ 9,555 sound, the rest is silence.
  EXPECT_EQ((*tail->samples)[2 * (9'555 - 8'192)], 19'110.0F);
  for (std::int64_t k = 9'556; k < 10'000; ++k) ASSERT_EQ((*tail->samples)[2 * (k - 8'192)], 0.0F) << k;

  TestStretchOptions starving;
  // The second render starves while most of the 200,000 source frames are still unread, so the
  // shortage is an error here and not the end of the stream.
  starving.starve_at_render = 2;
  auto starves = open_stream(0, 200'000, 100'000, starving);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto read = read_pitch_block(*starves->cache, 4'096, kNever);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Pitch processing starved before source EOF");
  }
  // Blocks already in the file answer the stored failure too.
  EXPECT_FALSE(read_pitch_block(*starves->cache, 0, kNever));
}

TEST(PitchDiskCache, NonFiniteOutputAndFaultsStick) {
  TestStretchOptions nan;
  nan.nan_at_frame = 1'500;
  auto s = open_stream(0, 20'000, 10'000, nan);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Frame 2,000 shares block 0 with the bad frame 1,500, so generating the block has to pass it.
    const auto read = read_pitch_block(*s->cache, 2'000, kNever);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Non-finite pitch output");
  }

  auto faulty = std::make_unique<Stream>();
  faulty->source.spoil = [](std::vector<float>&) { throw std::runtime_error("reader fault"); };
  auto opened = open_pitch_stream(faulty->source.reader(), seconds(0), seconds(20'000), seconds(10'000),
                                  PitchStreamOptions{test_stretch_factory(), faulty->dir.path()});
  ASSERT_TRUE(opened);
  // The reader's exception reaches the first caller as it is. It leaves the stream's lock
  // poisoned, so the next read returns an error instead of throwing or running the reader again.
  EXPECT_THROW((void)read_pitch_block(**opened, 0, kNever), std::runtime_error);
  const auto poisoned = read_pitch_block(**opened, 0, kNever);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmor::runtime::pitch_disk_cache_test
