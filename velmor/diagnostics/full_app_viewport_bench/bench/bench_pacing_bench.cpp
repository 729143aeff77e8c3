// The bench's paced waits: 1,000 inputs at 240 Hz through `until` on the Qt loop, beside a bare
// precise one-shot QTimer re-armed for each input (the anchor). "subject_p99_us" and
// "anchor_p99_us" are the 99th percentiles of how late each input ran against its schedule.
// A benchmark program of its own: it makes its own QCoreApplication, where its neighbours need a
// QApplication.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <benchmark/benchmark.h>

#include <velmor/diagnostics/benches/bench_diagnostics.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_base/json.hpp>

namespace {

using namespace velmor;
using namespace velmor::diagnostics::benches;

constexpr int kInputs = 1000;
constexpr double kPeriodMs = 1000.0 / 240.0;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_diagnostics_benches_pacing";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

double p99(std::vector<double> lateness) {
  std::sort(lateness.begin(), lateness.end());
  return lateness[static_cast<std::size_t>(0.99 * static_cast<double>(lateness.size() - 1))];
}

async::Task<void> paced(BenchDiagnostics& native, std::vector<double>& lateness) {
  const double start = native.nowMs();
  for (int i = 0; i < kInputs; ++i) {
    const double scheduled = start + i * kPeriodMs;
    co_await native.until(scheduled);
    lateness.push_back((native.nowMs() - scheduled) * 1000.0);
  }
}

// 1,000 inputs on a bare precise one-shot QTimer re-armed for each, rounded up to the millisecond.
void barePreciseTimer(std::vector<double>& lateness) {
  QElapsedTimer clock;
  clock.start();
  int input = 0;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  auto arm = [&] {
    const double scheduled = input * kPeriodMs;
    const double rest = scheduled - static_cast<double>(clock.nsecsElapsed()) / 1e6;
    timer.start(std::max(0, static_cast<int>(std::ceil(rest))));
  };
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const double scheduled = input * kPeriodMs;
    lateness.push_back((static_cast<double>(clock.nsecsElapsed()) / 1e6 - scheduled) * 1000.0);
    if (++input < kInputs) arm();
  });
  arm();
  while (input < kInputs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Subject and anchor take turns within each iteration, so that both see the same load; the
// counters are the p99 over every iteration's inputs and their ratio.
void BM_UntilAgainstBarePreciseTimerAt240Hz(benchmark::State& state) {
  application();
  async_qt::QtExecutor executor;
  BenchStopwatch clock(executor);
  BenchDiagnostics native([] { return async::SharedFuture<nlohmann::ordered_json>::ready({{"qpcMs", 0.0}}); }, clock);
  std::vector<double> subject;
  std::vector<double> anchor;
  for (auto _ : state) {
    auto run = async::SharedFuture<>::from(paced(native, subject));
    while (!run.isCompleted()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    barePreciseTimer(anchor);
  }
  const double subjectP99 = p99(subject);
  const double anchorP99 = p99(anchor);
  state.counters["subject_p99_us"] = subjectP99;
  state.counters["anchor_p99_us"] = anchorP99;
  state.counters["ratio"] = subjectP99 / anchorP99;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_UntilAgainstBarePreciseTimerAt240Hz)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
