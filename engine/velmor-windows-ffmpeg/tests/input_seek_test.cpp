// Repositioning a demuxer whose last read was aborted.

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "support/media_fixtures.hpp"
#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_windows_ffmpeg/input_seek.hpp>

namespace velmor::ffmpeg {
namespace {

using testing::Media;
using testing::media;

// Puts a demuxer into the state an aborted read leaves behind and checks what a seek does to it. A
// successful seek must clear the end-of-file flag and the exit error so that reading can go on,
// while a failed one must put both back. Files serve for seeks that succeed, a pipe for one that
// cannot.
FormatContextPtr open_input(const std::string& url, const char* format = nullptr) {
  AVFormatContext* raw = nullptr;
  const AVInputFormat* input_format = format != nullptr ? av_find_input_format(format) : nullptr;
  EXPECT_EQ(avformat_open_input(&raw, url.c_str(), input_format, nullptr), 0) << url;
  return FormatContextPtr(raw);
}

void enter_exit_state(AVFormatContext& input) {
  input.pb->eof_reached = 1;
  input.pb->error = AVERROR_EXIT;
}

TEST(SeekFfmpegInput, SuccessLiftsTheExitState) {
  FormatContextPtr input = open_input(media(Media::h264_small).string());
  enter_exit_state(*input);
  EXPECT_GE(seek_ffmpeg_input(*input, 1'000'000), 0);
  EXPECT_EQ(input->pb->eof_reached, 0);
  EXPECT_EQ(input->pb->error, 0);
  // Reading a packet shows that the demuxer really works again, beyond the two cleared fields.
  PacketPtr packet = allocate_packet();
  EXPECT_EQ(av_read_frame(input.get(), packet.get()), 0);
}

TEST(SeekFfmpegInput, FailureRestoresTheExitState) {
  // Writing to a pipe whose reader is gone would otherwise end the process; ignored, the signal
  // becomes a failed write that ends the writer's loop.
  std::signal(SIGPIPE, SIG_IGN);
  std::ifstream file(media(Media::mpeg_ts), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe buffers little, so writing the whole file from this thread could block before the
  // demuxer starts reading.
  std::thread writer([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  {
    FormatContextPtr input = open_input("pipe:" + std::to_string(fds[0]), "mpegts");
    ASSERT_NE(input, nullptr);
    enter_exit_state(*input);
    // A pipe cannot be searched for a time beyond what it has buffered.
    const int result = seek_ffmpeg_input(*input, 4'000'000);
    EXPECT_LT(result, 0);
    EXPECT_EQ(input->pb->eof_reached, 1);
    EXPECT_EQ(input->pb->error, AVERROR_EXIT);
  }
  ::close(fds[0]);
  // The read end must be closed before joining: a writer still blocked on a full pipe then gets an
  // error and finishes.
  writer.join();
}

TEST(SeekFfmpegInput, OtherErrorsAreLeftAlone) {
  FormatContextPtr input = open_input(media(Media::h264_small).string());
  // Not the exit error, so the seek must leave it in place whatever its own result.
  input->pb->error = AVERROR(EIO);
  (void)seek_ffmpeg_input(*input, 0);
  EXPECT_EQ(input->pb->error, AVERROR(EIO));
}

TEST(SeekFfmpegInput, LargestTimestampPassesUnchanged) {
  FormatContextPtr input = open_input(media(Media::h264_small).string());
  // FFmpeg picks the last position it can; the full bounds accept it.
  EXPECT_GE(seek_ffmpeg_input(*input, std::numeric_limits<std::int64_t>::max()), 0);
}

}  // namespace
}  // namespace velmor::ffmpeg
