// Exporting 20 s of 1080p30 (one full-frame layer of a 1080p H.264 + AAC file and its audio) at
// 8 Mbit/s against the ffmpeg command that transcodes the same file at the same bit rate and preset:
// H.264 at preset medium, HEVC at the writer's own x265 preset (fast). Wall time is what the aim
// is set on; the CPU time of the whole process (the ffmpeg child included) is reported beside it.

#include <atomic>
#include <filesystem>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <support/layer_fixture.hpp>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include <velmor_media/media_services.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_windows/export_job.hpp>

namespace velmor::render_windows {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::Media;

// Adds user and system time of this process, with all its threads, to that of children which have
// ended and been waited for. A child that is still running adds nothing. The values are running
// totals, so callers subtract two readings.
double cpu_seconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// Describes one picture layer and one sound layer that both span the full 20 s; at 1/30 s a frame
// that makes 600 frames. The sound finds its file through the media id "m", which must match the
// entry in the media list.
ffi::ExportRequest request(const fs::path& source, const fs::path& out, ffi::VideoCodec codec) {
  const Time duration{20, 1};
  ffi::ExportRequest r;
  r.plan.revision = 1;
  r.plan.duration = duration;
  r.plan.frame_duration = Time{1, 30};
  r.plan.render_size = {1920, 1080};
  r.plan.media.push_back(playback_contract::MediaReference{
      "m", *playback_contract::file_url_from_local_path(source.string()), false, std::nullopt, false});
  auto layer = runtime::testing::media_layer("v");
  // Equal source and timeline ranges play the file from its start at its own speed.
  layer.timeline_range = layer.source_range = {Time{0, 1}, duration};
  r.plan.visual_layers.push_back(std::move(layer));
  playback_contract::AudioLayer sound;
  sound.id = "a";
  sound.media_id = "m";
  sound.timeline_range = sound.source_range = {Time{0, 1}, duration};
  sound.volume = 1.0;
  sound.pitch_policy = "shift";
  r.plan.audio_layers.push_back(std::move(sound));
  r.destination = out.string();
  // The optional must hold a value before the codec and bit rate can be written through it.
  r.video = ffi::VideoOutput{};
  r.video->codec = codec;
  r.video->bit_rate = 8'000'000;
  ffi::AudioOutput mix;
  mix.id = "mix";
  r.audio_outputs.push_back(std::move(mix));
  return r;
}

// Takes the CPU total of the whole run; kAvgIterations divides it by the iteration count, so 90 s
// over 3 iterations would show as 30.
void report_cpu(benchmark::State& state, double cpu) {
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_Export(benchmark::State& state) {
  const auto codec = state.range(0) == 0 ? ffi::VideoCodec::h264 : ffi::VideoCodec::hevc;
  const auto& source = ffmpeg::testing::media(Media::h264_20s);
  ffmpeg::testing::TempDir dir;
  // Made once outside the loop, so its cost is not timed and the iterations share it.
  auto media = std::make_shared<ffi::SharedMediaContext>(
      ffi::SharedMediaContext{media::create_media_services(media::new_media_service_store())});
  double cpu = 0;
  int n = 0;
  for (auto _ : state) {
    // The counter gives each iteration a new name, because an export does not replace an existing
    // destination.
    const fs::path out = dir.path() / ("export-" + std::to_string(n++) + ".mp4");
    const double before = cpu_seconds();
    auto started = start_export(media, request(source, out, codec), ExportServices{});  // the shipped media source
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }
    // Blocks until the worker has ended. A CPU reading taken before this would miss work that the
    // export's threads still had to do.
    auto outcome = started->job->result();
    cpu += cpu_seconds() - before;
    if (!outcome) {
      state.SkipWithError(outcome.error().message.c_str());
      return;
    }
  }
  report_cpu(state, cpu);
}

void BM_FfmpegAnchor(benchmark::State& state) {
  const bool hevc = state.range(0) != 0;
  const auto& source = ffmpeg::testing::media(Media::h264_20s);
  ffmpeg::testing::TempDir dir;
  double cpu = 0;
  int n = 0;
  for (auto _ : state) {
    const fs::path out = dir.path() / ("src-ref-" + std::to_string(n++) + ".mp4");
    const double before = cpu_seconds();
    // With -nostdin and -y ffmpeg neither reads the terminal nor stops to ask about an existing
    // output file.
    ffmpeg::testing::run_checked({"ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-i",
                                  source.string(),
                                  "-c:v",
                                  hevc ? "libx265" : "libx264",
                                  "-preset",
                                  hevc ? "fast" : "medium",
                                  "-b:v",
                                  "8M",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-c:a",
                                  "aac",
                                  "-b:a",
                                  "192k",
                                  out.string()});
    cpu += cpu_seconds() - before;
  }
  report_cpu(state, cpu);
}

// One iteration each: a run is tens of seconds.
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Argument 0 is H.264 and 1 is HEVC, as for BM_Export, so the results pair up. Real time is needed
// because the encoding runs in a child process, which the benchmark's own CPU time leaves out.
BENCHMARK(BM_FfmpegAnchor)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velmor::render_windows

// Defines main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
