/*
 * Drives one external helper program in two runs: a short probe whose printed line gives the
 * preview's rectangle, then a long-lived recording of that area. `start` leads to `run`, which
 * hands back the running recorder as an object that owns its process. After launch the two sides
 * talk only through marker files in the output directory, so the caller must keep the object until
 * `stop` has finished; dropping it earlier kills the helper.
 */
#include <velmor/diagnostics/benches/bench_capture.hpp>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <QtCore/QCoreApplication>

#include <velmor_async/delay.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_async_qt/process.hpp>

namespace velmor::diagnostics::benches {

namespace {

constexpr std::string_view kProbePrefix = "VelmorD3D11Preview 1 ";

// Splits on single spaces and skips the first two fields, so "VelmorD3D11Preview 1 10 20 810 620"
// gives 10, 20, 810, 620. Trimming first drops the carriage return that `getline` leaves on
// Windows line ends. A doubled space among the numbers makes an empty field, which throws.
std::vector<long long> integersAfterTwoFields(std::string line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) line.pop_back();
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())) != 0) line.erase(0, 1);
  std::vector<long long> values;
  std::size_t field = 0;
  std::size_t begin = 0;
  while (begin <= line.size()) {
    // On the last field `find` returns npos; the cap at the line's size makes `begin` end up past
    // it, which ends the loop.
    const std::size_t space = std::min(line.find(' ', begin), line.size());
    if (field++ >= 2) {
      long long value = 0;
      const char* first = line.data() + begin;
      const char* last = line.data() + space;
      const auto [end, error] = std::from_chars(first, last, value);
      // `end != last` rejects trailing characters such as "12px"; a number too large for `long
      // long` sets `error`.
      if (first == last || error != std::errc{} || end != last) {
        throw BenchStateError("Capture probe line is not integers: " + line);
      }
      values.push_back(value);
    }
    begin = space + 1;
  }
  return values;
}

}  // namespace

CaptureRect parseCaptureProbe(const std::string& output) {
  std::vector<std::string> matches;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kProbePrefix)) matches.push_back(line);
  }
  // Two matching lines fail just like none, since nothing tells which window is meant.
  if (matches.size() != 1) {
    throw BenchStateError("Capture probe printed " + std::to_string(matches.size()) + " preview window lines");
  }
  const auto values = integersAfterTwoFields(matches.front());
  if (values.size() < 4) throw BenchStateError("Capture probe line has fewer than four integers");
  return {values[0], values[1], values[2], values[3]};
}

BenchCapture::BenchCapture(async::Executor& executor, std::filesystem::path directory, BenchCaptureTiming timing)
    : executor_(executor), directory_(std::move(directory)), timing_(timing) {}

BenchCapture::~BenchCapture() {
  if (running()) {
    process_->kill();
    process_->waitForFinished(1000);
  }
}

QStringList BenchCapture::recordingArguments(const std::filesystem::path& directory, const QString& pid,
                                             const CaptureRect& rect) {
  // With the rectangle 10, 20, 810, 620 the helper gets 18, 28, 802, 612.
  QStringList arguments;
  arguments << QString::fromStdString(directory.string()) << pid << QString::number(rect.left + 8)
            << QString::number(rect.top + 8) << QString::number(rect.right - 8) << QString::number(rect.bottom - 8);
  return arguments;
}

async::Task<std::unique_ptr<BenchCapture>> BenchCapture::start(async::Executor& executor,
                                                               const ViewportBenchConfig& config,
                                                               std::filesystem::path directory,
                                                               BenchCaptureTiming timing) {
  // Not a coroutine itself: `config` is read before anything suspends and `run` takes its values
  // by copy, so `config` need not outlive the call. `executor` must.
  if (config.nativeOnly) return nullTask();
  return run(executor, QString::fromStdString(config.captureHelper.value_or("")), std::move(directory), timing);
}

async::Task<std::unique_ptr<BenchCapture>> BenchCapture::nullTask() { co_return nullptr; }

async::Task<std::unique_ptr<BenchCapture>> BenchCapture::run(async::Executor& executor, QString helper,
                                                             std::filesystem::path directory,
                                                             BenchCaptureTiming timing) {
  const QString pid = QString::number(QCoreApplication::applicationPid());
  QProcess probe;
  co_await async_qt::start(probe, helper, QStringList(pid));
  const async_qt::ProcessExit exit = co_await async_qt::finished(probe);
  if (exit.status != QProcess::NormalExit || exit.exitCode != 0) {
    throw BenchStateError("Capture probe failed: " + probe.readAllStandardError().toStdString());
  }
  const CaptureRect rect = parseCaptureProbe(probe.readAllStandardOutput().toStdString());

  // The constructor is private, so `make_unique` cannot reach it. From here on, an exception
  // destroys `capture`, whose destructor kills a helper that is running.
  std::unique_ptr<BenchCapture> capture(new BenchCapture(executor, directory, timing));
  capture->process_ = std::make_unique<QProcess>();
  QProcess& process = *capture->process_;
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  co_await async_qt::start(process, helper, recordingArguments(directory, pid, rect));
  // By default 500 polls 10 ms apart, about 5 s; a file already there returns without a delay.
  for (int poll = 0; poll < timing.readyPolls; ++poll) {
    if (std::filesystem::exists(directory / "capture-ready")) co_return capture;
    co_await async::Delay(executor, timing.readyInterval);
  }
  try {
    co_await capture->stop();
  } catch (...) {
    // The readiness failure is the one reported.
  }
  throw BenchStateError("Capture not ready");
}

async::Task<void> BenchCapture::stop() {
  if (stopped_ || !process_) co_return;
  // Set before the first suspension, so a second call returns at once, without waiting for the
  // exit or repeating the first call's failure.
  stopped_ = true;
  {
    // The inner scope closes the file, and so flushes it, before the wait begins.
    std::ofstream file(directory_ / "capture-stop", std::ios::binary | std::ios::trunc);
    file << "stop";
  }
  QProcess& process = *process_;
  // Shared because the same exit may be awaited twice: under the deadline, and again after a kill.
  auto exited = async::SharedFuture<async_qt::ProcessExit>::from(async_qt::finished(process));
  std::optional<async_qt::ProcessExit> exit;
  std::exception_ptr timedOut;
  try {
    exit = co_await async::withTimeout(executor_, exited, timing_.stopDeadline);
  } catch (...) {
    timedOut = std::current_exception();
  }
  // Handled outside the `catch` because a handler cannot contain `co_await`. Waiting for the
  // killed process to end comes before the rethrow, and its exit status is ignored in favour of
  // the timeout.
  if (timedOut) {
    process.kill();
    co_await exited;
    std::rethrow_exception(timedOut);
  }
  if (exit->status != QProcess::NormalExit || exit->exitCode != 0) {
    throw BenchStateError("Capture exit " + std::to_string(exit->exitCode));
  }
}

}  // namespace velmor::diagnostics::benches
