#pragma once
// The native preview's clock as the bench sees it, the paced waits on it, and the periodic samples
// of the preview diagnostics.
//
// Native time = `clockOffsetMs` + the stopwatch's elapsed milliseconds; `calibrate` takes the
// offset from the fastest of 20 reads of "qpcMs" (the bridge's monotonic milliseconds), taken to
// lie in the middle of its round trip; equally fast later reads keep the first offset. `until`
// waits on timers of the exact remaining time (at least 1 µs, at most 1 s) and reads the clock
// again after each, so a late timer never makes it return early. One sample is in flight at a
// time: a tick that finds one pending writes nothing. A failed sample stops the sampling and is
// reported as "Native sampler failed: <error>" by `check` and `stopSamples`.

#include <exception>
#include <functional>
#include <limits>
#include <optional>

#include <velmor/diagnostics/benches/bench_stopwatch.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_base/json.hpp>

namespace velmor::native_bridge {
class NativeRuntimeSession;
}

namespace velmor::diagnostics::benches {

// One read of the preview diagnostics map.
using BenchDiagnosticsRead = std::function<async::SharedFuture<nlohmann::ordered_json>()>;

// Reads `previewDiagnostics` of the session.
[[nodiscard]] BenchDiagnosticsRead sessionDiagnostics(std::shared_ptr<native_bridge::NativeRuntimeSession> session);

class BenchDiagnostics {
 public:
  BenchDiagnostics(BenchDiagnosticsRead read, const BenchStopwatch& clock);
  ~BenchDiagnostics();
  BenchDiagnostics(const BenchDiagnostics&) = delete;
  BenchDiagnostics& operator=(const BenchDiagnostics&) = delete;

  [[nodiscard]] async::SharedFuture<nlohmann::ordered_json> read() const { return read_(); }
  [[nodiscard]] async::Task<void> calibrate();
  [[nodiscard]] double nowMs() const { return clockOffsetMs_ + static_cast<double>(clock_.elapsedUs()) / 1000.0; }
  [[nodiscard]] async::Task<void> until(double nativeMs);

  // Each sample is one line of `write` (the map's JSON).
  void startSamples(std::function<void(const std::string&)> write, std::int64_t intervalMs);
  [[nodiscard]] async::Task<void> stopSamples();
  void check() const;

  [[nodiscard]] double bestRoundTripMs() const noexcept { return bestRoundTripMs_; }
  [[nodiscard]] double clockOffsetMs() const noexcept { return clockOffsetMs_; }

 private:
  void arm();
  void tick();
  static async::Task<void> sample(BenchDiagnostics* self, std::shared_ptr<bool> alive);

  BenchDiagnosticsRead read_;
  const BenchStopwatch& clock_;
  double bestRoundTripMs_ = std::numeric_limits<double>::infinity();
  double clockOffsetMs_ = 0;
  std::optional<async::TimerId> timer_;
  async::Executor::TimePoint nextTick_{};
  async::Executor::Duration interval_{};
  std::function<void(const std::string&)> write_;
  std::optional<async::SharedFuture<>> pendingSample_;
  std::exception_ptr failure_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::diagnostics::benches
