// The decode-target cell between a session thread and the reader's thread.

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include <velmor_windows_ffmpeg/video_reader.hpp>
#include "support/media_fixtures.hpp"

namespace velmor::ffmpeg {
namespace {

// Opens a reader that decodes on the calling thread alone: FFmpeg's frame threads synchronise in
// code the thread sanitiser does not see, and this test is about the cell between our two threads.
ReaderResult<VideoReader> open_single_threaded(const std::filesystem::path& file) {
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof one, &one);
  auto reader = open_scaled_software_video_reader(file, 0, 32, 24);
  sched_setaffinity(0, sizeof saved, &saved);
  return reader;
}

TEST(DecodeTargetConcurrency, SessionSeesTheAcknowledgementWhileTheReaderDecodesAhead) {
  auto reader = open_single_threaded(testing::media(testing::Media::h264_small));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(read_frame_at(*reader, 10'000'000, 20'000'000, 32, 24));  // the frames before 1 s are cached
  const SharedDecodeTarget cell = reader->decode_target;
  set_decode_target(*cell, 9'000'000);

  std::atomic<bool> watching{false};
  std::atomic<bool> done{false};
  std::atomic<bool> seen_reached{false};
  std::thread session([&] {
    watching.store(true);
    while (!done.load()) {
      if (decode_target_reached(*cell)) seen_reached.store(true);
    }
  });
  while (!watching.load()) std::this_thread::yield();
  // 1.9 s ahead at 30 fps: the first frames leave more than 16 frames (and 1.5 keyframe distances once
  // the target has left the recent frames) to go.
  EXPECT_TRUE(read_frame_at(*reader, 29'000'000, 20'000'000, 32, 24));
  done.store(true);
  session.join();
  EXPECT_TRUE(seen_reached.load());
  EXPECT_FALSE(decode_target_reached(*cell));  // the last frame reached this request's own target
}

}  // namespace
}  // namespace velmor::ffmpeg
