#pragma once
// The process-wide diagnostics facade: the store, the run id and the environment every record
// carries.
//
// `initialize` makes the one instance (a later call replaces it) and records "app"/"start";
// `report` is the sink the rest of the application hands to `reportDiagnostic`, and does
// nothing before `initialize`. Nothing here throws to the reporter of an event. UI thread only.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor/diagnostics/diagnostic_store.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>

namespace velmor::native {
class NativeDeviceInfo;
}

namespace velmor::diagnostics {

struct RequestReport;

using native_bridge::DiagnosticEvent;
using native_bridge::DiagnosticSeverity;

// The "error" object of a record: "type", "message" and the fields of the runtime client's and
// processing client's failures.
[[nodiscard]] DiagnosticValue diagnosticErrorObject(const std::exception_ptr& error);

// The initial environment: "platform", "osVersion", "quillVersion" (`runtimeVersion`), "buildMode",
// "appVersion" and "appBuild" ("unknown" until the window plug-in answers).
[[nodiscard]] DiagnosticValue initialEnvironment(const std::string& runtimeVersion);

// `$XDG_DATA_HOME`, else `$HOME/.local/share`; throws std::runtime_error when neither is set.
[[nodiscard]] std::filesystem::path userApplicationSupportFolder();

struct AppDiagnosticsOptions {
  std::function<std::filesystem::path()> applicationSupportFolder = userApplicationSupportFolder;
  std::filesystem::path temporaryFolder = std::filesystem::temp_directory_path();
  WallClock clock = systemWallClock();
  std::string runtimeVersion = "unknown";
};

class AppDiagnostics {
 public:
  static constexpr std::chrono::seconds applicationInfoDeadline{2};

  [[nodiscard]] static std::shared_ptr<AppDiagnostics> initialize(async::Executor& executor,
                                                                  AppDiagnosticsOptions options = {});
  // The process-wide instance, or null before `initialize`.
  [[nodiscard]] static std::shared_ptr<AppDiagnostics> instance() noexcept;
  // Forgets the instance (the end of a test).
  static void resetInstance() noexcept;

  // Records `event` as it is (no task context merged); immediate records go to the fatal log.
  void event(const DiagnosticEvent& event, bool immediate = false) noexcept;
  // An error event through `reportDiagnostic`, so the running task's diagnostic context is merged.
  static void failure(std::string component, std::string operation, std::exception_ptr error,
                      std::optional<std::string> stackTrace = std::nullopt,
                      DiagnosticValue context = DiagnosticValue::object()) noexcept;
  static void report(const DiagnosticEvent& event) noexcept;

  // Writes the diagnostic package (the environment and run id as metadata) into `folder`.
  [[nodiscard]] async::SharedFuture<std::filesystem::path> exportPackage(std::filesystem::path folder);

  // Keeps `report` (dated now unless it has a date) in the store's requests folder under
  // `requestId`, with this run's id.
  async::SharedFuture<> request(const RequestReport& report, std::string requestId);

  // Asks the window plug-in for the application's version and build (at most 2 s) and adds them
  // to the environment; a failure is a warning. Never fails.
  [[nodiscard]] async::Task<void> readApplicationInfo(const native::NativeDeviceInfo& deviceInfo);

  [[nodiscard]] DiagnosticStore& store() noexcept { return store_; }
  [[nodiscard]] const std::string& runId() const noexcept { return runId_; }
  [[nodiscard]] const DiagnosticValue& environment() const noexcept { return environment_; }
  [[nodiscard]] async::Executor& executor() const noexcept { return executor_; }
  [[nodiscard]] std::chrono::system_clock::time_point now() const { return clock_(); }

  AppDiagnostics(async::Executor& executor, std::filesystem::path folder, WallClock clock, DiagnosticValue environment);

 private:
  [[nodiscard]] DiagnosticValue recordOf(const DiagnosticEvent& event) const;

  async::Executor& executor_;
  WallClock clock_;
  DiagnosticStore store_;
  std::string runId_;
  DiagnosticValue environment_;
};

// A random version 4 UUID in its text form.
[[nodiscard]] std::string randomUuid();

}  // namespace velmor::diagnostics
