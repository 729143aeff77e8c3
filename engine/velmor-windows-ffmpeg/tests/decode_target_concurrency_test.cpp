// The decode-target cell between a session thread and the reader's thread.

#include <gtest/gtest.h>

#include <thread>

#include <velmor_windows_ffmpeg/video_reader.hpp>
#include "support/media_fixtures.hpp"

namespace velmor::ffmpeg {
namespace {

TEST(DecodeTargetConcurrency, SessionSeesTheAcknowledgementWhileTheReaderDecodesAhead) {
  auto reader = open_scaled_software_video_reader(testing::media(testing::Media::h264_small), 0, 32, 24);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(read_frame_at(*reader, 10'000'000, 20'000'000, 32, 24));  // the frames before 1 s are cached
  const SharedDecodeTarget cell = reader->decode_target;
  set_decode_target(*cell, 9'000'000);

  std::atomic<bool> done{false};
  std::atomic<bool> seen_reached{false};
  std::thread session([&] {
    while (!done.load()) {
      if (decode_target_reached(*cell)) seen_reached.store(true);
    }
  });
  // 0.9 s ahead at 30 fps: the first frames leave more than 16 frames to go.
  ASSERT_TRUE(read_frame_at(*reader, 19'000'000, 20'000'000, 32, 24));
  done.store(true);
  session.join();
  EXPECT_TRUE(seen_reached.load());
  EXPECT_FALSE(decode_target_reached(*cell));  // the last frame reached this request's own target
}

}  // namespace
}  // namespace velmor::ffmpeg
