// The road's costs, each beside its anchor in the same run: a trim command to its new frame on a
// long sequence against a short one; the canvas playing a 1080p H.264 and a 4K HEVC 10-bit clip at
// rate 1 (and the fastest rate without a drop) beside the ffmpeg command decoding them on one
// thread; a 60 s 1080p export against the ffmpeg command encoding the same source.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include "../src/road.hpp"
#include <velmor_project/model/documents.hpp>

namespace velmor::end_to_end {
namespace {

namespace fs = std::filesystem;
using timeline::RationalTime;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system CPU seconds of this process (RUSAGE_SELF) or of its finished children.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A project of `clips` clips of `seconds` each of `media`, bound to the engine.
std::unique_ptr<Road> roadWith(const std::string& name, int clips, std::int64_t seconds, const Json& settings,
                               const fs::path& media, bool audio = true) {
  return roadOfClips(fs::temp_directory_path() / fmt::format("velmor-e2e-bench-{}-{}", ::getpid(), name), clips,
                     seconds, settings, media, audio);
}

// A sequence of `clips` one-second clips, made once per size.
Road& roadOf(int clips) {
  static std::map<int, std::unique_ptr<Road>> roads;
  auto& road = roads[clips];
  if (!road) road = roadWith(std::to_string(clips), clips, 1, roadSettings(), roadMedia().h264);
  return *road;
}

// A trim (alternately to 20 and 25 frames) until its new frame is leased: of the middle clip, which
// moves every clip after it, or of the last clip's end, which moves none.
void BM_TrimToFrame(benchmark::State& state) {
  Road& road = roadOf(static_cast<int>(state.range(0)));
  const bool last = state.range(1) == 1;
  const auto trimmed = last ? state.range(0) - 1 : state.range(0) / 2;
  const std::string clip = fmt::format("clip-{}", trimmed);
  const std::int64_t start = trimmed * kRate;  // every clip before it keeps its 30 frames
  bool shorter = true;
  // The command, the plan step until the engine acknowledges it, and the new frame, apart.
  double command = 0;
  double plan = 0;
  double frame = 0;
  for (auto _ : state) {
    auto at = Clock::now();
    road.edit(editor::TrimClip(clip, editor::CommandTime(shorter ? 20 : 25, kRate)));
    command += secondsSince(at);
    at = Clock::now();
    road.sync();
    plan += secondsSince(at);
    at = Clock::now();
    road.presentFrame(start + 10);
    frame += secondsSince(at);
    shorter = !shorter;
  }
  const auto perIteration = [&](double total) { return 1000 * total / static_cast<double>(state.iterations()); };
  state.counters["command_ms"] = perIteration(command);
  state.counters["plan_ms"] = perIteration(plan);
  state.counters["frame_ms"] = perIteration(frame);
}
// The 10-clip sequence is the anchor of each kind: {clips, 0} trims the middle clip, {clips, 1} the
// last one.
BENCHMARK(BM_TrimToFrame)
    ->Args({10, 0})
    ->Args({10'000, 0})
    ->Args({10, 1})
    ->Args({10'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

Json hdSettings() {
  Json settings = roadSettings();
  settings["renderSize"] = {{"width", 1920}, {"height", 1080}};
  return settings;
}

// A 10 s 3840×2160 HEVC Main 10 clip at 30 fps, made once and kept under the build folder.
const fs::path& hevc4kClip() {
  return ffmpeg::testing::cached_media_file("e2e_bench_hevc10_4k_10s.mp4", [](const fs::path& out) {
    ffmpeg::testing::run_checked({"ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=3840x2160:rate=30:duration=10",
                                  "-c:v",
                                  "libx265",
                                  "-preset",
                                  "ultrafast",
                                  "-x265-params",
                                  "log-level=error",
                                  "-pix_fmt",
                                  "yuv420p10le",
                                  "-tag:v",
                                  "hvc1",
                                  "-colorspace",
                                  "bt709",
                                  "-color_primaries",
                                  "bt709",
                                  "-color_trc",
                                  "bt709",
                                  out.string()});
  });
}

const fs::path& playbackClip(int which) {
  static const fs::path h264 = ffmpeg::testing::media(ffmpeg::testing::Media::h264_10s);
  return which == 0 ? h264 : hevc4kClip();
}

// One road per clip, a single 10 s clip on a 1080p canvas, without sound.
Road& playbackRoad(int which) {
  static std::map<int, std::unique_ptr<Road>> roads;
  auto& road = roads[which];
  if (!road) road = roadWith(fmt::format("playback-{}", which), 1, 10, hdSettings(), playbackClip(which), false);
  return *road;
}

double snapshotCount(const Json& snapshot, const char* key) {
  return snapshot.at(key).is_string() ? std::stod(snapshot.at(key).get<std::string>()) : 0.0;
}

struct PlayedRun {
  double presented = 0;
  double dropped = 0;
  double seconds = 0;
};

// Plays the road's clip from its start at `rate` until it ends. The counts are the last snapshot
// taken while it played: the end pauses, and the pause starts the counts afresh.
PlayedRun playToEnd(Road& road, double rate) {
  check(!road.request("seek", {{"time", {{"numerator", "0"}, {"denominator", 1}}}}).contains("error"), "seek");
  check(!road.request("setRate", {{"rate", rate}}).contains("error"), "setRate");
  const auto start = Clock::now();
  check(!road.request("play").contains("error"), "play");
  Json last = road.request("snapshot").at("value");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Json now = road.request("snapshot").at("value");
    if (now.at("state") != "playing") break;
    last = now;
    check(secondsSince(start) < 120, "playback did not end");
  }
  (void)road.request("pause");
  return {snapshotCount(last, "presentedVideoFrameCount"), snapshotCount(last, "droppedVideoFrameCount"),
          secondsSince(start)};
}

// The anchor: the ffmpeg command decoding every frame of the clip on one thread, in frames per
// second.
double ffmpegOneThreadFps(const fs::path& file) {
  const auto decoded = Clock::now();
  ffmpeg::testing::run_checked(
      {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", file.string(), "-an", "-f", "null", "-"});
  return 300 / secondsSince(decoded);
}

void loadCounter(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

// The 10 s clip played at rate 1 on a 1080p canvas: frames presented and dropped, from the session
// snapshot; beside it the ffmpeg command decoding the same file on one thread (frames per second),
// which says how much of the machine the run had. Arg 0: 1080p30 H.264; 1: 2160p30 HEVC 10-bit.
void BM_PlaybackRate1(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Road& road = playbackRoad(which);
  PlayedRun run;
  double anchor = 0;
  for (auto _ : state) {
    run = playToEnd(road, 1.0);
    anchor = ffmpegOneThreadFps(playbackClip(which));
  }
  state.counters["presented"] = run.presented;
  state.counters["dropped"] = run.dropped;
  state.counters["presented_fps"] = run.presented / run.seconds;
  state.counters["ffmpeg_1t_fps"] = anchor;
  loadCounter(state);
}
BENCHMARK(BM_PlaybackRate1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The fastest rate among 4, 3, 2, 1.5 and 1 at which the 1080p clip plays to its end without a
// dropped frame (0 when none does), with the drops at each rate tried and the one-thread ffmpeg
// anchor of the same run.
void BM_FastestDropFreeRate(benchmark::State& state) {
  Road& road = playbackRoad(0);
  double fastest = 0;
  double anchor = 0;
  for (auto _ : state) {
    fastest = 0;
    for (const double rate : {4.0, 3.0, 2.0, 1.5, 1.0}) {
      const PlayedRun run = playToEnd(road, rate);
      state.counters[fmt::format("dropped_at_{}", rate)] = run.dropped;
      if (run.dropped == 0) {
        fastest = rate;
        break;
      }
    }
    anchor = ffmpegOneThreadFps(playbackClip(0));
  }
  state.counters["fastest_rate"] = fastest;
  state.counters["ffmpeg_1t_fps"] = anchor;
  loadCounter(state);
}
BENCHMARK(BM_FastestDropFreeRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 60 s 1080p export (three 20 s clips, H.264 at 8 Mbit/s + AAC) against the ffmpeg command
// encoding the same 60 s of source with the writer's own settings: libx264's medium preset at the
// same rate (x264's defaults otherwise, as the writer leaves them) and AAC at the writer's 192 kbit/s.
void BM_Export60s(benchmark::State& state) {
  const fs::path file = ffmpeg::testing::media(ffmpeg::testing::Media::h264_20s);
  auto road = roadWith("export", 3, 20, hdSettings(), file);
  const fs::path movie = road->folder.parent_path() / fmt::format("velmor-e2e-bench-{}-export.mp4", ::getpid());
  double ours = 0;
  double anchor = 0;
  double ours_cpu = 0;
  double anchor_cpu = 0;
  for (auto _ : state) {
    const double cpu_before = cpuSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    const Json reply = road->request(
        "export", {{"plan", road->planMap()},
                   {"destination", "file://" + movie.string()},
                   {"video", {{"codec", "h264"}, {"bitRate", 8'000'000}}},
                   {"audioOutputs", Json::array({{{"codec", "aac"}, {"sampleRate", 48000}, {"layout", "stereo"}}})}});
    ours = secondsSince(start);
    ours_cpu = cpuSeconds(RUSAGE_SELF) - cpu_before;
    check(!reply.contains("error"), "export failed: " + reply.dump());
    const double children_before = cpuSeconds(RUSAGE_CHILDREN);
    start = Clock::now();
    ffmpeg::testing::run_checked({"ffmpeg", "-nostdin",    "-v",  "error", "-y",          "-stream_loop", "2",
                                  "-i",     file.string(), "-t",  "60",    "-c:v",        "libx264",      "-preset",
                                  "medium", "-b:v",        "8M",  "-c:a",  "aac",         "-b:a",         "192k",
                                  "-ar",    "48000",       "-ac", "2",     movie.string()});
    anchor = secondsSince(start);
    anchor_cpu = cpuSeconds(RUSAGE_CHILDREN) - children_before;
  }
  fs::remove(movie);
  state.counters["export_s"] = ours;
  state.counters["ffmpeg_s"] = anchor;
  state.counters["ratio"] = ours / anchor;
  // CPU seconds beside the wall times: on a shared machine they move less with the load.
  state.counters["export_cpu_s"] = ours_cpu;
  state.counters["ffmpeg_cpu_s"] = anchor_cpu;
  state.counters["cpu_ratio"] = ours_cpu / anchor_cpu;
}
BENCHMARK(BM_Export60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace velmor::end_to_end

BENCHMARK_MAIN();
