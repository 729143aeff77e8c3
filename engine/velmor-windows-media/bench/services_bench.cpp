// Thumbnails and waveforms against FFmpeg itself. Each benchmark reports, measured in the same run,
// its time over its anchor's as `ratio` (lower is better; the aims are in brackets):
//   64 times of a 1-hour 1280×720 H.264 file in one cold "thumbnails" request              (≤ 0.5)
//     against 64 runs of  ffmpeg -ss T -i f -frames:v 1 -vf scale=640:360 t.jpg
//   the same request again, from the memory cache and from the disk cache              (reported)
//   the waveform of a 1-hour AAC 48 kHz stereo file, native and FFmpeg roads              (≤ 1.2)
//     against  ffmpeg -i f -f null -
// The media files are made once and kept under the build folder.

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include "support/table_assessment.hpp"
#include <velmor_media/native_assessment.hpp>
#include <velmor_media/thumbnails.hpp>
#include <velmor_media/waveform.hpp>

namespace velmor::media {
namespace services_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ffmpeg::testing::run_checked;

constexpr int kTimes = 64;
constexpr int kHour = 3600;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class Run>
double timed(Run&& run) {
  const auto start = Clock::now();
  run();
  return seconds_since(start);
}

const fs::path& hour_video() {
  return ffmpeg::testing::cached_media_file("services_bench_hour_720p.mp4", [](const fs::path& out) {
    run_checked({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=1280x720:rate=5:duration=" + std::to_string(kHour), "-c:v", "libx264", "-preset",
                 "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", out.string()});
  });
}

const fs::path& hour_audio() {
  return ffmpeg::testing::cached_media_file("services_bench_hour_aac.m4a", [](const fs::path& out) {
    run_checked({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kHour), "-ac", "2", "-c:a", "aac",
                 "-b:a", "128k", out.string()});
  });
}

// Spread over the hour, never at its end.
std::vector<MediaRational> spread_times() {
  std::vector<MediaRational> times;
  for (int i = 0; i < kTimes; ++i) times.push_back(*reduced_media_rational(static_cast<std::uint64_t>(i) * 56 + 1, 1));
  return times;
}

double ffmpeg_thumbnail_seconds() {
  static const double seconds = [] {
    const fs::path out = fs::temp_directory_path() / "velmor-services-bench.jpg";
    const std::string file = hour_video().string();  // made before the clock starts
    const double total = timed([&] {
      for (const MediaRational& t : spread_times()) {
        run_checked({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(t.value()), "-i", file,
                     "-frames:v", "1", "-vf", "scale=640:360", out.string()});
      }
    });
    fs::remove(out);
    return total;
  }();
  return seconds;
}

ThumbnailParameters hour_request() {
  ThumbnailParameters request;
  request.source = hour_video().string();
  request.times = spread_times();
  request.maximum_width = 640;
  request.maximum_height = 360;
  request.quality = 0.82;
  return request;
}

// A fresh disk cache folder for the run.
struct CacheFolder {
  fs::path root = fs::temp_directory_path() / "velmor-services-bench-cache";
  CacheFolder() {
    fs::remove_all(root);
    ::setenv("LOCALAPPDATA", root.c_str(), 1);
  }
  ~CacheFolder() { fs::remove_all(root); }
};

void run_thumbnails(const AssessmentRegistryRef& registry, const ThumbnailMemoryCache& cache) {
  auto results = request_thumbnails(registry, cache, hour_request());
  if (!results || results->size() != kTimes) std::abort();
}

void BM_ThumbnailsCold(benchmark::State& state) {
  const double anchor = ffmpeg_thumbnail_seconds();
  for (auto _ : state) {
    CacheFolder folder;
    ThumbnailMemoryCache cache;
    const auto registry = new_backend_assessment_registry(assess_native_tracks, 64);
    state.counters["ratio"] = timed([&] { run_thumbnails(registry, cache); }) / anchor;
  }
}
BENCHMARK(BM_ThumbnailsCold)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ThumbnailsWarm(benchmark::State& state) {
  const double anchor = ffmpeg_thumbnail_seconds();
  for (auto _ : state) {
    CacheFolder folder;
    ThumbnailMemoryCache cache;
    const auto registry = new_backend_assessment_registry(assess_native_tracks, 64);
    run_thumbnails(registry, cache);
    state.counters["memory_ratio"] = timed([&] { run_thumbnails(registry, cache); }) / anchor;
    ThumbnailMemoryCache fresh;
    state.counters["disk_ratio"] = timed([&] { run_thumbnails(registry, fresh); }) / anchor;
  }
}
BENCHMARK(BM_ThumbnailsWarm)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double ffmpeg_null_decode_seconds() {
  static const double seconds = [] {
    const std::string file = hour_audio().string();  // made before the clock starts
    return timed([&] { run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}); });
  }();
  return seconds;
}

void waveform_run(benchmark::State& state, bool ffmpeg_road) {
  const double anchor = ffmpeg_null_decode_seconds();
  const WaveformParameters request{
      .source = hour_audio().string(), .track_selection = {}, .base_bucket_count = 8192, .level_count = 8};
  for (auto _ : state) {
    const auto registry = ffmpeg_road ? testing::table_assessment_registry(true)
                                      : new_backend_assessment_registry(assess_native_tracks, 64);
    state.counters["ratio"] = timed([&] {
                                auto waveform = compute_waveform(request, registry);
                                if (!waveform) std::abort();
                                benchmark::DoNotOptimize(waveform->frame_count);
                              }) /
                              anchor;
  }
}

void BM_WaveformNative(benchmark::State& state) { waveform_run(state, false); }
void BM_WaveformFfmpeg(benchmark::State& state) { waveform_run(state, true); }
BENCHMARK(BM_WaveformNative)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WaveformFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace services_bench
}  // namespace velmor::media
