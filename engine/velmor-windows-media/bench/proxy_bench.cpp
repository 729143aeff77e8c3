// "createProxy" of a 60 s 1920×1080 H.264 + AAC source to a 960×540 H.264 proxy through a session's
// media services, against the ffmpeg command with the same encoder preset and video bit rate:
//   ffmpeg -i f -vf scale=960:540:flags=bilinear -c:v libx264 -preset P -b:v B -c:a aac -b:a 192k
// Reported as counters, each the best of two runs: `transcode_ratio` (the transcode alone ÷ the
// anchor; aim ≤ 1.1), `total_ratio` (the whole request ÷ the anchor), and apart, in seconds, the
// planning (rules and the source's cached assessment) and the probe and verification of the
// written proxy. The source is made once and kept under the build folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_media/media_service_store.hpp>
#include <velmor_media/media_services.hpp>
#include <velmor_media_foundation/sink_writer.hpp>

namespace velmor::media {
namespace proxy_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPreset = "veryfast";

const fs::path& source() {
  return ffmpeg::testing::cached_media_file("proxy_bench_source_1080p_60s.mp4", [](const fs::path& out) {
    ffmpeg::testing::run_checked(
        {"ffmpeg",   "-v",      "error",     "-y",
         "-f",       "lavfi",   "-i",        "testsrc2=size=1920x1080:rate=30:duration=60",
         "-f",       "lavfi",   "-i",        "sine=frequency=440:sample_rate=48000:duration=60",
         "-c:v",     "libx264", "-preset",   "ultrafast",
         "-pix_fmt", "yuv420p", "-c:a",      "aac",
         "-ac",      "2",       out.string()});
  });
}

double seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void create_proxy_request(benchmark::State& state) {
  const auto& src = source();
  const ffmpeg::testing::TempDir scratch;
  const auto out = scratch.path() / "ours.mp4";
  const auto anchor_out = scratch.path() / "anchor.mp4";
  auto services = create_media_services(new_media_service_store());
  double transcode = 0;
  services->proxy_transcoder = [&](std::string_view s, std::string_view d, bool hevc, std::uint32_t w, std::uint32_t h,
                                   bool audio, const TranscodeJob& job) {
    std::expected<fs::path, windows_media_foundation::TranscodeError> result;
    transcode = seconds([&] { result = windows_media_foundation::run_proxy_transcode(s, d, hevc, w, h, audio, job); });
    return result;
  };
  TranscodeRequest request;
  request.source = src.string();
  request.destination = out.string();
  request.profile.scale = 0.5;
  mf::force_encoder_preset_for_testing(kPreset);
  const std::vector<std::string> anchor{"ffmpeg",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-i",
                                        src.string(),
                                        "-vf",
                                        "scale=960:540:flags=bilinear",
                                        "-c:v",
                                        "libx264",
                                        "-preset",
                                        kPreset,
                                        "-b:v",
                                        std::to_string(windows_media_foundation::proxy_video_bitrate(960, 540)),
                                        "-c:a",
                                        "aac",
                                        "-b:a",
                                        "192k",
                                        anchor_out.string()};
  (void)plan_proxy(request, services->proxy_context());  // the source's assessment, once, before the clock
  double best_total = 1e300, best_transcode = 1e300, best_plan = 1e300, best_rest = 1e300, best_anchor = 1e300;
  for (auto _ : state) {
    for (int run = 0; run < 2; ++run) {
      fs::remove(out);
      const double plan = seconds([&] { (void)plan_proxy(request, services->proxy_context()); });
      fs::remove(out);
      MediaResult<MediaRepresentation> proxy;
      const double total = seconds([&] { proxy = services->create_proxy(request); });
      if (!proxy) state.SkipWithError(proxy.error().message.c_str());
      best_total = std::min(best_total, total);
      best_transcode = std::min(best_transcode, transcode);
      best_plan = std::min(best_plan, plan);
      best_rest = std::min(best_rest, total - transcode - plan);
      best_anchor = std::min(best_anchor, seconds([&] { ffmpeg::testing::run_checked(anchor); }));
    }
  }
  mf::force_encoder_preset_for_testing("");
  state.counters["anchor_s"] = best_anchor;
  state.counters["transcode_s"] = best_transcode;
  state.counters["plan_s"] = best_plan;
  state.counters["probe_verify_s"] = best_rest;
  state.counters["transcode_ratio"] = best_transcode / best_anchor;
  state.counters["total_ratio"] = best_total / best_anchor;
}

BENCHMARK(create_proxy_request)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace proxy_bench
}  // namespace velmor::media
