// The video processor: NV12 to B8G8R8A8. The row conversion is compiled for every instruction set
// and dispatched at run time to the best one the processor has.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target includes whatever this names, once per target. Each pass adds a
// ConvertRow in its own HWY_NAMESPACE, while the VELMOR_GPU_VIDEO_ROWS guard and HWY_ONCE keep
// everything else to one definition.
#define HWY_TARGET_INCLUDE "video.cpp"
// clang-format off: these two come first, as foreach_target includes this file again per target
#include <hwy/foreach_target.h>  // includes this file again for every target
#include <hwy/highway.h>
// clang-format on

#include <velmor_gpu/video.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <velmor_gpu/band_pool.hpp>

#ifndef VELMOR_GPU_VIDEO_ROWS
#define VELMOR_GPU_VIDEO_ROWS
namespace velmor::gpu::video_rows {

// YCbCr to RGB in 16.16 fixed point: value = (y_gain (Y - y_offset) + c (C - 128) + 0.5) >> 16.
struct Coefficients {
  // The gains are scaled by 65536, but y_offset is a plain 8-bit level. cb_g and cr_g are
  // negative, so the row code only ever adds terms.
  std::int32_t y_offset, y_gain, cr_r, cb_g, cr_g, cb_b;
};

// Adding 32768, half of 65536, rounds to nearest. Limited-range white, Y = 235, gives 219 * 76309
// = 16711671, which comes out as 255. Sums below zero or above 255 are clamped.
inline std::uint8_t clamp_byte(std::int32_t fixed) noexcept {
  return static_cast<std::uint8_t>(std::clamp((fixed + 32768) >> 16, 0, 255));
}

}  // namespace velmor::gpu::video_rows
#endif

// Code from here to HWY_AFTER_NAMESPACE may use the current target's instructions, so it must be
// reached only through the dispatch.
HWY_BEFORE_NAMESPACE();
namespace velmor::gpu::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using video_rows::clamp_byte;
using video_rows::Coefficients;

// One row: `width` pixels of luma and their chroma pairs into B, G, R, 255. Whole chroma pairs go
// through vectors of 32-bit lanes, the rest one pixel at a time; both compute the same values.
void ConvertRow(const Coefficients& k, const std::uint8_t* luma, const std::uint8_t* chroma, std::uint8_t* out,
                std::uint32_t width) {
  // One 32-bit lane stands for one output pixel; d8 has the same number of lanes, so a load takes
  // just as many bytes as there are pixels.
  const hn::ScalableTag<std::int32_t> di;
  const hn::Rebind<std::uint8_t, decltype(di)> d8;
  const hn::RebindToUnsigned<decltype(di)> du;
  const std::size_t lanes = hn::Lanes(di);
  const auto offset = hn::Set(di, k.y_offset), y_gain = hn::Set(di, k.y_gain);
  const auto cr_r = hn::Set(di, k.cr_r), cb_g = hn::Set(di, k.cb_g), cr_g = hn::Set(di, k.cr_g),
             cb_b = hn::Set(di, k.cb_b);
  const auto half = hn::Set(di, 32768), c128 = hn::Set(di, 128), zero = hn::Zero(di), top = hn::Set(di, 255);
  const auto opaque = hn::Set(du, 0xFF000000U);
  // The vector form of clamp_byte: the two must stay in step, or pixels in the tail of a row would
  // differ from the rest.
  auto channel = [&](hn::Vec<decltype(di)> v) {
    return hn::Min(hn::Max(hn::ShiftRight<16>(hn::Add(v, half)), zero), top);
  };
  std::uint32_t x = 0;
  // A single-lane vector cannot hold a Cb, Cr pair, so such a target leaves the whole row to the
  // loop below. An even lane count also keeps x even, so lane 0 is a Cb.
  if (lanes % 2 == 0) {
    for (; x + lanes <= width; x += static_cast<std::uint32_t>(lanes)) {
      auto l = hn::Mul(hn::Sub(hn::PromoteTo(di, hn::LoadU(d8, luma + x)), offset), y_gain);
      auto uv = hn::Sub(hn::PromoteTo(di, hn::LoadU(d8, chroma + x)), c128);
      // The lanes hold Cb, Cr, Cb, Cr; each value is copied to its neighbour so that both pixels
      // of a pair share one chroma sample.
      auto cb = hn::DupEven(uv), cr = hn::DupOdd(uv);
      auto r = channel(hn::Add(hn::Mul(cr_r, cr), l));
      auto g = channel(hn::Add(hn::Mul(cr_g, cr), hn::Add(hn::Mul(cb_g, cb), l)));
      auto b = channel(hn::Add(hn::Mul(cb_b, cb), l));
      // Blue is in the low byte and alpha in the high one, which a little-endian store lays out as
      // B, G, R, 255.
      auto packed = hn::Or(hn::BitCast(du, hn::Or(b, hn::Or(hn::ShiftLeft<8>(g), hn::ShiftLeft<16>(r)))), opaque);
      hn::StoreU(packed, du, reinterpret_cast<std::uint32_t*>(out + std::size_t{x} * 4));
    }
  }
  for (; x < width; ++x) {
    std::int32_t l = k.y_gain * (luma[x] - k.y_offset);
    // Pixels 6 and 7 both read chroma bytes 6 and 7. With an odd width the last pixel still reads
    // a whole pair: width 5 reads chroma byte 5.
    std::int32_t cb = chroma[x & ~1U] - 128;
    std::int32_t cr = chroma[x | 1U] - 128;
    out[x * 4] = clamp_byte(l + k.cb_b * cb);
    out[x * 4 + 1] = clamp_byte(l + k.cb_g * cb + k.cr_g * cr);
    out[x * 4 + 2] = clamp_byte(l + k.cr_r * cr);
    out[x * 4 + 3] = 255;
  }
}

}  // namespace velmor::gpu::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmor::gpu {
namespace {

using video_rows::Coefficients;
HWY_EXPORT(ConvertRow);

// Refuses empty and inverted rectangles. The sign and order tests come first, so right and bottom
// are positive by the time they are cast to unsigned.
bool rect_within(const Rect& r, std::uint32_t width, std::uint32_t height) noexcept {
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top &&
         static_cast<std::uint32_t>(r.right) <= width && static_cast<std::uint32_t>(r.bottom) <= height;
}

// Limited range stretches 219 luma steps and 224 chroma steps to 255. For limited BT.709, cr_r is
// 2 * 0.7874 * 255 / 224 * 65536, rounded to 117489.
Coefficients coefficients(const VideoColorSpace& space) noexcept {
  double kr = space.bt709 ? 0.2126 : 0.299;
  double kb = space.bt709 ? 0.0722 : 0.114;
  double kg = 1.0 - kr - kb;
  double y_scale = space.full_range ? 1.0 : 255.0 / 219.0;
  double c_scale = space.full_range ? 1.0 : 255.0 / 224.0;
  auto fixed = [](double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); };
  return Coefficients{space.full_range ? 0 : 16,
                      fixed(y_scale),
                      fixed(2.0 * (1.0 - kr) * c_scale),
                      fixed(-2.0 * kb * (1.0 - kb) / kg * c_scale),
                      fixed(-2.0 * kr * (1.0 - kr) / kg * c_scale),
                      fixed(2.0 * (1.0 - kb) * c_scale)};
}

}  // namespace

HRESULT VideoProcessor::Blt(const VideoProcessorOutputView& output, const VideoProcessorInputView& input) {
  const auto& in = input.texture();
  const auto& out = output.texture();
  if (auto lost = in.GetDevice()->GetDeviceRemovedReason(); com::failed(lost)) return lost;
  const auto& id = in.GetDesc();
  const auto& od = out.GetDesc();
  if (!rect_within(source_, id.width, id.height) || !rect_within(dest_, od.width, od.height) ||
      !rect_within(target_, od.width, od.height)) {
    return com::E_INVALIDARG;
  }
  auto width = static_cast<std::uint32_t>(source_.right - source_.left);
  auto height = static_cast<std::uint32_t>(source_.bottom - source_.top);
  // Rows are copied one to one, so scaling is refused. The source must start on an even column and
  // row, because ConvertRow takes its first pixel as the start of a chroma pair.
  if (dest_.right - dest_.left != source_.right - source_.left ||
      dest_.bottom - dest_.top != source_.bottom - source_.top || source_.left % 2 != 0 || source_.top % 2 != 0) {
    return com::E_NOTIMPL;
  }
  const auto k = coefficients(stream_space_);
  auto pitch = std::size_t{in.row_pitch()};
  const auto* slice = in.pixels(input.slice()).data();
  auto out_pitch = std::size_t{out.row_pitch()};
  auto* target = out.pixels().data() + std::size_t(dest_.top) * out_pitch + std::size_t(dest_.left) * 4;
  auto left = std::size_t(source_.left);
  auto top = std::size_t(source_.top);
  // Each row writes only its own output row, so bands can run side by side. The lambda borrows
  // locals, so every band must finish before run_bands returns.
  run_bands(height, [&](std::uint32_t begin, std::uint32_t end) {
    for (auto y = begin; y < end; ++y) {
      const auto* luma = slice + (top + y) * pitch + left;
      // Chroma rows follow the id.height luma rows, one for every two: at height 1088, luma row 5
      // uses row 1090. Each pair takes two bytes, so left is the same byte offset in both planes.
      const auto* chroma = slice + (id.height + (top + y) / 2) * pitch + left;
      HWY_DYNAMIC_DISPATCH(ConvertRow)(k, luma, chroma, target + std::size_t{y} * out_pitch, width);
    }
  });
  return com::S_OK;
}

Result<std::shared_ptr<VideoProcessorEnumerator>> VideoDevice::CreateVideoProcessorEnumerator(
    const VideoContentDesc& desc) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<VideoProcessorEnumerator>(desc);
}

Result<std::shared_ptr<VideoProcessor>> VideoDevice::CreateVideoProcessor(const VideoProcessorEnumerator& e,
                                                                          std::uint32_t rate_conversion_index) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  // Index 0 is the only rate conversion accepted.
  if (rate_conversion_index != 0) return std::unexpected(com::E_INVALIDARG);
  return std::make_shared<VideoProcessor>(e.desc());
}

Result<std::shared_ptr<VideoProcessorInputView>> VideoDevice::CreateVideoProcessorInputView(
    std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator&, std::uint32_t array_slice) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  // The null test must stay first, as the others dereference the texture. Blt relies on the format
  // and slice checks made here and does not repeat them.
  if (texture == nullptr || texture->device_identity() != device_.get() || texture->GetDesc().format != Format::NV12 ||
      array_slice >= texture->GetDesc().array_size) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<VideoProcessorInputView>(std::move(texture), array_slice);
}

Result<std::shared_ptr<VideoProcessorOutputView>> VideoDevice::CreateVideoProcessorOutputView(
    std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator&) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  // Blt writes four bytes per pixel in B, G, R, A order without looking at the format, so this
  // check is what keeps other layouts out.
  if (texture == nullptr || texture->device_identity() != device_.get() ||
      texture->GetDesc().format != Format::B8G8R8A8_UNORM ||
      (texture->GetDesc().bind_flags & BIND_RENDER_TARGET) == 0) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<VideoProcessorOutputView>(std::move(texture));
}

}  // namespace velmor::gpu
#endif
