#pragma once
// The sink writer's video-processor passes into the encoders' 4:2:0 pictures, on the band pool,
// vectorised for the best instruction set the processor has (chosen at run time).
//
// RGB32 to BT.709 limited-range 4:2:0: luma from each pixel, chroma from the mean of each 2 × 2
// block (an odd last column or row pairs with itself), in fixed point: every value lies within
// 0.51 of the exact conversion, and grey stays neutral (chroma 128).

#include <cstdint>

namespace velmor::mf::detail {

// RGB32 rows: B, G, R and an unused byte per pixel.
struct Rgb32Rows {
  const std::uint8_t* data = nullptr;
  std::int64_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A 4:2:0 picture: luma rows, then chroma either interleaved (NV12: Cb, Cr pairs in `cb`) or
// planar (`cb` and `cr` rows apart). Chroma rows hold (width + 1) / 2 samples, (height + 1) / 2 rows.
struct Yuv420Planes {
  std::uint8_t* luma = nullptr;
  std::int64_t luma_pitch = 0;
  std::uint8_t* cb = nullptr;
  std::uint8_t* cr = nullptr;  // unused when interleaved
  std::int64_t chroma_pitch = 0;
  bool interleaved = false;
};

void rgb32_to_yuv420(const Rgb32Rows& from, const Yuv420Planes& to);

// NV12 chroma rows into planar Cb and Cr rows (luma is the caller's): `pairs` samples a row.
void split_nv12_chroma(const std::uint8_t* interleaved, std::int64_t pitch, std::uint32_t pairs, std::uint32_t rows,
                       std::uint8_t* cb, std::uint8_t* cr, std::int64_t planar_pitch);

}  // namespace velmor::mf::detail
