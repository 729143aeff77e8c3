#pragma once
// Putting a freshly opened reader in an old one's place.

#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg::detail {

// Opens the reader's file again at its output size and puts the fresh reader in its place, which
// keeps the old decode-target cell (acknowledgement cleared): the session keeps addressing the
// cell it was given. On failure the reader is left as it was.
// With an interrupt, the open asks it and fails with "video decode interrupted".
[[nodiscard]] ReaderResult<void> replace_with_fresh_reader(VideoReader& reader, DecodeInterrupt interrupt = {});

}  // namespace velmor::ffmpeg::detail
