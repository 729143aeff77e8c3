#pragma once
// Plain repositioning of an opened demuxer.

#include <cstdint>

extern "C" {
struct AVFormatContext;
}

namespace velmor::ffmpeg {

// Seeks `input` to `timestamp_us` (microseconds on the input's own timeline) over the whole
// 64-bit range with no flags; returns 0 or more on success, else the negative FFmpeg error.
// An input whose last read was aborted (its I/O context holds AVERROR_EXIT with end of file set)
// has that state lifted for the attempt, so it reads again after a successful seek; a failed seek
// puts it back. Any other I/O state is left as FFmpeg leaves it.
[[nodiscard]] int seek_ffmpeg_input(AVFormatContext& input, std::int64_t timestamp_us) noexcept;

}  // namespace velmor::ffmpeg
