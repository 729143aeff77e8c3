// Replies that carry bulk data: a 100,000-cue SubRip file read and written again through the
// caption requests, against ffmpeg copying the same file; a 3840×2160 RGBA frame turned into BGRA
// Base64 text, against the base64 command. The anchors run as child processes, start-up included.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <velmor_ffi/lib/caption_files.hpp>
#include <velmor_ffi/lib/export_pipeline.hpp>

namespace engine_replies_bench {
namespace {

namespace fs = std::filesystem;

// Trivially destructible, so the exit handler can still read it.
char scratch_name[4096];

// Made on first use and then shared. The process id in the name keeps benchmark processes running
// side by side apart.
const fs::path& scratch() {
  static const fs::path dir = [] {
    auto path = fs::temp_directory_path() / fmt::format("velmor-replies-bench-{}", ::getpid());
    fs::create_directories(path);
    // copy() adds no terminator; the array starts out zeroed and its last byte is left alone, so
    // the name stays terminated.
    path.string().copy(scratch_name, sizeof scratch_name - 1);
    // The handler must be a plain function, so the lambda captures nothing and reads the global
    // name. The error code overload keeps it from throwing during exit.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_name, ignored);
    });
    return path;
  }();
  return dir;
}

// Written once, on first use; the stream is closed when the lambda returns, so readers find the
// whole file.
const fs::path& cue_file() {
  static const fs::path path = [] {
    auto file = scratch() / "in.srt";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 100000; ++i) {
      // Milliseconds: a cue starts every 2 s and lasts 1.5 s. The first runs from 00:00:00,000 to
      // 00:00:01,500, and the last, with i = 99,999, starts at 55:33:18,000.
      const long start = i * 2000L;
      out << fmt::format("{}\n{:02}:{:02}:{:02},{:03} --> {:02}:{:02}:{:02},{:03}\nCue number {}\nsecond line\n\n",
                         i + 1, start / 3600000, start / 60000 % 60, start / 1000 % 60, start % 1000,
                         (start + 1500) / 3600000, (start + 1500) / 60000 % 60, (start + 1500) / 1000 % 60,
                         (start + 1500) % 1000, i);
    }
    return file;
  }();
  return path;
}

void BM_CaptionRoundTrip(benchmark::State& state) {
  // Building the path creates the cue file here, outside the timed loop.
  const std::string source = "file://" + cue_file().string();
  int round = 0;
  for (auto _ : state) {
    auto document = velmor::ffi::handle_caption_request("readCaptionFile", {{"source", source}, {"format", "srt"}});
    // A new name per round, so a write does not replace an earlier output.
    const auto destination = scratch() / fmt::format("out-{}.srt", round++);
    auto written =
        velmor::ffi::handle_caption_request("writeCaptionFile", {{"destination", "file://" + destination.string()},
                                                                 {"format", "srt"},
                                                                 {"cues", std::move((*document)["cues"])}});
    if (!written) state.SkipWithError(written.error().dump().c_str());
    // Deleting the output is kept out of the measured time.
    state.PauseTiming();
    fs::remove(destination);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CaptionRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times the shell and the command together; a non-zero status marks the benchmark as failed.
void run_anchor(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
}

void BM_FfmpegSrtCopy(benchmark::State& state) {
  run_anchor(state, fmt::format("ffmpeg -v error -y -i '{}' -f srt '{}'", cue_file().string(),
                                (scratch() / "ffmpeg-out.srt").string()));
}
// Wall time is needed because the work happens in a child process, outside this process's CPU
// time.
BENCHMARK(BM_FfmpegSrtCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// 33,177,600 bytes, four per pixel.
constexpr std::size_t kFrameBytes = std::size_t{3840} * 2160 * 4;

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // The fixed seed gives the same bytes on each run, and both Base64 benchmarks get the same
  // content.
  std::mt19937 random(3);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

void BM_RgbaToBgraBase64(benchmark::State& state) {
  auto pixels = random_bytes(kFrameBytes);
  for (auto _ : state) {
    auto text = velmor::ffi::rgba_to_bgra_base64(pixels);
    benchmark::DoNotOptimize(text);
  }
  // Throughput counts the raw input, not the longer text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_RgbaToBgraBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64Command(benchmark::State& state) {
  const auto input = scratch() / "frame.rgba";
  {
    // The inner scope closes the file and frees the frame before the command is timed.
    const auto bytes = random_bytes(kFrameBytes);
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // With -w0 the output has no line breaks.
  run_anchor(state, fmt::format("base64 -w0 '{}' > '{}'", input.string(), (scratch() / "frame.b64").string()));
}
BENCHMARK(BM_Base64Command)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace engine_replies_bench
