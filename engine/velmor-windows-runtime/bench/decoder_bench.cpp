// The decoder threads against reading on the calling thread, on a 1080p H.264 file. Each benchmark
// reports its time over its anchor's, measured in the same run, as `ratio` (lower is better; aims in
// brackets):
//   1,000 sequential playback requests (1280 × 720 out) through `request_slot_decode` and the
//   reply, against the same reads by `frame_with_fallback` on the calling thread       (≤ 1.05)
//   backward skim steps at 60 Hz, the time until each reply summed: read-ahead on (skimming's
//   mode) against off (exact reads)                                                     (report)

// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <chrono>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/decoder_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_media/frame_fallback.hpp>
#include <velmor_runtime/decoder_slots.hpp>

namespace velmor::runtime {
namespace decoder_bench {
namespace {

using Clock = std::chrono::steady_clock;
using ffmpeg::testing::best_of_three;
using ffmpeg::testing::Media;

constexpr int kRequests = 1000;
constexpr std::uint64_t kStep = 200'000;  // 20 ms: a 50 Hz display over a 30 fps file

std::unique_ptr<SourceDecoders> software_pair(const std::filesystem::path& file) {
  auto handle = [&] {
    auto spawned = spawn_video_decoder(testing::software_opener(file));
    if (!spawned) std::abort();
    return std::move(*spawned);
  };
  return std::unique_ptr<SourceDecoders>(new SourceDecoders{.decoders = {handle(), handle()},
                                                            .last_requested_layer = std::nullopt,
                                                            .slots = {},
                                                            .current_slot = 0,
                                                            .decoded_frame_size = std::nullopt});
}

DecodeReply await(PendingDecode& pending) {
  auto taken = pending.reply.take_until(Clock::now() + std::chrono::seconds(60));
  auto* reply = std::get_if<DecodeReply>(&taken);
  if (reply == nullptr) std::abort();
  return std::move(*reply);
}

void BM_SequentialPlayback(benchmark::State& state) {
  const auto& file = ffmpeg::testing::media(Media::h264_20s);
  const double anchor = best_of_three([&] {
    auto decoder = testing::open_software_decoder(file);
    const std::atomic<bool> interrupt{false};
    for (int i = 0; i < kRequests; ++i) {
      // The slots send the first request for a layer as an exact read.
      auto frame = media::frame_with_fallback(decoder, i * kStep, i > 0, interrupt);
      if (!frame || frame->width != (i > 0 ? 1280U : 1920U)) std::abort();
      benchmark::DoNotOptimize(frame->payload);
    }
  });
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto sources = software_pair(file);
      for (int i = 0; i < kRequests; ++i) {
        auto pending = request_slot_decode(*sources, "layer", i * kStep, DecodeMode::playback);
        if (!pending) std::abort();
        auto reply = await(*pending);
        if (!reply || reply->width != (i > 0 ? 1280U : 1920U)) std::abort();
        benchmark::DoNotOptimize(reply->payload);
      }
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_SequentialPlayback)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 90 steps of two frames backwards from 12 s, one every 16.7 ms; the summed time until each reply.
double backward_skim(DecodeMode mode) {
  const auto& file = ffmpeg::testing::media(Media::h264_20s);
  auto sources = software_pair(file);
  double waited_ms = 0;
  auto next = Clock::now();
  for (int i = 0; i < 90; ++i) {
    const std::uint64_t target = 120'000'000 - static_cast<std::uint64_t>(i) * 666'667;
    const auto sent = Clock::now();
    auto pending = request_slot_decode(*sources, "layer", target, mode);
    if (!pending || !await(*pending)) std::abort();
    waited_ms += std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    next += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(next);
  }
  return waited_ms;
}

void BM_BackwardSkimReadAhead(benchmark::State& state) {
  for (auto _ : state) {
    double off = 1e300;
    double on = 1e300;
    for (int round = 0; round < 3; ++round) {
      off = std::min(off, backward_skim(DecodeMode::seek));
      on = std::min(on, backward_skim(DecodeMode::exact_read_ahead));
    }
    state.counters["ratio"] = on / off;
    state.counters["on_ms"] = on;
    state.counters["off_ms"] = off;
  }
}
BENCHMARK(BM_BackwardSkimReadAhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace decoder_bench
}  // namespace velmor::runtime
