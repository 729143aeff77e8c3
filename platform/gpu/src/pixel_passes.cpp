#include <hwy/highway.h>

#include <bit>
#include <velmor_gpu/pixel_passes.hpp>

namespace velmor::gpu {
namespace hn = hwy::HWY_NAMESPACE;

float half_to_float(std::uint16_t half) noexcept { return static_cast<float>(std::bit_cast<_Float16>(half)); }

std::uint16_t float_to_half(float value) noexcept { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value)); }

void halves_to_unorm8(const std::uint16_t* src, std::uint8_t* dst, std::size_t count) noexcept {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const hn::Rebind<std::int32_t, decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(df)> du8;
  const auto zero = hn::Zero(df);
  const auto one = hn::Set(df, 1.0f);
  const auto scale = hn::Set(df, 255.0f);
  const auto half = hn::Set(df, 0.5f);
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    auto v = hn::PromoteTo(df, hn::LoadU(dh, reinterpret_cast<const hwy::float16_t*>(src + i)));
    v = hn::MulAdd(hn::Min(hn::Max(v, zero), one), scale, half);
    hn::StoreU(hn::DemoteTo(du8, hn::ConvertTo(di, v)), du8, dst + i);
  }
  for (; i < count; ++i) {
    auto v = half_to_float(src[i]);
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN goes to 0
    dst[i] = static_cast<std::uint8_t>(v * 255.0f + 0.5f);
  }
}

void swap_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) noexcept {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t lanes = hn::Lanes(d8);
  // Per 4-byte pixel: byte 2, 1, 0, 3.
  alignas(16) static constexpr std::uint8_t kOrder[64] = {
      2,  1,  0,  3,  6,  5,  4,  7,  10, 9,  8,  11, 14, 13, 12, 15, 18, 17, 16, 19, 22, 21,
      20, 23, 26, 25, 24, 27, 30, 29, 28, 31, 34, 33, 32, 35, 38, 37, 36, 39, 42, 41, 40, 43,
      46, 45, 44, 47, 50, 49, 48, 51, 54, 53, 52, 55, 58, 57, 56, 59, 62, 61, 60, 63};
  std::size_t bytes = pixels * 4;
  std::size_t i = 0;
  if (lanes <= 64 && lanes >= 16) {
    const auto order = hn::LoadDup128(d8, kOrder);
    for (; i + lanes <= bytes; i += lanes) {
      hn::StoreU(hn::TableLookupBytes(hn::LoadU(d8, src + i), order), d8, dst + i);
    }
  }
  for (; i < bytes; i += 4) {
    std::uint8_t b = src[i];
    std::uint8_t r = src[i + 2];
    dst[i] = r;
    dst[i + 1] = src[i + 1];
    dst[i + 2] = b;
    dst[i + 3] = src[i + 3];
  }
}

}  // namespace velmor::gpu
