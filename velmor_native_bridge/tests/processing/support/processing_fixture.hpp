#pragma once
// A temporary processing root whose worker is the scripted stand-in, a Qt loop to run the client
// on, and the diagnostics it reports.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::native_bridge::testing {

// Runs the Qt event loop until `done` holds or `limit` (real time) passes; false on the limit.
bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

class ProcessingRoot {
 public:
  ProcessingRoot();
  ProcessingRoot(const ProcessingRoot&) = delete;
  ProcessingRoot& operator=(const ProcessingRoot&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return root_.path(); }
  // The worker's script, one command a line.
  void script(const std::vector<std::string>& lines) const;
  // What the worker logged, one entry a line.
  [[nodiscard]] std::vector<std::string> log() const;
  // The lines the worker read from its standard input ("EOF" for its end).
  [[nodiscard]] std::vector<std::string> stdinLines() const;
  // An empty regular file (parents made).
  void touch(const std::filesystem::path& relative) const;
  // The runtime's helper programs (as plain files: the stand-in never runs them).
  void installHelpers() const;
  [[nodiscard]] std::string uri(const std::filesystem::path& relative) const;

 private:
  test_folder::TemporaryFolder root_{"velmor-processing"};
};

struct ProcessingHarness {
  ProcessingHarness();
  ~ProcessingHarness();

  async_qt::QtExecutor executor;
  ProcessingRoot root;
  std::vector<DiagnosticEvent> events;
  std::shared_ptr<VelmorProcessingClient> client;

  // A client with these times (the 30 s grace would make every ignored cancel slow).
  void makeClient(ProcessingClientTiming timing);

  template <class T>
  T run(async::Task<T>& task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!runLoopUntil([&] { return task.done(); }, limit)) throw std::runtime_error("task did not finish");
    return task.result();
  }
  // The code and message of the failure the task ends with; none when it succeeds.
  template <class T>
  std::optional<std::pair<std::string, std::string>> failure(async::Task<T>& task) {
    try {
      run(task);
      return std::nullopt;
    } catch (const ProcessingException& e) {
      return std::pair{e.code(), e.message()};
    }
  }
  [[nodiscard]] std::vector<const DiagnosticEvent*> eventsOf(const std::string& operation) const;
};

// A request whose task line is given as it stands.
class RawRequest final : public NativeProcessingRequest {
 public:
  explicit RawRequest(WireMap map) : map_(std::move(map)) {}
  [[nodiscard]] WireMap toNativeJson() const override { return map_; }

 private:
  WireMap map_;
};

}  // namespace velmor::native_bridge::testing
