// Video scopes of a 3840×2160 frame at the default configuration against one copy of the frame.

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_runtime/video_scopes.hpp>

namespace video_scopes_bench {
namespace {

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 4);
    std::mt19937 random(7);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
  }();
  return pixels;
}

void BM_ComputeScopes(benchmark::State& state) {
  const auto& pixels = frame();
  for (auto _ : state) {
    auto scopes = velmor::runtime::compute_scope_frame(pixels, kWidth, kHeight, velmor::runtime::PixelOrder::bgra, {});
    benchmark::DoNotOptimize(scopes);
  }
}
BENCHMARK(BM_ComputeScopes)->Unit(benchmark::kMillisecond);

// The same counting into one kept result buffer: no allocation, so no fresh pages to fault in.
void BM_ComputeScopesIntoBuffer(benchmark::State& state) {
  const auto& pixels = frame();
  velmor::runtime::ScopeFrame scopes;
  for (auto _ : state) {
    auto counted = velmor::runtime::compute_scope_frame_into(scopes, pixels, kWidth, kHeight,
                                                             velmor::runtime::PixelOrder::bgra, {});
    benchmark::DoNotOptimize(counted);
  }
}
BENCHMARK(BM_ComputeScopesIntoBuffer)->Unit(benchmark::kMillisecond);

// The anchor: reading the frame back once.
void BM_MemcpyFrame(benchmark::State& state) {
  const auto& pixels = frame();
  std::vector<std::uint8_t> copy(pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), pixels.data(), pixels.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace video_scopes_bench
