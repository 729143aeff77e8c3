#pragma once
// The failed result of the reader's, the audio decoder's and the probe's steps: FFmpeg's or the
// step's own text.

#include <expected>
#include <string>
#include <utility>

namespace velmor::ffmpeg::detail {

[[nodiscard]] inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace velmor::ffmpeg::detail
