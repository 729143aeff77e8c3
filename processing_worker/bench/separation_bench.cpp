// The mid/side separation of 60 s of stereo audio against its anchor: one FFTW forward and
// inverse pass of the same frames (the least any STFT mask costs).

#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_processing_worker/mid_side_separator.hpp>

namespace separation_bench {
namespace {

namespace pw = velmor::processing_worker;

constexpr std::size_t benchFrames = 60 * 44'100;

const std::vector<float>& minuteOfStereo() {
  static const std::vector<float> samples = [] {
    std::vector<float> out(benchFrames * 2);
    for (std::size_t i = 0; i < benchFrames; ++i) {
      const double t = static_cast<double>(i) / 44'100;
      const float centre = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
      const float left = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1'000 * t));
      out[2 * i] = centre + left;
      out[2 * i + 1] = centre;
    }
    return out;
  }();
  return samples;
}

void BM_SeparateMinute(benchmark::State& state) {
  const std::vector<float>& input = minuteOfStereo();
  std::vector<float> vocals;
  std::vector<float> instrumental;
  for (auto _ : state) {
    pw::MidSideSeparator separator;
    // In the sub-worker's read size; it writes out and empties the stems after each read.
    for (std::size_t at = 0; at < input.size(); at += 16'384) {
      const std::size_t count = std::min<std::size_t>(16'384, input.size() - at);
      vocals.clear();
      instrumental.clear();
      separator.push({input.data() + at, count}, vocals, instrumental);
      benchmark::DoNotOptimize(vocals.data());
    }
    separator.flush(vocals, instrumental);
    benchmark::DoNotOptimize(vocals.data());
  }
}
BENCHMARK(BM_SeparateMinute)->Unit(benchmark::kMillisecond);

// One forward and one inverse 4,096-point transform per hop of one channel.
void BM_AnchorFftwPass(benchmark::State& state) {
  const std::vector<float>& input = minuteOfStereo();
  constexpr int size = pw::MidSideSeparator::frameSize;
  float* real = fftwf_alloc_real(size);
  fftwf_complex* spectrum = fftwf_alloc_complex(size / 2 + 1);
  const fftwf_plan forward = fftwf_plan_dft_r2c_1d(size, real, spectrum, FFTW_ESTIMATE);
  const fftwf_plan inverse = fftwf_plan_dft_c2r_1d(size, spectrum, real, FFTW_ESTIMATE);
  for (auto _ : state) {
    for (std::size_t frame = 0; frame + size <= benchFrames; frame += pw::MidSideSeparator::hop) {
      for (int n = 0; n < size; ++n) real[n] = input[2 * (frame + n)];
      fftwf_execute(forward);
      fftwf_execute(inverse);
      benchmark::DoNotOptimize(real[0]);
    }
  }
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(real);
  fftwf_free(spectrum);
}
BENCHMARK(BM_AnchorFftwPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace separation_bench
