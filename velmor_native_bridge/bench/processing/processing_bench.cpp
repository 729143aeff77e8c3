// The processing client's hot paths against their anchors:
//  - 100,000 progress lines from a real worker through the whole run, and the same bytes through
//    the run's framing and event rules alone, against nlohmann::json parsing the same lines;
//  - reading back a 16 MiB transcription directory on the reading thread, against one parse of
//    its JSON bytes, with the longest turn of the caller's loop meanwhile as a counter.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

#include "processing/native_task_protocol.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_base/json.hpp>
#include <velmor_native_bridge/artifacts/processing_artifacts.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::native_bridge {
namespace processing_bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr int progressLines = 100'000;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "processing_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// The worker's output: "ready", "accepted", the progress lines, "completed".
std::string workerOutput() {
  std::string out = R"({"type":"ready","protocolVersion":1})"
                    "\n"
                    R"({"type":"accepted","taskId":1})"
                    "\n";
  for (int i = 1; i <= progressLines; ++i) {
    out += R"({"type":"progress","taskId":1,"update":{"stage":"s","completedUnits":)" + std::to_string(i) +
           ",\"totalUnits\":" + std::to_string(progressLines) + "}}\n";
  }
  out += R"({"type":"completed","taskId":1,"output":{"type":"analysis","value":[123,125]}})"
         "\n";
  return out;
}

void BM_ParseProgressLines(benchmark::State& state) {
  const std::string output = workerOutput();
  for (auto _ : state) {
    std::size_t begin = 0;
    std::size_t objects = 0;
    while (begin < output.size()) {
      const std::size_t end = output.find('\n', begin);
      const Json event = Json::parse(output.begin() + static_cast<std::ptrdiff_t>(begin),
                                     output.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      objects += event.is_object() ? 1 : 0;
      begin = end + 1;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(state.iterations() * progressLines);
}
BENCHMARK(BM_ParseProgressLines)->Unit(benchmark::kMillisecond);

void BM_ProgressLinesThroughTheProtocol(benchmark::State& state) {
  const std::string output = workerOutput();
  for (auto _ : state) {
    std::int64_t last = 0;
    detail::NativeTaskProtocol protocol(
        std::nullopt, "analysis",
        [&last](const std::string&, std::int64_t completed, std::int64_t) { last = completed; }, {});
    detail::NativeLineFramer framer;
    // Pipe-sized chunks, as the worker's output arrives.
    for (std::size_t offset = 0; offset < output.size(); offset += 65'536) {
      framer.append(output.data() + offset, std::min<std::size_t>(65'536, output.size() - offset));
      while (const auto line = framer.next()) (void)protocol.handle(*line);
    }
    framer.finish();
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations() * progressLines);
}
BENCHMARK(BM_ProgressLinesThroughTheProtocol)->Unit(benchmark::kMillisecond);

void BM_ProgressLinesThroughAWorkerRun(benchmark::State& state) {
  application();
  const test_folder::TemporaryFolder folder("velmor-processing-bench");
  const fs::path& root = folder.path();
  fs::create_directories(root / "bin");
  fs::copy_file(VELMOR_FAKE_WORKER, root / "bin/velmor-processing-worker");
  {
    // The worker only copies prepared lines, so the run is timed, not the stand-in's formatting.
    const std::string output = workerOutput();
    const std::size_t accepted = output.find('\n', output.find('\n') + 1) + 1;
    std::ofstream(root / "events") << output.substr(accepted);
    std::ofstream script(root / "bin/fake-worker.script");
    script << R"(out {"type":"ready","protocolVersion":1})" << "\nread\n"
           << R"(out {"type":"accepted","taskId":1})" << "\noutfile " << (root / "events").string() << "\n";
  }
  async_qt::QtExecutor executor;
  const auto client = VelmorProcessingClient::fromPackage(executor, root.string());
  const WireMap task = WireMap::parse(R"({"taskId":1,"operation":{"type":"analyseAudio"}})");
  struct Raw final : NativeProcessingRequest {
    explicit Raw(WireMap map) : map(std::move(map)) {}
    WireMap toNativeJson() const override { return map; }
    WireMap map;
  } request(task);
  for (auto _ : state) {
    std::int64_t seen = 0;
    auto run = client->execute(request, [&seen](const ProcessingProgress&) { ++seen; });
    // The loop sleeps until the run's next event, as the application's does.
    while (!run.done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    (void)run.result();
    if (seen != progressLines) state.SkipWithError("progress lost");
  }
  state.SetItemsProcessed(state.iterations() * progressLines);
}
BENCHMARK(BM_ProgressLinesThroughAWorkerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// A transcription directory of about 16 MiB: 10,000 cues of 780-byte texts in both JSON files.
struct TranscriptDirectory {
  TranscriptDirectory() {
    Json cues = Json::array();
    for (int i = 0; i < 10'000; ++i) {
      cues.push_back({{"startMs", i * 100}, {"endMs", i * 100 + 90}, {"text", std::string(780, 'a' + i % 26)}});
    }
    const Json transcript = {{"schemaVersion", 1}, {"sourcePath", "/media/a.wav"}, {"sourceStartMs", 0},
                             {"audioStream", 0},   {"durationMs", 1'000'000},      {"detectedLanguages", {"en"}},
                             {"cues", cues}};
    fs::create_directories(root / "out");
    transcriptBytes = transcript.dump();
    subtitlesBytes = Json{{"schemaVersion", 1}, {"cues", cues}}.dump();
    std::ofstream(root / "out/transcript.json") << transcriptBytes;
    std::ofstream(root / "out/subtitles.json") << subtitlesBytes;
    std::ofstream(root / "out/subtitles.srt") << "1\n";
    std::ofstream(root / "out/subtitles.vtt") << "WEBVTT\n";
  }
  test_folder::TemporaryFolder folder{"velmor-transcript-bench"};
  fs::path root = folder.path();
  std::string transcriptBytes;
  std::string subtitlesBytes;
};

void BM_ParseTranscriptBytes(benchmark::State& state) {
  const TranscriptDirectory directory;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Json::parse(directory.transcriptBytes));
    benchmark::DoNotOptimize(Json::parse(directory.subtitlesBytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(directory.transcriptBytes.size() +
                                                                         directory.subtitlesBytes.size()));
}
BENCHMARK(BM_ParseTranscriptBytes)->Unit(benchmark::kMillisecond);

void BM_RecoverTranscriptDirectory(benchmark::State& state) {
  const TranscriptDirectory directory;
  async::ManualExecutor executor;
  async::Worker worker(executor, "bench-results");
  const std::string destination = fileUriOf((directory.root / "out").string());
  // CPU of the whole process (the reading thread's included): on a shared machine the wall time
  // also holds the time the reading thread waits for a core.
  const auto processMs = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  };
  const double cpuStart = processMs();
  for (auto _ : state) {
    auto task = recoverTranscriptionArtifact(worker, 0, destination, "file:///media/a.wav", 1'000'000, 0);
    // The loop sleeps until the reading thread answers.
    if (!executor.runUntil([&] { return task.done(); }, std::chrono::seconds(60)) || !task.result()) {
      state.SkipWithError("nothing read");
    }
  }
  state.counters["process_cpu_ms"] = (processMs() - cpuStart) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(directory.transcriptBytes.size() +
                                                                         directory.subtitlesBytes.size()));
}
BENCHMARK(BM_RecoverTranscriptDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller's loop meanwhile: the longest turn, in the loop thread's CPU time (a turn that the
// shared machine preempts is not one that the reading blocked).
void BM_RecoverTranscriptDirectoryLoopTurns(benchmark::State& state) {
  const TranscriptDirectory directory;
  async::ManualExecutor executor;
  async::Worker worker(executor, "bench-results");
  const std::string destination = fileUriOf((directory.root / "out").string());
  const auto threadMs = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  };
  double longestTurnMs = 0;
  for (auto _ : state) {
    auto task = recoverTranscriptionArtifact(worker, 0, destination, "file:///media/a.wav", 1'000'000, 0);
    while (!task.done()) {
      const double start = threadMs();
      executor.runUntilIdle();
      longestTurnMs = std::max(longestTurnMs, threadMs() - start);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!task.result()) state.SkipWithError("nothing read");
  }
  state.counters["longest_loop_turn_ms"] = longestTurnMs;
}
BENCHMARK(BM_RecoverTranscriptDirectoryLoopTurns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace processing_bench
}  // namespace velmor::native_bridge
