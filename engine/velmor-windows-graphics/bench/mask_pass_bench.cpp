// The mask pass at 1080p on a random opaque picture: four shape masks (feathered rectangle,
// rotated ellipse, rounded rectangle, corner clip), and one mask with a 480 × 270 mosaic, at 1 and
// 8 pool threads. The anchor is one plain pass over the same pixels: pixman copying the picture
// with the same red-blue swap (B8G8R8A8 to R8G8B8A8) that the pass writes.

#include <random>

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/mask_pass.hpp>

namespace velmor::graphics {
namespace mask_pass_bench {
namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

std::vector<std::uint8_t> picture_bytes() {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng());
  return rgba;
}

ClipMaskEntry entry(float kind, std::array<float, 4> bounds, float rotation, float feather_or_radius, float operation) {
  return ClipMaskEntry{bounds, {kind, rotation, feather_or_radius, 0}, {operation, 0, 0, 0}};
}

void run_masks(benchmark::State& state, std::span<const ClipMaskEntry> masks, const ObscureParameters& obscuration) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  auto canvas = *create_default_canvas();
  auto picture = *upload_rgba_image(*canvas, kWidth, kHeight, picture_bytes());
  for (auto _ : state) {
    auto masked = apply_layer_masks(*canvas, picture, kWidth, kHeight, masks, obscuration);
    if (!masked) state.SkipWithError("mask pass failed");
    benchmark::DoNotOptimize(masked);
  }
}

void BM_MaskPassShapes(benchmark::State& state) {
  const std::array masks{
      entry(1, {0.5f, 0.5f, 0.8f, 0.8f}, 0, 0.05f, 0), entry(2, {0.4f, 0.5f, 0.5f, 0.6f}, 0.3f, 0.02f, 1),
      entry(3, {0.7f, 0.3f, 0.2f, 0.2f}, 0, 0.03f, 2), entry(4, {0.05f, 0.05f, 0.05f, 0.05f}, 0, 0, 1)};
  run_masks(state, masks, ObscureParameters{});
}
BENCHMARK(BM_MaskPassShapes)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskPassMosaic(benchmark::State& state) {
  const std::array masks{entry(1, {0.5f, 0.5f, 0.9f, 0.9f}, 0, 0.05f, 0)};
  run_masks(state, masks, ObscureParameters{{0.5f, 0.5f, 0.25f, 0.25f}, {1, 1, 0.5f, 0}});
}
BENCHMARK(BM_MaskPassMosaic)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PixmanCopyAnchor(benchmark::State& state) {
  auto source = picture_bytes();
  std::vector<std::uint8_t> target(source.size());
  auto* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, int(kWidth), int(kHeight),
                                       reinterpret_cast<std::uint32_t*>(source.data()), int(kWidth * 4));
  auto* dst = pixman_image_create_bits(PIXMAN_a8b8g8r8, int(kWidth), int(kHeight),
                                       reinterpret_cast<std::uint32_t*>(target.data()), int(kWidth * 4));
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, int(kWidth), int(kHeight));
    benchmark::DoNotOptimize(target.data());
  }
  pixman_image_unref(dst);
  pixman_image_unref(src);
}
BENCHMARK(BM_PixmanCopyAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mask_pass_bench
}  // namespace velmor::graphics
