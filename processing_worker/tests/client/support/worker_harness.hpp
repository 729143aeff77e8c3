#pragma once
// The built processing root driven through the application's processing client on a Qt loop,
// with a scratch folder for media made by sox and ffmpeg.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::processing_worker::testing {

inline const std::filesystem::path builtProcessingRoot = std::filesystem::path(VELMOR_BINARY_DIR) / "processing";

bool runWorkerLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs a command line (the tests' own fixed programs and scratch paths); throws when it fails.
void runCommand(const std::string& command);
// Its standard output.
std::string commandOutput(const std::string& command);
// Raw little-endian float samples of a file's bytes from `offset`.
std::vector<float> floatsOf(const std::filesystem::path& file, std::size_t offset);

using Outcome = std::optional<std::pair<std::string, std::string>>;

struct WorkerHarness {
  explicit WorkerHarness(std::filesystem::path root = builtProcessingRoot,
                         native_bridge::ProcessingClientTiming timing = {});
  ~WorkerHarness();
  WorkerHarness(const WorkerHarness&) = delete;
  WorkerHarness& operator=(const WorkerHarness&) = delete;

  [[nodiscard]] std::string uri(const std::filesystem::path& path) const { return "file://" + path.string(); }
  [[nodiscard]] std::filesystem::path separationModel() const {
    return builtProcessingRoot / "models/separation/mid-side-stft.json";
  }
  // Sibling entries the worker left beside `destination` (its partial folders).
  [[nodiscard]] std::vector<std::string> leftovers() const;

  template <class T>
  T run(async::Task<T>& task, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    if (!runWorkerLoopUntil([&] { return task.done(); }, limit)) throw std::runtime_error("task did not finish");
    return task.result();
  }
  template <class T>
  Outcome failure(async::Task<T>& task) {
    try {
      run(task);
      return std::nullopt;
    } catch (const native_bridge::ProcessingException& e) {
      return std::pair{e.code(), e.message()};
    }
  }

  async_qt::QtExecutor executor;
  test_folder::TemporaryFolder scratchFolder{"velmor-worker-test"};
  std::filesystem::path scratch = scratchFolder.path();
  std::vector<native_bridge::DiagnosticEvent> events;
  std::shared_ptr<native_bridge::VelmorProcessingClient> client;
};

}  // namespace velmor::processing_worker::testing
