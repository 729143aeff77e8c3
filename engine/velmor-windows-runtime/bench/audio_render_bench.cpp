// PCM windows and prepared WAV files against the ffmpeg command, on a 10-min AAC 48 kHz stereo
// file. Each benchmark reports its time over its anchor's, measured in the same run, as `ratio`
// (lower is better; aims in brackets):
//   consecutive windows, Media Foundation path (1.25 of it is the pre-roll)   (≤ 1.4)
//   consecutive windows, FFmpeg path (read on from the last window's decoder)  (≤ 1.1)
//   the same windows each from a source of its own (a decoder, a seek and a two-second lead-in each)
//     both against  ffmpeg -i f -f f32le -ar 48000 -ac 2 -y /dev/null
//   write_prepared_wav of the whole file
//     against  ffmpeg -i f -ar 48000 -ac 2 -c:a pcm_s16le -y out.wav          (≤ 1.1)

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_runtime/pcm_source.hpp>
#include <velmor_runtime/prepared_wav.hpp>
#include <velmor_windows_media_foundation/native_probe.hpp>

namespace velmor::runtime {
namespace audio_render_bench {
namespace {

using ffmpeg::testing::best_of_three;
using ffmpeg::testing::Media;

constexpr std::int64_t kFrames = 600 * 48'000;

std::shared_ptr<PcmSource> source(DecodeBackend backend) {
  auto assessed = std::make_shared<media::AssessedMedia>();
  assessed->summary.source = ffmpeg::testing::media(Media::aac_10min);
  assessed->summary.tracks = windows_media_foundation::probe_native_source(assessed->summary.source)->tracks;
  assessed->track_assessments.emplace(0, media::TrackAssessment{backend == DecodeBackend::FFmpeg, {}});
  windows_media_foundation::NativeTrack track;
  track.kind = windows_media_foundation::TrackKind::Audio;
  return std::make_shared<PcmSource>(track, std::move(assessed), 0, backend);
}

void consecutive_windows(benchmark::State& state, DecodeBackend backend, bool fresh = false) {
  const std::string file = ffmpeg::testing::media(Media::aac_10min).string();
  const double anchor = best_of_three([&] {
    ffmpeg::testing::run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "f32le", "-ar", "48000", "-ac",
                                  "2", "-y", "/dev/null"});
  });
  for (auto _ : state) {
    auto pcm = source(backend);
    const double ours = best_of_three([&] {
      PcmWindowCache cache;
      for (std::int64_t frame = 0; frame < kFrames; frame += kPcmWindowFrames) {
        if (fresh) pcm = source(backend);  // a new decoder, a seek and its lead-in for every window
        auto window = read_pcm_window(*pcm, frame, cache, NeverCancel{});
        if (!window) std::abort();
        benchmark::DoNotOptimize(window->samples);
      }
    });
    if ((*pcm->decoder.lock())->backend != backend) std::abort();
    state.counters["ratio"] = ours / anchor;
  }
}

void BM_WindowsMediaFoundation(benchmark::State& state) { consecutive_windows(state, DecodeBackend::MediaFoundation); }
BENCHMARK(BM_WindowsMediaFoundation)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_WindowsFFmpeg(benchmark::State& state) { consecutive_windows(state, DecodeBackend::FFmpeg); }
BENCHMARK(BM_WindowsFFmpeg)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The plain way the FFmpeg path's read-on replaces: every window from a source of its own.
void BM_WindowsFFmpegEachAfresh(benchmark::State& state) { consecutive_windows(state, DecodeBackend::FFmpeg, true); }
BENCHMARK(BM_WindowsFFmpegEachAfresh)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PreparedWav(benchmark::State& state) {
  const ffmpeg::testing::TempDir dir;
  const std::string file = ffmpeg::testing::media(Media::aac_10min).string();
  const std::string out = (dir.path() / "anchor.wav").string();
  const double anchor = best_of_three([&] {
    ffmpeg::testing::run_checked(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-ar", "48000", "-ac", "2", "-c:a", "pcm_s16le", "-y", out});
  });
  for (auto _ : state) {
    const double ours = best_of_three([&] {
      auto wav = create_prepared_wav("velmor-audio-", dir.path());
      if (!wav) std::abort();
      PreparedWavRequest request;
      request.source_path = file;
      request.destination_path = (*wav)->path();
      request.end = 600LL * 10'000'000;
      if (!write_prepared_wav(request)) std::abort();
    });
    state.counters["ratio"] = ours / anchor;
  }
}
BENCHMARK(BM_PreparedWav)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace audio_render_bench
}  // namespace velmor::runtime
