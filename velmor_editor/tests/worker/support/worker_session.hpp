#pragma once
// An editing session over a real project folder on the Qt loop, with the built processing worker
// behind its processing services: recognition, translation and vocal separation through the
// processing client, background removal through its `execute`. Media are files made by the
// ffmpeg, sox and espeak-ng commands, kept outside the project as its external assets and prepared
// from what ffprobe reads of them; generated files go into the project itself. The loop, the
// commands and the processing root are the worker's own end-to-end tests'.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../support/media_fixture.hpp"
#include "client/support/worker_harness.hpp"
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_project/project_file/project_file.hpp>

namespace velmor::editor::testing {

// The worker tests' loop, commands and processing root.
using processing_worker::testing::builtProcessingRoot;
using processing_worker::testing::commandOutput;
using processing_worker::testing::runCommand;
using processing_worker::testing::runWorkerLoopUntil;

// The file as the project's media port prepares it, from ffprobe: an image (5 s) for a single
// picture, else video or audio with the container's duration and each audio stream's timing.
[[nodiscard]] PreparedEditorMedia probedMedia(const std::filesystem::path& file);

// The processing client, with every operation counted before it starts its worker process.
class CountedProcessing final : public native_bridge::VelmorProcessing {
 public:
  explicit CountedProcessing(std::shared_ptr<native_bridge::VelmorProcessing> client) : client_(std::move(client)) {}
  int starts = 0;

  async::Task<native_bridge::ProcessingResult> execute(
      const native_bridge::NativeProcessingRequest& request, native_bridge::ProcessingProgressCallback onProgress,
      native_bridge::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    return client_->execute(request, std::move(onProgress), std::move(taskSignal));
  }
  async::Task<native_bridge::AudioTranscriptionResult> transcribe(
      native_bridge::AudioTranscriptionRequest request, native_bridge::TranscriptionCueCallback onCue,
      native_bridge::TranscriptionProgressCallback onProgress,
      native_bridge::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    return client_->transcribe(std::move(request), std::move(onCue), std::move(onProgress), std::move(taskSignal));
  }
  async::Task<native_bridge::SubtitleTranslationResult> translateSubtitles(
      native_bridge::SubtitleTranslationRequest request, native_bridge::ProcessingProgressCallback onProgress,
      native_bridge::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    return client_->translateSubtitles(std::move(request), std::move(onProgress), std::move(taskSignal));
  }
  async::Task<native_bridge::VocalSeparationResult> separateVocals(
      native_bridge::VocalSeparationRequest request, native_bridge::VocalSeparationProgressCallback onProgress,
      native_bridge::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    return client_->separateVocals(std::move(request), std::move(onProgress), std::move(taskSignal));
  }

 private:
  std::shared_ptr<native_bridge::VelmorProcessing> client_;
};

class WorkerSession {
 public:
  // A project holding the document, with each file as the external asset of that id.
  WorkerSession(const project::TimelineDocument& document, std::map<std::string, std::filesystem::path> assets);
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  template <class T>
  T run(async::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    if (!runWorkerLoopUntil([&] { return task.done(); }, limit)) {
      throw std::runtime_error("task did not finish in time");
    }
    return task.result();
  }
  void await(const async::SharedFuture<>& future);
  // Runs the loop until the condition holds; throws after `limit`.
  void until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // One command through the session's command execution; its data.
  project::Json execute(std::shared_ptr<const EditorCommand> command, std::optional<std::string> operationId = {});
  // Closes the session and the project, opens the project folder again and a session over it with
  // its tasks restored.
  void reopenProject();
  // The record of the clip in the current version.
  [[nodiscard]] timeline::ElementDto clip(const std::string& id) const;

  async_qt::QtExecutor executor;
  project::testing::TemporaryFolder folder;
  std::unique_ptr<project::ProjectFile> project;
  std::unique_ptr<project::TimelineSaveSession> saveSession;
  TableMediaService media;
  std::shared_ptr<CountedProcessing> processing;
  std::unique_ptr<EditorSession> session;
  std::vector<DiagnosticEvent> events;
  // What the processing client reported (failed runs with the worker's standard error).
  std::vector<native_bridge::DiagnosticEvent> workerEvents;

 private:
  void open();
  void close();

  std::map<std::string, std::string> assetUris_;
};

}  // namespace velmor::editor::testing
