// The colour pass at 1080p against the anchor: libswscale's P010LE to planar float RGB with the
// BT.2020 limited-range coefficients, one context. Mode 1 (import of a decoder slice), mode 0 code 4
// with tone mapping and mode 2 (Dolby Vision reshaping), each at 1 and 8 pool threads.

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <random>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_gpu/pixel_passes.hpp>
#include <velmor_graphics/color_pass.hpp>

namespace velmor::graphics {
namespace color_pass_bench {
namespace {

// Every benchmark here draws its input from one generator with a fixed seed, so the library passes
// and the libswscale anchor work on the same samples. Thread count, canvas, textures and parameter
// block are set up before the timed loop, which then covers only the conversion and the release of
// its result. The mode 0 run depends on a finished mode 1 import as its input, while the mode 2
// run starts again from CPU memory. The anchor takes no thread argument.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Values run from 64 to 940, the 10-bit limited luma range, and the shift by 6 puts them in the
// high bits as P010 requires: 64 becomes 4096 and 940 becomes 60160. The 3/2 factor makes room for
// 1080 luma rows followed by 540 rows of interleaved chroma at the same pitch.
std::vector<std::uint16_t> p010_frame() {
  std::mt19937 rng(1);
  std::vector<std::uint16_t> samples(std::size_t{kWidth} * kHeight * 3 / 2);
  for (auto& s : samples) s = static_cast<std::uint16_t>((64 + rng() % 877) << 6U);
  return samples;
}

std::shared_ptr<gpu::Texture2D> p010_texture(Canvas& canvas) {
  auto samples = p010_frame();
  // The pitch is in bytes, two per sample, so 3840 for a row of 1920.
  gpu::SubresourceData initial{samples.data(), kWidth * 2};
  return *canvas.device->CreateTexture2D(
      gpu::TextureDesc{
          .width = kWidth, .height = kHeight, .format = gpu::Format::P010, .bind_flags = gpu::BIND_DECODER},
      &initial);
}

void BM_ColorPassMode1(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  auto canvas = *create_default_canvas();
  auto texture = p010_texture(*canvas);
  for (auto _ : state) {
    auto picture = import_p010_slice(*canvas, texture, 0, kWidth, kHeight, false);
    if (!picture) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(picture);
  }
}
// The pass spreads over pool threads, so wall time is reported; the CPU time of the calling thread
// would leave out the work done by the others.
BENCHMARK(BM_ColorPassMode1)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColorPassMode0ToneMapped(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  auto canvas = *create_default_canvas();
  // Imported once outside the loop, so the timing holds the conversion alone.
  auto hdr = *import_p010_slice(*canvas, p010_texture(*canvas), 0, kWidth, kHeight, false);
  for (auto _ : state) {
    auto picture = convert_texture_color(*canvas, hdr, kWidth, kHeight, 4, 4.926f, 1.0f);
    if (!picture) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(picture);
  }
}
BENCHMARK(BM_ColorPassMode0ToneMapped)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mode 2: CPU planes with a Dolby Vision block whose pieces mix polynomials and MMR of every order.
void BM_ColorPassMode2(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  auto canvas = *create_default_canvas();
  auto samples = p010_frame();
  std::span<const std::uint16_t> luma(samples.data(), std::size_t{kWidth} * kHeight);
  // Chroma follows luma directly: 1,036,800 samples, or 960 × 540 pairs. Both spans only point
  // into samples, which must outlive the loop.
  std::span<const std::uint16_t> chroma(samples.data() + luma.size(), luma.size() / 2);
  DolbyVisionBlock block;
  auto& rpu = block.rpu;
  // Sets entries 0, 4, 8 and 12, 16, 20, spaced like the diagonals of two 3 × 3 matrices with
  // three entries between them; of those three, the last two get 0.5 below.
  for (std::size_t i = 0; i < 3; ++i) rpu[4 * i] = rpu[12 + 4 * i] = 1.0f;
  rpu[10] = rpu[11] = 0.5f;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> small(-0.1f, 0.1f);
  for (std::size_t c = 0; c < 3; ++c) {
    float* component = rpu.data() + dolby_vision::kComponents + dolby_vision::kComponentFloats * c;
    component[0] = 5;
    // Five evenly spaced values from 0 to 1: 0, 0.25, 0.5, 0.75 and 1.
    for (int p = 0; p < 5; ++p) component[1 + p] = float(p) / 4;
    for (int k = 0; k < 8; ++k) {
      float* piece = component + dolby_vision::kPieces + dolby_vision::kPieceFloats * std::size_t(k);
      // The first two fields cycle with periods 2 and 3, so pieces 0 to 5 run through all six
      // pairs: (0,1), (1,2), (0,3), (1,1), (0,2), (1,3).
      piece[0] = float(k % 2);
      piece[1] = float(1 + k % 3);
      piece[2] = c == 0 ? 0.0f : 0.5f;
      piece[3] = 1.0f;
      for (int t = 4; t < 24; ++t) piece[t] = small(rng);
    }
  }
  for (auto _ : state) {
    auto picture = upload_p010_planes(*canvas, kWidth, kHeight, luma, chroma, block);
    if (!picture) state.SkipWithError("upload failed");
    benchmark::DoNotOptimize(picture);
  }
}
BENCHMARK(BM_ColorPassMode2)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwsScaleP010Anchor(benchmark::State& state) {
  auto samples = p010_frame();
  std::vector<float> out(std::size_t{kWidth} * kHeight * 3);
  auto* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_P010LE, kWidth, kHeight, AV_PIX_FMT_GBRPF32LE,
                                 SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  // Limited-range input (0) to full-range output (1), with brightness 0 and contrast and
  // saturation at 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_BT2020), 0, sws_getCoefficients(SWS_CS_BT2020), 1, 0,
                           1 << 16, 1 << 16);
  const auto* luma = reinterpret_cast<const std::uint8_t*>(samples.data());
  const std::uint8_t* planes[4] = {luma, luma + std::size_t{kWidth} * kHeight * 2, nullptr, nullptr};
  int strides[4] = {int(kWidth * 2), int(kWidth * 2), 0, 0};
  auto plane = std::size_t{kWidth} * kHeight;
  // The planar float format stores its planes in the order G, B, R, each 1920 × 1080 floats, one
  // after another in out.
  std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(out.data()),
                          reinterpret_cast<std::uint8_t*>(out.data() + plane),
                          reinterpret_cast<std::uint8_t*>(out.data() + 2 * plane), nullptr};
  int dst_strides[4] = {int(kWidth * 4), int(kWidth * 4), int(kWidth * 4), 0};
  for (auto _ : state) {
    sws_scale(context, planes, strides, 0, int(kHeight), dst, dst_strides);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(context);
}
BENCHMARK(BM_SwsScaleP010Anchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace color_pass_bench
}  // namespace velmor::graphics
