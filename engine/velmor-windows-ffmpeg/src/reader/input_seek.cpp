/*
 * Seeks to a microsecond timestamp after lifting an AVERROR_EXIT that an interrupted read left on
 * the I/O context.
 */
#include <velmor_windows_ffmpeg/input_seek.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include <limits>

namespace velmor::ffmpeg {

int seek_ffmpeg_input(AVFormatContext& input, std::int64_t timestamp_us) noexcept {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  AVIOContext* pb = input.pb;
  if (pb == nullptr || pb->error != AVERROR_EXIT) {
    return avformat_seek_file(&input, -1, lowest, timestamp_us, highest, 0);
  }
  pb->eof_reached = 0;
  pb->error = 0;
  const int result = avformat_seek_file(&input, -1, lowest, timestamp_us, highest, 0);
  // A failed seek restores the interrupted state, so the next call takes this same path again.
  if (result < 0) {
    pb->eof_reached = 1;
    pb->error = AVERROR_EXIT;
  }
  return result;
}

}  // namespace velmor::ffmpeg
