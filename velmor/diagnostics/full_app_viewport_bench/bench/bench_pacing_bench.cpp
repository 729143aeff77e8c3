// The bench's paced waits: 1,000 inputs at 240 Hz through `until` on the Qt loop, beside a bare
// precise one-shot QTimer re-armed for each input (the anchor). The counter "p99_lateness_us" is
// the 99th percentile of how late each input ran against its schedule.
#include <algorithm>
#include <chrono>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <velmor/diagnostics/benches/bench_diagnostics.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>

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

void BM_UntilAt240Hz(benchmark::State& state) {
  application();
  async_qt::QtExecutor executor;
  BenchStopwatch clock(executor);
  BenchDiagnostics native([] { return async::SharedFuture<nlohmann::ordered_json>::ready({{"qpcMs", 0.0}}); }, clock);
  std::vector<double> lateness;
  for (auto _ : state) {
    lateness.clear();
    auto run = async::SharedFuture<>::from(paced(native, lateness));
    while (!run.isCompleted()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  state.counters["p99_lateness_us"] = p99(lateness);
}
BENCHMARK(BM_UntilAt240Hz)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BarePreciseTimerAt240Hz(benchmark::State& state) {
  application();
  std::vector<double> lateness;
  for (auto _ : state) {
    lateness.clear();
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
  state.counters["p99_lateness_us"] = p99(lateness);
}
BENCHMARK(BM_BarePreciseTimerAt240Hz)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
