#pragma once
// A video stream's display rotation, and decoded pictures turned upright by it.
//
// Phones record the picture as the sensor sees it and put the turn in the container's display
// matrix. Every reader of the media layer turns decoded pictures by it, so that sizes and pixels
// are the upright picture on every road.

#include <velmor_base/ffmpeg_handles.hpp>

extern "C" {
struct AVStream;
}

namespace velmor::ffmpeg {

// The clockwise turn (0, 90, 180 or 270 degrees) that shows the stream's pictures upright; 0
// without a display matrix, and for a mirroring matrix or an angle that is not a quarter turn.
[[nodiscard]] int display_rotation_of(const AVStream& stream) noexcept;

// Whether the turn swaps width and height.
[[nodiscard]] bool rotates_size(int degrees) noexcept;

// Whether rotate_frame turns pictures of the pixel format (an AVPixelFormat) by `degrees`: planar
// and packed formats whose chroma grid keeps its shape under the turn (4:2:0, 4:4:4, RGB, grey).
[[nodiscard]] bool can_rotate(int pixel_format, int degrees) noexcept;

// A new frame holding `frame` turned clockwise by 90, 180 or 270 degrees, with its properties
// (timestamps, colour tags) copied; null for another angle, a format can_rotate refuses, or when
// FFmpeg cannot allocate.
[[nodiscard]] FramePtr rotate_frame(const AVFrame& frame, int degrees);

}  // namespace velmor::ffmpeg
