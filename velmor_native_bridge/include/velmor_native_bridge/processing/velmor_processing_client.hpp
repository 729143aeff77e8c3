#pragma once
// The processing client that runs each task in a fresh `velmor-processing-worker` process.
//
// Made once from the processing root: it locates the worker and its programs there and builds
// the worker's environment from scratch; it opens no process and touches no file until an
// operation runs. A run: start the worker with no arguments and exactly that environment, wait
// for its "ready" line, write the one task line, relay progress and live updates, turn the
// owner's signal into a "cancel" line (cancel) or the end of the worker's input (interrupt),
// enforce the time limit, kill a worker still running `killGrace` after the first of its
// terminal event, a cancel, an interrupt or the end of the run, and check every event. Failed
// runs are reported to the diagnostics sink with the last 16 KiB of the worker's standard error.
//
// Everything runs on the executor's loop (the UI loop); the published results are read on the
// client's own worker thread. The client must be owned by a shared_ptr (fromPackage gives one);
// a running operation keeps it alive.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_native_bridge/processing/velmor_processing.hpp>

namespace velmor::native_bridge {

// The client's fixed times; tests shorten them.
struct ProcessingClientTiming {
  async::Executor::Duration executeTimeLimit = std::chrono::seconds(3'600);
  async::Executor::Duration taskTimeLimit = std::chrono::seconds(604'800);  // the typed operations
  async::Executor::Duration killGrace = std::chrono::seconds(30);
  async::Executor::Duration signalPollInterval = std::chrono::milliseconds(50);
};

// Variables in the order they are set.
using ProcessEnvironment = std::vector<std::pair<std::string, std::string>>;

class VelmorProcessingClient final : public VelmorProcessing,
                                     public std::enable_shared_from_this<VelmorProcessingClient> {
  struct Private {};

 public:
  [[nodiscard]] static std::shared_ptr<VelmorProcessingClient> fromPackage(async::Executor& executor,
                                                                           const std::string& root,
                                                                           DiagnosticSink diagnostics = {},
                                                                           ProcessingClientTiming timing = {});
  VelmorProcessingClient(Private, async::Executor& executor, const std::string& root, DiagnosticSink diagnostics,
                         ProcessingClientTiming timing);
  ~VelmorProcessingClient() override;

  async::Task<ProcessingResult> execute(const NativeProcessingRequest& request,
                                        ProcessingProgressCallback onProgress = {},
                                        ProcessingTaskSignalCallback taskSignal = {}) override;
  async::Task<AudioTranscriptionResult> transcribe(AudioTranscriptionRequest request,
                                                   TranscriptionCueCallback onCue = {},
                                                   TranscriptionProgressCallback onProgress = {},
                                                   ProcessingTaskSignalCallback taskSignal = {}) override;
  async::Task<SubtitleTranslationResult> translateSubtitles(SubtitleTranslationRequest request,
                                                            ProcessingProgressCallback onProgress = {},
                                                            ProcessingTaskSignalCallback taskSignal = {}) override;
  async::Task<VocalSeparationResult> separateVocals(VocalSeparationRequest request,
                                                    VocalSeparationProgressCallback onProgress = {},
                                                    ProcessingTaskSignalCallback taskSignal = {}) override;

  [[nodiscard]] bool busy() const noexcept { return busy_; }
  [[nodiscard]] const std::string& workerExecutable() const noexcept { return workerExecutable_; }
  // The environment of the next worker start.
  [[nodiscard]] ProcessEnvironment environment() const;

 private:
  struct RunSpec;
  class BusyScope;

  async::Task<ProcessingResult> runNativeTask(RunSpec spec);

  async::Executor& executor_;
  std::string workerExecutable_;
  std::string ffmpeg_;
  std::string onnxRuntime_;
  std::string asrWorker_;
  std::string translationWorker_;
  std::string audioWorker_;
  DiagnosticSink diagnostics_;
  ProcessEnvironment baseEnvironment_;
  ProcessingClientTiming timing_;
  bool busy_ = false;
  // Reads published results off the loop.
  std::unique_ptr<async::Worker> results_;
};

}  // namespace velmor::native_bridge
