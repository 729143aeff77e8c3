// Every frame, asked at its own timestamp in any order, is the frame FFmpeg itself decodes there.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {
namespace {

using testing::Media;
using testing::media;

// Asks one software reader for every frame of a file by its start time and compares the pixels
// with FFmpeg's own decode. The expected starts and RGBA hashes are gathered first, then the
// frames are requested forward, shuffled or backward through the same reader. Position and cached
// frames thus carry over between requests, and an error in reusing them shows up as a wrong start
// or hash.
struct AccuracyCase {
  const char* name;
  Media file;
};

class FrameAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

enum class Order { forward, random, backward };

void check_order(const std::filesystem::path& file, Order order) {
  const std::vector<std::uint64_t> starts = testing::probe_frame_starts(file);
  const std::vector<std::string> hashes = testing::framemd5_rgba(file);
  // Start i and hash i describe the same frame, which holds only if both lists have the same
  // length.
  ASSERT_EQ(starts.size(), hashes.size());
  ASSERT_FALSE(starts.empty());
  auto reader = open_software_video_reader(file, 0);
  ASSERT_TRUE(reader) << reader.error();

  std::vector<std::size_t> indexes(starts.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  if (order == Order::backward) std::reverse(indexes.begin(), indexes.end());
  // The fixed seed repeats the same shuffle from run to run, so a failing order can be reproduced.
  if (order == Order::random) std::shuffle(indexes.begin(), indexes.end(), std::mt19937(35));

  for (std::size_t i : indexes) {
    auto out = seek_video_reader(*reader, starts[i], true, 20'000'000, reader->output_width, reader->output_height);
    ASSERT_TRUE(out) << "frame " << i << ": " << out.error();
    const auto& rgba = std::get<RgbaFrame>(*out);
    EXPECT_EQ(rgba.start, starts[i]) << "frame " << i;
    EXPECT_EQ(testing::md5_hex(rgba.pixels.data(), rgba.pixels.size()), hashes[i]) << "frame " << i;
  }
}

TEST_P(FrameAccuracy, ForwardFramesMatchFfmpeg) { check_order(media(GetParam().file), Order::forward); }
TEST_P(FrameAccuracy, RandomFramesMatchFfmpeg) { check_order(media(GetParam().file), Order::random); }
TEST_P(FrameAccuracy, BackwardFramesMatchFfmpeg) { check_order(media(GetParam().file), Order::backward); }

// Each file runs in all three orders. The name becomes part of the test's name, so it must be
// unique and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Files, FrameAccuracy,
                         ::testing::Values(AccuracyCase{"h264", Media::h264_small}, AccuracyCase{"vfr", Media::vfr},
                                           AccuracyCase{"ts", Media::mpeg_ts}, AccuracyCase{"vp9", Media::vp9_4k},
                                           AccuracyCase{"prores", Media::prores_proxy}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::ffmpeg
