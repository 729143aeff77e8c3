// The sink writer's RGB32 to 4:2:0 pass on one 1080p frame against the plain way it replaces:
// libswscale's BGR0 to YUV420P (BT.709 limited range, the writer's former filter) on slice threads.
// Each at 1 and 8 threads (band-pool threads for the pass, swscale threads for the anchor); compare
// the real times of equal thread counts. The pass runs as NV12 (libx264's input) and as planar
// (libx265's).

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include <velmor_gpu/band_pool.hpp>
#include <velmor_media_foundation/yuv420_pass.hpp>

namespace velmor::mf {
namespace yuv420_pass_bench {
namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

const std::vector<std::uint8_t>& picture() {
  static const auto made = [] {
    std::mt19937 random(11);
    std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 4);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
  }();
  return made;
}

void load(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

void BM_Rgb32To420Pass(benchmark::State& state) {
  gpu::set_band_threads(static_cast<std::uint32_t>(state.range(0)));
  const bool interleaved = state.range(1) == 1;
  std::vector<std::uint8_t> luma(std::size_t{kWidth} * kHeight), cb(luma.size() / 2), cr(luma.size() / 4);
  const detail::Yuv420Planes planes{luma.data(), kWidth, cb.data(), cr.data(), interleaved ? kWidth : kWidth / 2,
                                    interleaved};
  for (auto _ : state) {
    detail::rgb32_to_yuv420({picture().data(), kWidth * 4, kWidth, kHeight}, planes);
    benchmark::DoNotOptimize(luma.data());
  }
  load(state);
}
BENCHMARK(BM_Rgb32To420Pass)
    ->ArgNames({"threads", "nv12"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SwscaleBgr0ToYuv420p_Anchor(benchmark::State& state) {
  SwsContext* scaler = sws_alloc_context();
  av_opt_set_int(scaler, "srcw", kWidth, 0);
  av_opt_set_int(scaler, "srch", kHeight, 0);
  av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(scaler, "dstw", kWidth, 0);
  av_opt_set_int(scaler, "dsth", kHeight, 0);
  av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC, 0);
  av_opt_set_int(scaler, "threads", state.range(0), 0);
  if (sws_init_context(scaler, nullptr, nullptr) < 0) {
    state.SkipWithError("no scaler");
    return;
  }
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  in->format = AV_PIX_FMT_BGR0;
  out->format = AV_PIX_FMT_YUV420P;
  in->width = out->width = kWidth;
  in->height = out->height = kHeight;
  (void)av_frame_get_buffer(in, 0);
  (void)av_frame_get_buffer(out, 0);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    std::copy_n(picture().data() + std::size_t{y} * kWidth * 4, kWidth * 4, in->data[0] + y * in->linesize[0]);
  for (auto _ : state) {
    if (sws_scale_frame(scaler, out, in) < 0) state.SkipWithError("scale failed");
    benchmark::DoNotOptimize(out->data[0]);
  }
  av_frame_free(&in);
  av_frame_free(&out);
  sws_freeContext(scaler);
  load(state);
}
BENCHMARK(BM_SwscaleBgr0ToYuv420p_Anchor)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace yuv420_pass_bench
}  // namespace velmor::mf
