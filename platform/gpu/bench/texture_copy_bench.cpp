// A decoded 1080p NV12 frame copied into a texture of its own, as the decoder's recent frames
// keep them: a new texture and a whole copy per frame, the old one dropped. The anchor is the
// plain way: a fresh zeroed block, one memcpy per row, freed.

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include <benchmark/benchmark.h>

#include <velmor_gpu/device.hpp>

namespace velmor::gpu {
namespace texture_copy_bench {
namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1088;
constexpr std::size_t kRows = std::size_t{kHeight} * 3 / 2;
constexpr std::size_t kKept = 8;  // copies alive at once, as a small recent-frames cache

void BM_CopyFrameTexture(benchmark::State& state) {
  auto device = *D3D11CreateDevice(nullptr);
  const TextureDesc desc{.width = kWidth, .height = kHeight, .format = Format::NV12};
  auto source = *device->CreateTexture2D(desc);
  std::memset(source->pixels().data(), 0x5A, source->pixels().size());
  std::deque<std::shared_ptr<Texture2D>> kept;
  for (auto _ : state) {
    auto copy = *device->CreateTexture2D(desc);
    device->GetImmediateContext().CopySubresourceRegion(*copy, 0, 0, 0, 0, *source, 0, nullptr);
    benchmark::DoNotOptimize(copy->pixels().data());
    kept.push_back(std::move(copy));
    if (kept.size() > kKept) kept.pop_front();
  }
}
BENCHMARK(BM_CopyFrameTexture)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CopyFramePlainAnchor(benchmark::State& state) {
  const std::size_t bytes = kRows * kWidth;
  std::unique_ptr<std::uint8_t[]> source(new std::uint8_t[bytes]);
  std::memset(source.get(), 0x5A, bytes);
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  std::deque<std::unique_ptr<std::uint8_t[], Free>> kept;
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[], Free> copy(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
    for (std::size_t y = 0; y < kRows; ++y) std::memcpy(copy.get() + y * kWidth, source.get() + y * kWidth, kWidth);
    benchmark::DoNotOptimize(copy.get());
    kept.push_back(std::move(copy));
    if (kept.size() > kKept) kept.pop_front();
  }
}
BENCHMARK(BM_CopyFramePlainAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace texture_copy_bench
}  // namespace velmor::gpu
