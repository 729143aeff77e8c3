#pragma once
// The outside screen-capture helper of the full-app viewport bench (NATIVE_ONLY=0).
//
// The probe runs the helper with the application's pid and reads its one line
// "VelmorD3D11Preview 1 <left> <top> <right> <bottom>"; the recording then runs it with the output
// directory, the pid and that rectangle shrunk by 8 pixels on every side, and waits for the helper
// to create "capture-ready". `stop` writes "capture-stop" and waits for the helper to exit 0; one
// that does not exit in time is killed.

#include <chrono>
#include <filesystem>
#include <memory>

#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>

namespace velmor::diagnostics::benches {

// The rectangle of the probe's output: exactly one line starting "VelmorD3D11Preview 1 ", then at
// least four integers. Throws BenchStateError otherwise.
struct CaptureRect {
  long long left = 0, top = 0, right = 0, bottom = 0;
};
[[nodiscard]] CaptureRect parseCaptureProbe(const std::string& output);

struct BenchCaptureTiming {
  int readyPolls = 500;
  std::chrono::milliseconds readyInterval{10};
  std::chrono::milliseconds stopDeadline{10'000};
};

class BenchCapture {
 public:
  // None when `nativeOnly` is on; fails with "Capture probe failed: <stderr>", a probe line that is
  // missing, repeated or not integers, or "Capture not ready".
  [[nodiscard]] static async::Task<std::unique_ptr<BenchCapture>> start(async::Executor& executor,
                                                                        const ViewportBenchConfig& config,
                                                                        std::filesystem::path directory,
                                                                        BenchCaptureTiming timing = {});
  ~BenchCapture();
  BenchCapture(const BenchCapture&) = delete;
  BenchCapture& operator=(const BenchCapture&) = delete;

  // Fails with "Capture exit <code>", or with the timeout after killing the helper.
  [[nodiscard]] async::Task<void> stop();
  [[nodiscard]] bool running() const noexcept { return process_ && process_->state() != QProcess::NotRunning; }

 private:
  BenchCapture(async::Executor& executor, std::filesystem::path directory, BenchCaptureTiming timing);
  static QStringList recordingArguments(const std::filesystem::path& directory, const QString& pid,
                                        const CaptureRect& rect);
  static async::Task<std::unique_ptr<BenchCapture>> nullTask();
  static async::Task<std::unique_ptr<BenchCapture>> run(async::Executor& executor, QString helper,
                                                        std::filesystem::path directory, BenchCaptureTiming timing);

  async::Executor& executor_;
  std::filesystem::path directory_;
  BenchCaptureTiming timing_;
  std::unique_ptr<QProcess> process_;
  bool stopped_ = false;
};

}  // namespace velmor::diagnostics::benches
