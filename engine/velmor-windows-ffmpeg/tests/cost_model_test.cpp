// The reader's pure decisions: seek or decode on, the cost estimates, the decode-target
// acknowledgement and the recent-frames cache.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <velmor_windows_ffmpeg/cost_model.hpp>
#include <velmor_windows_ffmpeg/decode_target.hpp>
#include <velmor_windows_ffmpeg/recent_frames.hpp>

namespace velmor::ffmpeg::cost_model_test {
namespace {

// Checks the reader's decision functions without opening a stream: the tests fill in plain inputs,
// a decode-target cell or a cache by hand and compare the results with worked numbers. Times are
// in ticks of 100 ns, so a second is 10,000,000 ticks and a frame at 25 per second is 400,000. The
// cache tests push frames that carry a buffer but no picture, because what they check is byte
// counts and time ranges. Within a test the steps build on one another: later expectations depend
// on what earlier calls left in the cell or cache.
constexpr std::uint64_t kSecond = 10'000'000;
constexpr std::uint64_t kFrame25 = 400'000;

SeekCostInputs hardware_reader_at(std::uint64_t position, std::uint64_t current, std::uint64_t keyframe, double decode,
                                  double seek) {
  SeekCostInputs in;
  in.hardware = true;
  in.seek_enabled = true;
  in.last_request_time = position;
  in.current_frame_start = current;
  in.frame_duration = kFrame25;
  in.keyframe = keyframe;
  in.decode_cost_ms = decode;
  in.seek_cost_ms = seek;
  return in;
}

TEST(ShouldSeekInsteadOfDecoding, WeighsDecodingAgainstASeek) {
  struct Case {
    const char* name;
    SeekCostInputs in;
    std::uint64_t target;
    SeekVerdict verdict;
  };
  // Integer ticks for 10.2 s. The three copies below change one field each, so an undecided
  // verdict can be put down to that field alone.
  const SeekCostInputs near = hardware_reader_at(10 * kSecond, 10 * kSecond, 102 * kSecond / 10, 2, 5);
  SeekCostInputs software = near;
  software.hardware = false;
  SeekCostInputs no_seeking = near;
  no_seeking.seek_enabled = false;
  SeekCostInputs no_keyframe = near;
  no_keyframe.keyframe.reset();
  const std::vector<Case> cases = {
      // 10 frames × 2 = 20 against ((5 + 8) × 2 + 5) × 1.25 + 0.5 = 39.25
      {"keyframe 0.2 s back", near, 104 * kSecond / 10, SeekVerdict::decode},
      // 250 × 2 = 500 against ((25 + 8) × 2 + 30) × 1.25 + 0.5 = 120.5
      {"10 s ahead", hardware_reader_at(10 * kSecond, 10 * kSecond, 19 * kSecond, 2, 30), 20 * kSecond,
       SeekVerdict::seek},
      {"keyframe before the current frame", hardware_reader_at(10 * kSecond, 10 * kSecond, 9 * kSecond, 2, 30),
       60 * kSecond, SeekVerdict::decode},
      {"target at the current frame", near, 10 * kSecond, SeekVerdict::undecided},
      {"software reader", software, 20 * kSecond, SeekVerdict::undecided},
      {"seeking disabled", no_seeking, 20 * kSecond, SeekVerdict::undecided},
      {"no indexed keyframe", no_keyframe, 20 * kSecond, SeekVerdict::undecided},
  };
  for (const Case& c : cases) EXPECT_EQ(should_seek_instead_of_decoding(c.in, c.target), c.verdict) << c.name;
}

TEST(CostEstimates, BlendClampedSamples) {
  // 100 over 50 frames is a sample of 2, and the new estimate is 0.8 × 0.2 + 0.2 × 2 = 0.56.
  EXPECT_DOUBLE_EQ(update_decode_cost_estimate(0.2, 100, 50), 0.56);
  // No frames gives no sample, so the old estimate stays instead of being divided by zero.
  EXPECT_DOUBLE_EQ(update_decode_cost_estimate(0.2, 100, 0), 0.2);
  // The sample would be 1000 for one frame but counts as 5, so one stall cannot swamp the
  // estimate.
  EXPECT_DOUBLE_EQ(update_decode_cost_estimate(0.2, 1000, 1), 0.8 * 0.2 + 0.2 * 5);
  // 0.8 × 0.5 + 0.2 × 10 = 2.4: a sample of 40 counts as 10. At the low end a sample of 0 counts
  // as 0.02.
  EXPECT_DOUBLE_EQ(update_seek_cost_estimate(0.5, 40), 2.4);
  EXPECT_DOUBLE_EQ(update_seek_cost_estimate(0.5, 0), 0.8 * 0.5 + 0.2 * 0.02);
}

TEST(FrameDuration, TruncatesAndSaturates) {
  EXPECT_EQ(frame_duration_ticks({25, 1}), kFrame25);
  // 10,000,000 × 1001 / 30000 is 333,666.67, and the fraction is dropped rather than rounded.
  EXPECT_EQ(frame_duration_ticks({30000, 1001}), 333'666u);
  // One frame in 2,000,000,000 s lasts 2 × 10^16 ticks, far beyond 32 bits but still within 64.
  EXPECT_EQ(frame_duration_ticks({1, 2'000'000'000}), 20'000'000'000'000'000u);
  EXPECT_FALSE(is_plausible_frame_rate(2000, 1));
  EXPECT_FALSE(is_plausible_frame_rate(0, 0));
  EXPECT_TRUE(is_plausible_frame_rate(30000, 1001));
}

TEST(AcknowledgeDecodeTarget, NeedsMoreThanSixteenFramesAhead) {
  DecodeTargetCell cell;
  set_decode_target(cell, 5 * kSecond);
  // The lead of 40 frames (1.6 s) is above the bar of 16 frames (0.64 s).
  acknowledge_decode_target(cell, 5 * kSecond, 40 * kFrame25, 0, kFrame25);
  EXPECT_TRUE(decode_target_reached(cell));
  EXPECT_EQ(decode_target_state(cell), 2);
  // Exactly 16 frames is not enough, and the call takes the state back from 2 (reached) to 1
  // (target set, not reached).
  acknowledge_decode_target(cell, 5 * kSecond, 16 * kFrame25, 0, kFrame25);
  EXPECT_FALSE(decode_target_reached(cell));
  EXPECT_EQ(decode_target_state(cell), 1);
  // A keyframe 2 s back raises the bar to 3 s.
  acknowledge_decode_target(cell, 5 * kSecond, 3 * kSecond, 2 * kSecond, kFrame25);
  EXPECT_FALSE(decode_target_reached(cell));
  // The bar is one and a half times the keyframe distance, 3 × 2 s / 2 = 3 s. It must be exceeded,
  // so one extra tick decides.
  acknowledge_decode_target(cell, 5 * kSecond, 3 * kSecond + 1, 2 * kSecond, kFrame25);
  EXPECT_TRUE(decode_target_reached(cell));
  // With a frame duration of 0 even a lead just below the 64-bit maximum does not acknowledge the
  // target.
  acknowledge_decode_target(cell, 5 * kSecond, ~0ull - 1, 0, 0);
  EXPECT_FALSE(decode_target_reached(cell));
  acknowledge_decode_target(cell, 5 * kSecond, ~0ull / 2, ~0ull, kFrame25);  // 3 × k saturates, then halves
  EXPECT_FALSE(decode_target_reached(cell));
  set_decode_target(cell, std::nullopt);
  EXPECT_EQ(decode_target(cell), std::nullopt);
}

// A software frame of `bytes` in one buffer.
SharedReaderFrame frame_at(std::uint64_t start, int bytes = 1000) {
  FramePtr frame = allocate_frame();
  // The cache measures a frame by its buffers, so this one allocation sets the size it is charged
  // for.
  frame->buf[0] = av_buffer_alloc(static_cast<std::size_t>(bytes));
  return std::make_shared<const ReaderFrame>(ReaderFrame{start, std::move(frame)});
}

TEST(RecentFrames, KeepsTheNewestWithinBothLimits) {
  RecentFrames cache = RecentFrames::with_limits(false);
  EXPECT_EQ(cache.max_frames, 8u);
  EXPECT_EQ(cache.max_bytes, 33'554'432u);
  // Frame i covers [10i, 10i + 10). Ten pushes against a limit of eight drop the two oldest,
  // leaving starts 20 to 90.
  for (std::uint64_t i = 0; i < 10; ++i) push_recent_frame(cache, frame_at(i * 10), i * 10 + 10);
  ASSERT_EQ(cache.entries.size(), 8u);
  EXPECT_EQ(cache.bytes, 8000u);
  EXPECT_EQ(find_recent_frame(cache, 15), nullptr);  // evicted
  EXPECT_EQ(find_recent_frame(cache, 25)->start, 20u);
  EXPECT_EQ(find_recent_frame(cache, 99)->start, 90u);
  EXPECT_EQ(find_recent_frame(cache, 100), nullptr);  // ends are exclusive

  cache.max_bytes = 3500;
  // Of the eight 1000-byte frames the two newest stay: 2 × 1000 + 1500 = 3500, which the limit
  // still allows.
  push_recent_frame(cache, frame_at(200, 1500), 210);
  EXPECT_EQ(cache.bytes, 3500u);
  EXPECT_EQ(cache.entries.size(), 3u);
  push_recent_frame(cache, frame_at(300, 3501), 310);  // larger than the whole limit
  EXPECT_EQ(find_recent_frame(cache, 300), nullptr);

  // A frame with the same start replaces the older one.
  push_recent_frame(cache, frame_at(200, 500), 205);
  // The older entry ran to 210 and would have answered 207; its replacement ends at 205.
  EXPECT_EQ(find_recent_frame(cache, 207), nullptr);
  EXPECT_EQ(find_recent_frame(cache, 203)->start, 200u);

  EXPECT_EQ(RecentFrames::with_limits(true).max_frames, 32u);
  EXPECT_EQ(RecentFrames::with_limits(true).max_bytes, 134'217'728u);
}

TEST(RecentFrames, NonIncreasingTimeDisablesTheCache) {
  RecentFrames cache = RecentFrames::with_limits(false);
  push_recent_frame(cache, frame_at(0), 10);
  // Start and end are both 10, an empty range that no lookup could match. It switches the cache
  // off, empties it and makes later pushes do nothing.
  push_recent_frame(cache, frame_at(10), 10);
  EXPECT_FALSE(cache.enabled);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(cache.bytes, 0u);
  push_recent_frame(cache, frame_at(20), 30);
  EXPECT_EQ(find_recent_frame(cache, 25), nullptr);
}

TEST(RecentFrames, FramesWithoutMeasurableBuffersAreNotKept) {
  RecentFrames cache = RecentFrames::with_limits(false);
  // A newly allocated frame has no buffers, so its size cannot be charged against the byte limit.
  push_recent_frame(cache, std::make_shared<const ReaderFrame>(ReaderFrame{0, allocate_frame()}), 10);
  EXPECT_TRUE(cache.entries.empty());
}

}  // namespace
}  // namespace velmor::ffmpeg::cost_model_test
