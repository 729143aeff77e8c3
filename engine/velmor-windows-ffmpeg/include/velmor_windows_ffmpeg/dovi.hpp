#pragma once
// Dolby Vision: which streams the reader accepts, and the reconstruction parameters of a frame.

#include <cstdint>

#include <velmor_windows_ffmpeg/frame_output.hpp>

extern "C" {
struct AVStream;
struct AVFrame;
}

namespace velmor::ffmpeg {

enum class DolbyVisionKind : std::uint8_t {
  none,      // not Dolby Vision, or a base layer decoded as ordinary video
  profile5,  // decoded for reconstruction
  unsupported,
};

// Reads the stream's Dolby Vision configuration record: none without one; unsupported when it is
// shorter than 8 bytes; profile 5 when byte 2 says so; else a base-layer compatibility ID (byte 7)
// of 1, 2 or 4 decodes as ordinary video and any other is unsupported.
[[nodiscard]] DolbyVisionKind classify_dolby_vision(const AVStream& stream) noexcept;

// Fills `record` from the frame's Dolby Vision RPU metadata; returns 0, or a negative FFmpeg error
// when the metadata is missing or outside what reconstruction handles (10-bit full-range base
// layer without residual, known mappings, valid pivots). `fallback_chroma_location` (an
// AVChromaLocation) stands in when the frame names none. On failure the record is to be discarded.
[[nodiscard]] int extract_dovi_reconstruction(const AVFrame& frame, int fallback_chroma_location,
                                              DoviReconstruction& record) noexcept;

}  // namespace velmor::ffmpeg
