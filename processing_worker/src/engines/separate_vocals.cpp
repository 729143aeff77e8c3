/*
 * Separates the vocals of one audio stream by running two child processes joined by a pipe: ffmpeg
 * decodes to raw stereo floats, and a separation worker reads them and is given the staging
 * folder. The parent reads the worker's text lines for progress and the final frame count while
 * checking for a stop. When both children have succeeded it writes a manifest next to the stems
 * and publishes the folder as a whole.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "engines.hpp"
#include <velmor_processing_worker/child_process.hpp>
#include <velmor_processing_worker/staged_output.hpp>
#include <velmor_processing_worker/task_failure.hpp>
#include <velmor_processing_worker/task_runner.hpp>

namespace velmor::processing_worker {
namespace separate_vocals_task {
namespace {

namespace fs = std::filesystem;

constexpr const char* backend = "melband";
constexpr std::int64_t progressUnits = 1'000;
// Longest wait for a line before the loop looks for a stop again, so a silent worker cannot delay
// it.
constexpr std::chrono::milliseconds stopCheck{100};

std::string environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw TaskFailure("backendUnavailable", fmt::format("Processing backend {} is unavailable", backend), backend);
  }
  return value;
}

// Both bounds are inclusive. A floating-point number is refused even when it is whole, such as
// 3.0.
std::int64_t integerMember(const Json& operation, const char* key, std::int64_t low, std::int64_t high) {
  const auto found = operation.find(key);
  if (found == operation.end() || !found->is_number_integer() || found->get<std::int64_t>() < low ||
      found->get<std::int64_t>() > high) {
    invalidRequest(fmt::format("Invalid \"{}\"", key));
  }
  return found->get<std::int64_t>();
}

const std::string& textMember(const Json& operation, const char* key) {
  const auto found = operation.find(key);
  if (found == operation.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    invalidRequest(fmt::format("Invalid \"{}\"", key));
  }
  return found->get_ref<const std::string&>();
}

// The whole value must be a positive number: "60s", "0" or an empty string fall back to 172,800
// seconds, which is 48 hours.
std::int64_t maximumSeconds() {
  const char* value = std::getenv("VELMOR_VOCAL_MAXIMUM_DURATION_SECONDS");
  if (value == nullptr) return 172'800;
  char* end = nullptr;
  const long long seconds = std::strtoll(value, &end, 10);
  return end != value && *end == '\0' && seconds > 0 ? seconds : 172'800;
}

}  // namespace
}  // namespace separate_vocals_task

std::string separateVocals(WorkerChannel& channel, const Json& operation) {
  using namespace separate_vocals_task;
  requireMembers(operation, {"type", "source", "destination", "model", "audioStream", "sourceDurationMs", "execution"});
  const std::string& source = textMember(operation, "source");
  const std::string& destination = textMember(operation, "destination");
  const std::string& model = textMember(operation, "model");
  const std::int64_t stream = integerMember(operation, "audioStream", 0, 63);
  const std::int64_t durationMs = integerMember(operation, "sourceDurationMs", 1, INT64_MAX / 1'000);
  if (durationMs > maximumSeconds() * 1'000) invalidRequest("Source is longer than the vocal separation limit");
  readModelManifest(model, "mid-side-stft");
  if (!fs::is_regular_file(source)) invalidRequest("Source file is missing");
  const std::string ffmpeg = environmentPath("VELMOR_FFMPEG_EXECUTABLE");
  const std::string worker = environmentPath("VELMOR_MELBAND_WORKER");
  std::fprintf(stderr, "velmor-processing-worker: vocal separation by the mid/side STFT mask (FFTW)\n");

  StagedOutput output{fs::path(destination)};
  channel.progress("separating", 0, progressUnits);
  // One minute, 60,000 ms, gives 2,646,000 frames at the 44,100 Hz requested from the decoder. It
  // serves only to scale progress.
  const std::int64_t expectedFrames = durationMs * 44'100 / 1'000;
  // Stays -1 until a "done" line arrives, which tells a worker that never finished from one that
  // found no audio.
  std::int64_t frames = -1;
  {
    // "file:" keeps ffmpeg from reading the path as another protocol.
    Pipe audio;
    // The output is headerless, so channels, rate and sample format are all fixed here. The stream
    // number counts audio streams only, from zero. A duration of 90,500 ms is passed as "90.500"
    // and ends the decoding there.
    ChildProcess decoder({ffmpeg,
                          "-nostdin",
                          "-hide_banner",
                          "-loglevel",
                          "error",
                          "-i",
                          "file:" + source,
                          "-map",
                          fmt::format("0:a:{}", stream),
                          "-vn",
                          "-t",
                          fmt::format("{}.{:03}", durationMs / 1'000, durationMs % 1'000),
                          "-ac",
                          "2",
                          "-ar",
                          "44100",
                          "-c:a",
                          "pcm_f32le",
                          "-f",
                          "f32le",
                          "-"},
                         {.standardInput = -1, .pipeOutput = false, .outputFd = audio.write});
    // While this process held a write end, the separator would never see the end of its input.
    audio.closeWrite();
    ChildProcess separator({worker, "separate", output.folder().string()},
                           {.standardInput = audio.read, .pipeOutput = true, .outputFd = -1});
    // With this copy closed, the decoder's writes fail once the separator is gone, where they
    // could otherwise block on a full pipe.
    audio.closeRead();
    std::int64_t reported = 0;
    std::string line;
    for (;;) {
      channel.throwIfStopped();
      const ChildProcess::Read read = separator.readLine(line, stopCheck);
      if (read == ChildProcess::Read::end) break;
      if (read == ChildProcess::Read::timeout) continue;
      long long value = 0;
      if (std::sscanf(line.c_str(), "progress %lld", &value) == 1 && expectedFrames > 0) {
        // 1,323,000 of 2,646,000 frames give 500. The cap at 999 leaves the last unit for after
        // the manifest is written.
        const std::int64_t units = std::min<std::int64_t>(progressUnits - 1, value * progressUnits / expectedFrames);
        // Progress is sent only when it grows, so many small steps do not flood the channel.
        if (units > reported) {
          reported = units;
          channel.progress("separating", units, progressUnits);
        }
      } else if (std::sscanf(line.c_str(), "done %lld", &value) == 1) {
        frames = value;
      }
    }
    const int separatorExit = separator.wait();
    const int decoderExit = decoder.wait();
    // Comes before the exit codes are judged, so a requested stop is not reported as a failure.
    channel.throwIfStopped();
    // A dead sub-worker also breaks the decoder's pipe: it is named first.
    if (separatorExit != 0 || frames < 0) {
      throw TaskFailure("backendFailure", "Vocal separation worker failed", backend);
    }
    if (decoderExit != 0) invalidRequest("Cannot decode the source audio stream");
  }
  if (frames == 0) invalidRequest("Source audio stream is empty");
  {
    std::ofstream manifest(output.folder() / "manifest.json", std::ios::binary);
    manifest << Json{{"version", 1},           {"container", "rf64"},
                     {"vocals", "vocals.wav"}, {"instrumental", "instrumental.wav"},
                     {"sampleRate", 44'100},   {"channels", 2},
                     {"totalSamples", frames}, {"engine", "mid-side-stft"}}
                    .dump();
    // Buffered text may fail only when flushed, and that must show before the folder is published.
    if (!manifest.flush()) throw TaskFailure("internalFailure", "Cannot write the stem manifest");
  }
  channel.progress("separating", progressUnits, progressUnits);
  channel.throwIfStopped();
  // Moves the whole folder, so the stems and the manifest appear together.
  output.publish();
  return destination;
}

}  // namespace velmor::processing_worker
