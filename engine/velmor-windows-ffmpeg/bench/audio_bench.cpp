// Audio decoding and probing against FFmpeg itself. Each benchmark reports, measured in the same
// run, its time over its anchor's as `ratio` (lower is better; the aims are in brackets):
//   a 10-min AAC 48 kHz stereo file as consecutive 4 s intervals, a fresh decoder each   (≤ 1.8)
//   the same file as one interval                                                       (≤ 1.2)
//     both against  ffmpeg -i f -ar 48000 -ac 2 -c:a pcm_f32le -f null -
//   probe_media_file of the 1080p MP4  against  avformat_open_input + avformat_find_stream_info (≤ 1.2)

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_windows_ffmpeg/audio_interval.hpp>
#include <velmor_windows_ffmpeg/probe.hpp>

namespace velmor::ffmpeg {
namespace audio_bench {
namespace {

using testing::Media;
using Clock = std::chrono::steady_clock;
using testing::best_of_three;

constexpr std::int64_t kSecond = 10'000'000;
constexpr std::int64_t kLength = 600 * kSecond;

double ffmpeg_decode_seconds() {
  static const double seconds = best_of_three([] {
    testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", testing::media(Media::aac_10min).string(), "-ar",
                          "48000", "-ac", "2", "-c:a", "pcm_f32le", "-f", "null", "-"});
  });
  return seconds;
}

void decode_or_abort(AudioDecoder& decoder, std::int64_t start, std::int64_t end, std::vector<float>& out) {
  out.clear();
  FloatListSink sink(out);
  if (!decode_audio_interval(decoder, start, end, sink)) std::abort();
}

void BM_ConsecutiveIntervals(benchmark::State& state) {
  const auto& file = testing::media(Media::aac_10min);
  const double anchor = ffmpeg_decode_seconds();
  std::vector<float> out;
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      for (std::int64_t start = 0; start < kLength; start += 4 * kSecond) {
        auto decoder = open_audio_decoder(file, false, 0);
        if (!decoder) std::abort();
        decode_or_abort(*decoder, start, start + 4 * kSecond, out);
      }
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_ConsecutiveIntervals)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_WholeFileInterval(benchmark::State& state) {
  const auto& file = testing::media(Media::aac_10min);
  const double anchor = ffmpeg_decode_seconds();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(2 * 48'000 * 601));
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto decoder = open_audio_decoder(file, false, 0);
      if (!decoder) std::abort();
      decode_or_abort(*decoder, 0, kLength, out);
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_WholeFileInterval)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Probe(benchmark::State& state) {
  const auto& file = testing::media(Media::h264_20s);
  constexpr int kRounds = 20;
  const double anchor = best_of_three([&] {
    for (int i = 0; i < kRounds; ++i) {
      AVFormatContext* input = nullptr;
      if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) std::abort();
      if (avformat_find_stream_info(input, nullptr) < 0) std::abort();
      avformat_close_input(&input);
    }
  });
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!probe_media_file(file)) std::abort();
      }
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace audio_bench
}  // namespace velmor::ffmpeg
