// The GPU decode paths on a 1080p H.264 file of 10 s, each reporting its ratio to its anchor
// (anchor time ÷ our time, so above 1 is faster) measured in the same run:
//   sequential read_preview_sample_at, RGB32          vs  the FFmpeg reader's sequential RGBA reads
//   the D3D11VA reader's decode_next_frame           vs  ffmpeg -threads 1 -i f -an -f null -

#include <chrono>

#include <benchmark/benchmark.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_media_foundation/core.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::windows_media_foundation {
namespace preview_bench {
namespace {

using ffmpeg::testing::Media;
using Clock = std::chrono::steady_clock;
using ffmpeg::testing::best_of_three;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads every frame of the file in order through the preview reader. The anchor and the shared
// objects (device, manager, track table) are made before the loop, so only opening the reader and
// reading are timed.
void BM_PreviewRgb32Sequential(benchmark::State& state) {
  const auto file = ffmpeg::testing::media(Media::h264_10s);
  const std::vector<std::uint64_t> starts = ffmpeg::testing::probe_frame_starts(file);
  // The reader is opened inside the measured function, because our side also opens one per run.
  const double anchor = best_of_three([&] {
    auto reader = ffmpeg::open_software_video_reader(file, 0);
    for (std::uint64_t t : starts) benchmark::DoNotOptimize(ffmpeg::read_frame_at(*reader, t, 20'000'000, 1920, 1080));
  });
  (void)mf::MFStartup(mf::MF_VERSION);
  auto device = gpu::D3D11CreateDevice(nullptr);
  auto manager = create_decode_device_manager(*device);
  auto table = build_native_track_table(file);
  auto track = select_native_video_track(*table, 0);
  // Larger than any real run, so the first iteration always replaces it.
  double best = 1e300;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reader = open_preview_reader(*track, *manager, true);
    if (!reader) state.SkipWithError(reader.error().message().c_str());
    // Both sides are asked for the same probed frame starts, so they deliver the same sequence of
    // times.
    for (std::uint64_t t : starts) {
      auto frame = read_preview_sample_at(*reader, static_cast<std::int64_t>(t));
      if (!frame) state.SkipWithError(frame.error().message().c_str());
      benchmark::DoNotOptimize(frame);
    }
    // Taken while the reader is still alive, so closing it is left out of this figure, though not
    // out of the benchmark's own time.
    best = std::min(best, seconds_since(start));
  }
  (void)mf::MFShutdown();
  // An anchor of 2 s against a best of 0.5 s gives 4.
  state.counters["speed_vs_ffmpeg_reader"] = anchor / best;
}
BENCHMARK(BM_PreviewRgb32Sequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_D3d11vaDecode(benchmark::State& state) {
  const std::string file = ffmpeg::testing::media(Media::h264_10s).string();
  const double anchor = best_of_three([&] {
    // The null muxer discards the frames and -an leaves audio out, so the command's time is mostly
    // demuxing and decoding on one thread.
    ffmpeg::testing::run_checked(
        {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", file, "-an", "-f", "null", "-"});
  });
  auto device = gpu::D3D11CreateDevice(nullptr);
  double best = 1e300;
  std::int64_t frames = 0;
  for (auto _ : state) {
    // Opening counts here, since the ffmpeg process also opens the file on each run.
    const auto start = Clock::now();
    auto reader = ffmpeg::open_video_reader_at_native_size(file, 0, *device);
    if (!reader) state.SkipWithError(reader.error().c_str());
    for (;;) {
      auto frame = ffmpeg::decode_next_frame(*reader);
      // A null frame is the end of the stream; a failed decode leaves the loop too.
      if (!frame || *frame == nullptr) break;
      ++frames;
    }
    best = std::min(best, seconds_since(start));
  }
  // The count runs over all iterations, so it is divided back to frames per pass: 900 over 3
  // iterations is 300.
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["speed_vs_ffmpeg"] = anchor / best;
}
// Wall time is used so that it is the same kind of time as the steady-clock figures behind the
// ratio.
BENCHMARK(BM_D3d11vaDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace preview_bench
}  // namespace velmor::windows_media_foundation
