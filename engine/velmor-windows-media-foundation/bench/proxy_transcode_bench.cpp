// Proxy transcoding against the ffmpeg command on a 60 s 1080p H.264 + AAC source made once per
// run, to a 960×540 proxy with the same encoder preset and video bit rate on both sides:
//   H.264 path (the transcoder)                vs  ffmpeg -vf scale=960:540 -c:v libx264 -c:a aac
//   HEVC path (source reader → sink writer)    vs  the same with -c:v libx265
// Each benchmark reports `ratio` (ours ÷ anchor, best of two runs each) as a counter.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/process.hpp"
#include <velmor_media_foundation/sink_writer.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_windows_media_foundation/proxy_transcode.hpp>

namespace velmor::windows_media_foundation {
namespace proxy_transcode_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPreset = "veryfast";
constexpr std::uint32_t kWidth = 960, kHeight = 540;

const fs::path& scratch() {
  static const test_folder::TemporaryFolder folder("velmor-proxy-bench");
  return folder.path();
}

const fs::path& source() {
  static const fs::path path = [] {
    auto p = scratch() / "source.mp4";
    ffmpeg::testing::run_checked({"ffmpeg",   "-v",      "error",   "-y",
                                  "-f",       "lavfi",   "-i",      "testsrc2=size=1920x1080:rate=30:duration=60",
                                  "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=60",
                                  "-c:v",     "libx264", "-preset", "ultrafast",
                                  "-pix_fmt", "yuv420p", "-c:a",    "aac",
                                  "-ac",      "2",       p.string()});
    return p;
  }();
  return path;
}

// The best of two runs: the machine is shared, and the fastest run is the least disturbed one.
double best_time(const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void proxy(benchmark::State& state, bool hevc) {
  const auto out = scratch() / (hevc ? "ours-hevc.mp4" : "ours-h264.mp4");
  const auto anchor_out = scratch() / "anchor.mp4";
  const auto& src = source();
  mf::force_encoder_preset_for_testing(kPreset);
  std::vector<std::string> anchor{"ffmpeg",  "-v",
                                  "error",   "-y",
                                  "-i",      src.string(),
                                  "-vf",     "scale=960:540",
                                  "-c:v",    hevc ? "libx265" : "libx264",
                                  "-preset", kPreset,
                                  "-b:v",    std::to_string(proxy_video_bitrate(kWidth, kHeight)),
                                  "-c:a",    "aac",
                                  "-b:a",    "192k"};
  if (hevc) anchor.insert(anchor.end(), {"-x265-params", "log-level=error"});
  anchor.push_back(anchor_out.string());
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = best_time([&] {
      fs::remove(out);
      auto result = run_proxy_transcode(src.string(), out.string(), hevc, kWidth, kHeight, true, {});
      if (!result) state.SkipWithError(result.error().message().c_str());
    });
    theirs = best_time([&] { ffmpeg::testing::run_checked(anchor); });
  }
  mf::force_encoder_preset_for_testing("");
  state.counters["ours_s"] = ours;
  state.counters["anchor_s"] = theirs;
  state.counters["ratio"] = ours / theirs;
}

BENCHMARK_CAPTURE(proxy, h264_transcoder, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(proxy, hevc_sink_writer, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace proxy_transcode_bench
}  // namespace velmor::windows_media_foundation
