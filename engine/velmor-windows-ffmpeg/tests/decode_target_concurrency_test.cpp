// The decode-target cell between a session thread and the reader's thread.

#include <sched.h>
#include <thread>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include <velmor_windows_ffmpeg/video_reader.hpp>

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

// The session keeps writing its target and reading the state while the reader decodes. The
// request runs out of stream 0.93 s short of its own target, with the session's target among the
// recent frames, so it ends acknowledged; a request that reaches its target ends cleared.
TEST(DecodeTargetConcurrency, SessionWritesWhileTheReaderDecodes) {
  auto reader = open_single_threaded(testing::media(testing::Media::h264_small));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(read_frame_at(*reader, 20'000'000, 20'000'000, 32, 24));
  const SharedDecodeTarget cell = reader->decode_target;
  set_decode_target(*cell, 29'000'000);

  std::atomic<bool> watching{false};
  std::atomic<bool> done{false};
  std::thread session([&] {
    watching.store(true);
    int polls = 0;
    while (!done.load()) {
      set_decode_target(*cell, 29'000'000);
      polls += decode_target_state(*cell);
    }
    EXPECT_GT(polls, 0);
  });
  while (!watching.load()) std::this_thread::yield();
  auto last = read_frame_at(*reader, 39'000'000, 20'000'000, 32, 24);  // the stream ends at 2.97 s
  done.store(true);
  session.join();
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(decode_target_reached(*cell));

  reader = open_single_threaded(testing::media(testing::Media::h264_small));
  ASSERT_TRUE(reader);
  set_decode_target(*reader->decode_target, 1'000'000);
  ASSERT_TRUE(read_frame_at(*reader, 29'000'000, 20'000'000, 32, 24));
  EXPECT_FALSE(decode_target_reached(*reader->decode_target));
}

}  // namespace
}  // namespace velmor::ffmpeg
