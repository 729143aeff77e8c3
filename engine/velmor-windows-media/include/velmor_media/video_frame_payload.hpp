#pragma once
// One decoded video frame on its way from a decoder thread to the canvas.
//
// A payload is exactly one of: a slice of a decoder's texture array (two references to the texture
// and, for FFmpeg's hardware decoder, a hold on the decoded frame that owns the slice), packed RGBA
// bytes, or the 16-bit planes of the Dolby Vision profile 5 reconstruction in a block of their own.
// Payloads move; `clone_frame_payload` is the only copy: it adds references for a texture (no
// pixels are copied) and copies the bytes of the other two. Every reference count is atomic, so
// copies may live on the decoder and the canvas threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <velmor_windows_ffmpeg/frame_output.hpp>

namespace velmor::media {

// The decoded frame that owns a texture slice: its last release returns the slice to the decoder.
struct DecoderFrameHold {
  std::shared_ptr<const void> frame;
  std::uint32_t slice = 0;
  bool bt709 = false;
  bool full_range = false;
};

struct VideoFramePayload {
  struct Texture {
    bool ten_bit = false;  // P010 samples for the canvas's own 10-bit import, else the video processor's
    bool bt709 = false;    // else BT.601
    bool full_range = false;
    std::uint32_t array_slice = 0;
    std::shared_ptr<gpu::Texture2D> texture;
    std::shared_ptr<gpu::Texture2D> source_texture;  // held for the payload's whole life
    std::optional<DecoderFrameHold> decoder_frame;
  };
  struct Rgba8 {
    std::vector<std::uint8_t> pixels;  // width × height × 4, R G B A, rows packed
  };
  struct Planes16Block {
    std::vector<std::uint16_t> luma;    // width × height
    std::vector<std::uint16_t> chroma;  // interleaved pairs: width × height ÷ 2 samples
    ffmpeg::DoviReconstruction reconstruction_parameters;
  };
  struct Planes16 {
    std::unique_ptr<Planes16Block> block;
  };
  std::variant<Texture, Rgba8, Planes16> pixels;
};

// A decoded frame with what the canvas compares before importing it again.
struct DecodedFrameEntry {
  VideoFramePayload payload;
  std::int64_t identity = 0;  // the frame's start in ticks
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

[[nodiscard]] VideoFramePayload clone_frame_payload(const VideoFramePayload& payload);

// A reader's output as the canvas takes it: RGBA and Dolby Vision planes are moved, a texture slice
// gets a second reference and the output's frame hold. The size is the output's own.
[[nodiscard]] DecodedFrameEntry to_backend_video_frame(ffmpeg::VideoFrameOutput output);

}  // namespace velmor::media
