#pragma once
// The media stand-in's video-processor passes between 4:2:0 forms, on the band pool, vectorised for
// the best instruction set the processor has (chosen at run time): the sink writer's into the
// encoders' pictures and the source reader's 10-bit decoded pictures into NV12.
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

// 10-bit planar 4:2:0 (samples in the low bits of 16-bit words, limited range) to NV12, every
// sample rounded to the nearest 8-bit level ((v + 2) / 4, at most 255): the exact quantisation.
// Pitches in bytes; chroma (width + 1) / 2 samples by (height + 1) / 2 rows.
struct Yuv420p10Planes {
  const std::uint8_t* luma = nullptr;
  std::int64_t luma_pitch = 0;
  const std::uint8_t* cb = nullptr;
  const std::uint8_t* cr = nullptr;
  std::int64_t chroma_pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
void yuv420p10_to_nv12(const Yuv420p10Planes& from, std::uint8_t* luma, std::int64_t luma_pitch, std::uint8_t* chroma,
                       std::int64_t chroma_pitch);

// NV12 chroma rows into planar Cb and Cr rows (luma is the caller's): `pairs` samples a row.
void split_nv12_chroma(const std::uint8_t* interleaved, std::int64_t pitch, std::uint32_t pairs, std::uint32_t rows,
                       std::uint8_t* cb, std::uint8_t* cr, std::int64_t planar_pitch);

}  // namespace velmor::mf::detail
