#pragma once
// The timing report of one agent request, and its measurement while the request runs.
//
// `AgentRequestDiagnostics` starts a stopwatch on the executor's clock, listens to frame timings
// and runs a 200 ms probe timer whose lateness shows a blocked UI thread; `stop` ends all of it
// and builds the `RequestReport`. `persist` writes a redacted copy beside the conversations,
// keeping the newest 20 by modification time; every persist of the process runs after the one
// before it, and a failure becomes the error "agent"/"persistRequestReport". UI thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmor/diagnostics/diagnostic_store.hpp>
#include <velmor/diagnostics/frame_timings_hub.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::diagnostics {

struct RequestFrameReport {
  std::int64_t count = 0;
  std::int64_t slowFrames = 0;
  std::int64_t maxBuildUs = 0;
  std::int64_t maxRasterUs = 0;
  std::int64_t maxTimerDelayUs = 0;

  [[nodiscard]] DiagnosticValue toJson() const;
  friend bool operator==(const RequestFrameReport&, const RequestFrameReport&) = default;
};

struct RequestReport {
  int version = 1;
  std::string outcome = "error";
  std::int64_t elapsedUs = 0;
  std::optional<std::int64_t> preparationUs;
  RequestFrameReport frames;
  std::vector<DiagnosticValue> runs;
  std::optional<std::chrono::system_clock::time_point> at;
  std::string requestId;
  std::optional<std::string> sessionId;

  [[nodiscard]] DiagnosticValue toJson() const;
  friend bool operator==(const RequestReport&, const RequestReport&) = default;
};

// "RequestFrameReport(count: 1, slowFrames: 0, ...)", "RequestReport(version: 1, outcome: ...)".
std::ostream& operator<<(std::ostream& out, const RequestFrameReport& report);
std::ostream& operator<<(std::ostream& out, const RequestReport& report);

class AgentRequestDiagnostics {
 public:
  static constexpr std::chrono::milliseconds probeInterval{200};
  static constexpr std::int64_t slowFrameUs = 16'667;
  static constexpr std::size_t reportsKept = 20;
  static constexpr std::size_t maxReportBytes = 262'144;

  AgentRequestDiagnostics(async::Executor& executor, FrameTimingsHub& frames, std::string requestId);
  ~AgentRequestDiagnostics();
  AgentRequestDiagnostics(const AgentRequestDiagnostics&) = delete;
  AgentRequestDiagnostics& operator=(const AgentRequestDiagnostics&) = delete;

  // Keeps and gives the time since the start, in µs: the agent run is ready.
  std::int64_t prepared();
  void setOutcome(std::string outcome) { outcome_ = std::move(outcome); }
  void addRun(DiagnosticValue runDiagnostics) { runs_.push_back(std::move(runDiagnostics)); }
  // Ends the measurement; `at` stays unset.
  [[nodiscard]] RequestReport stop();

  // Writes `report` to `<folder>/diagnostics/request-<t>-<id>.json`; never fails.
  static async::SharedFuture<> persist(async::Executor& executor, std::filesystem::path folder, RequestReport report,
                                       WallClock clock = systemWallClock());

 private:
  [[nodiscard]] std::int64_t elapsedUs() const;
  void probe();
  void scheduleProbe();
  void onFrame(const ui_engine::FrameTiming& timing);

  async::Executor& executor_;
  FrameTimingsHub& frames_;
  std::string requestId_;
  async::Executor::TimePoint start_;
  std::optional<std::int64_t> stoppedUs_;
  std::string outcome_ = "error";
  std::vector<DiagnosticValue> runs_;
  std::optional<std::int64_t> preparationUs_;
  RequestFrameReport counters_;
  std::int64_t lastTickUs_ = 0;
  async::TimerId probeTimer_ = 0;
  FrameTimingsHub::ListenerId listener_ = 0;
};

}  // namespace velmor::diagnostics
