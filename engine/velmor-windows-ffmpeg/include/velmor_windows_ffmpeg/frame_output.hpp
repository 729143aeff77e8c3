#pragma once
// What a video reader hands out for one frame.
//
// Software readers give packed RGBA at the requested size; Dolby Vision profile 5 readers give the
// 10-bit planes with the frame's reconstruction parameters, for the compositor to reshape on the
// GPU; hardware readers give a slice of the decoder's texture with its colour facts.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace velmor::gpu {
class Texture2D;
}

namespace velmor::ffmpeg {

// 680 floats of Dolby Vision reconstruction parameters, zero where not written:
//   0-8 YCC→RGB matrix, 9-11 YCC→RGB offset, 12-20 RGB→LMS matrix, 21-22 one minus the horizontal
//   and vertical chroma position ÷ 256, 23 reserved, 24-241 / 242-459 / 460-677 the Y, Cb and Cr
//   reshaping curves (block below), 678-679 reserved.
// A curve block of 218 floats: [0] pivot count (2..9), [1-9] pivots ÷ 1023, then 8 pieces of 26
// floats at [10 + 26p]: [0] method (0 polynomial, 1 MMR), [1] order, then the order + 1 polynomial
// coefficients at [2...], or the MMR constant at [2] and the 7 coefficients of each order j at
// [3 + 7(j − 1)].
struct DoviReconstruction {
  static constexpr std::size_t kFloats = 680;
  static constexpr std::size_t kCurveOffset = 24;
  static constexpr std::size_t kCurveFloats = 218;
  static constexpr std::size_t kPieceFloats = 26;
  std::array<float, kFloats> values{};
};
static_assert(sizeof(DoviReconstruction) == 2720);

struct RgbaFrame {
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 × width bytes each, R G B A
  std::uint64_t start = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DolbyVisionInput {
  std::vector<std::uint16_t> luma;    // width × height, the 10-bit value in the upper bits
  std::vector<std::uint16_t> chroma;  // half-size grid, Cb then Cr per position: width × height ÷ 2
  DoviReconstruction reconstruction;
  std::uint64_t start = 0;
  std::uint32_t width = 0;  // the reader's output size
  std::uint32_t height = 0;
};

// A decoder surface: the texture (a reference that also keeps the decoded frame, and with it the
// surface, alive) and its array slice, the sample format, matrix and range, and the decoded size
// (which may be smaller than the texture). `frame_ref` is the FFmpeg reader's `ReaderFrame` or a
// Media Foundation reader's sample.
struct TextureFrame {
  std::shared_ptr<gpu::Texture2D> texture;
  std::shared_ptr<const void> frame_ref;
  std::uint32_t slice = 0;
  bool p010 = false;   // else NV12
  bool bt709 = false;  // else BT.601
  bool full_range = false;
  std::uint64_t start = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

using VideoFrameOutput = std::variant<RgbaFrame, DolbyVisionInput, TextureFrame>;

[[nodiscard]] inline std::uint64_t output_start(const VideoFrameOutput& output) noexcept {
  return std::visit([](const auto& o) { return o.start; }, output);
}

}  // namespace velmor::ffmpeg
