// A decoder array made per decoder, as readers opened for a few pictures make them: the array
// made, a few of its slices written (the pictures the decoder lent), then dropped. Arrays of 1080p
// (the engine's 16 + 1 slices) and of 4K (the source reader's 32 slices, 380 MiB).

#include <algorithm>
#include <cstring>

#include <benchmark/benchmark.h>

#include <velmor_gpu/device.hpp>

namespace velmor::gpu {
namespace decoder_array_bench {
namespace {

void BM_DecoderArrayPerDecoder(benchmark::State& state) {
  auto device = *D3D11CreateDevice(nullptr);
  const TextureDesc desc{.width = static_cast<std::uint32_t>(state.range(0)),
                         .height = static_cast<std::uint32_t>(state.range(1)),
                         .array_size = static_cast<std::uint32_t>(state.range(2)),
                         .format = Format::NV12};
  const auto written = static_cast<std::uint32_t>(state.range(3));
  for (auto _ : state) {
    auto array = *device->CreateTexture2D(desc);
    for (std::uint32_t s = 0; s < written; ++s) {
      auto pixels = array->pixels(s);
      std::memset(pixels.data(), 0x5A, pixels.size());
    }
    benchmark::DoNotOptimize(array->pixels(0).data());
  }
}
BENCHMARK(BM_DecoderArrayPerDecoder)
    ->ArgNames({"w", "h", "slices", "written"})
    ->Args({1920, 1088, 17, 3})
    ->Args({3840, 2160, 32, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace decoder_array_bench
}  // namespace velmor::gpu
