// Video matting frames per second against its anchor: ffmpeg decoding the same frames at the
// same rate and size.

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engines.hpp"
#include <velmor_processing_worker/worker_channel.hpp>

namespace matting_bench {
namespace {

namespace fs = std::filesystem;
namespace pw = velmor::processing_worker;

// The initialiser runs on the first call and both benchmarks share its folder; if it throws, the
// next call tries again. The white source has no end of its own, so shortest=1 stops the clip with
// the 5 s background. The square moves from x=20 to about 520, inside the 640-pixel width.
const fs::path& benchFolder() {
  static const fs::path folder = [] {
    const fs::path path = fs::temp_directory_path() / "velmor-matting-bench";
    fs::remove_all(path);
    fs::create_directories(path);
    const std::string command =
        "ffmpeg -v error -f lavfi -i color=c=blue:s=640x360:d=5:r=24 -f lavfi -i color=c=white:s=80x80 "
        "-filter_complex \"[0][1]overlay=x='20+t*100':y=140:shortest=1\" -c:v libx264 '" +
        (path / "clip.mp4").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the clip");
    return path;
  }();
  return folder;
}

void BM_MattingVideo(benchmark::State& state) {
  const fs::path folder = benchFolder();
  ::setenv("VELMOR_FFMPEG_EXECUTABLE", "/usr/bin/ffmpeg", 1);
  // Nothing is written to this pipe and its write end stays open through the loop, so the channel
  // meets neither a "cancel" line nor the end of its input.
  int input[2];
  if (::pipe(input) != 0) throw std::runtime_error("pipe");
  const int sink = ::open("/dev/null", O_WRONLY);
  pw::WorkerChannel channel(input[0], sink);
  for (auto _ : state) {
    fs::remove(folder / "matte.mov");
    const pw::Json operation = {{"type", "removeVideoBackground"},
                                {"source", (folder / "clip.mp4").string()},
                                {"destination", (folder / "matte.mov").string()},
                                {"model", std::string(VELMOR_BINARY_DIR) + "/processing/models/matting/grabcut.json"}};
    pw::removeVideoBackground(channel, operation);
  }
  // An iteration counts as 60 frames, 5 s at 12 fps, though the clip holds 120. kIsRate divides by
  // elapsed time: 10 iterations in 4 s give 150.
  state.counters["fps"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ::close(input[0]);
  ::close(input[1]);
  ::close(sink);
}
BENCHMARK(BM_MattingVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorFfmpegDecode(benchmark::State& state) {
  // The clip is made here, before the loop, so that its cost is not timed.
  const std::string command = "ffmpeg -v error -i '" + (benchFolder() / "clip.mp4").string() +
                              "' -vf fps=12 -f rawvideo -pix_fmt bgr24 - > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("decode failed");
  }
  state.counters["fps"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The decoding happens in a child process, whose work this process's own CPU time would miss;
// hence wall time.
BENCHMARK(BM_AnchorFfmpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace matting_bench
