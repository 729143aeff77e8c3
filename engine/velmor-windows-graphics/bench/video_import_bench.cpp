// NV12 import at 1080p (the video-processor conversion into a pooled picture) against the anchor:
// libswscale's NV12 to BGRA conversion with nearest chroma and accurate rounding, one context.

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <random>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_graphics/video_import.hpp>

namespace velmor::graphics {
namespace video_import_bench {
namespace {

// Times the conversion of one random NV12 frame to a displayable picture, by the library and by
// libswscale. Both sides take their bytes from the same seeded generator and prepare everything
// except the conversion before the loop. The library side varies the pool's thread count, while
// the anchor has no such argument.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Bytes cover the full 0 to 255 range, so values outside the limited video range occur too. The
// 1080 luma rows are followed by 540 rows of interleaved chroma at the same 1920-byte pitch.
std::vector<std::uint8_t> nv12_frame() {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 3 / 2);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_ImportNv12(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  auto canvas = *create_default_canvas();
  auto bytes = nv12_frame();
  gpu::SubresourceData initial{bytes.data(), kWidth};
  // Created once, so filling the texture is not part of the timing.
  auto texture = *canvas->device->CreateTexture2D(
      gpu::TextureDesc{.width = kWidth, .height = kHeight, .format = gpu::Format::NV12}, &initial);
  for (auto _ : state) {
    auto picture = blit_with_video_processor(*canvas, VideoImport{texture, 0, kWidth, kHeight, true, false});
    if (!picture) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(picture);
  }
}
BENCHMARK(BM_ImportNv12)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwsScaleNv12Anchor(benchmark::State& state) {
  auto bytes = nv12_frame();
  std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 4);
  auto* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                 SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  // BT.709 coefficients, limited-range input and full-range output, with contrast and saturation
  // at 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                           1 << 16, 1 << 16);
  const std::uint8_t* planes[4] = {bytes.data(), bytes.data() + std::size_t{kWidth} * kHeight, nullptr, nullptr};
  int strides[4] = {int(kWidth), int(kWidth), 0, 0};
  // BGRA is packed, so one plane with a 7680-byte stride is enough and the other entries stay
  // empty.
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dst_strides[4] = {int(kWidth * 4), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(context, planes, strides, 0, int(kHeight), dst, dst_strides);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(context);
}
BENCHMARK(BM_SwsScaleNv12Anchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace video_import_bench
}  // namespace velmor::graphics
