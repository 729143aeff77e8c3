/*
 * Starts the benchmarks that the environment asks for and otherwise does nothing. Each start
 * function looks for its own output directory variable and, if it is set and not empty, launches a
 * detached coroutine that writes error.txt there on failure. The variants ending in
 * FromEnvironment use the process environment and the executor of the current thread, and return
 * quietly if there is none. findMountedView() searches the live widget tree for a view that passes
 * a test.
 */
#include <velmor/diagnostics/benches/bench_start.hpp>

#include <filesystem>
#include <functional>

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <velmor/diagnostics/benches/full_app_viewport_bench.hpp>
#include <velmor/diagnostics/benches/gesture_trace.hpp>
#include <velmor/diagnostics/benches/timeline_switch_bench.hpp>

namespace velmor::diagnostics::benches {

namespace {

// Treats an empty variable like an unset one, so a benchmark can be switched off by clearing its
// value.
std::optional<std::string> nonEmpty(const BenchEnvironment& environment, const char* name) {
  const auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Writes "error.txt" for a failed bench; a failure of that write escapes to the uncaught-error hook.
async::Task<void> runWithFailureFile(std::filesystem::path directory, async::Task<void> run) {
  std::exception_ptr failure;
  try {
    co_await run;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) writeBenchFailure(directory, failure);
}

// The environment and directory are taken by value because the coroutine is detached and can
// outlive the caller's copies. The executor is only referenced and must outlive the run.
async::Task<void> startFullApp(BenchEnvironment environment, std::string directory, async::Executor& executor,
                               FullAppBenchLocator locate) {
  std::exception_ptr failure;
  try {
    // Parsed inside the try block, so a bad setting is also recorded in error.txt and does not
    // escape to the caller.
    auto config = ViewportBenchConfig::fromEnvironment(environment);
    co_await runFullAppViewportBench(std::move(config), executor, std::move(locate));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) writeBenchFailure(directory, failure);
}

void walk(QWidget& widget, const std::function<bool(QWidget&)>& test, QWidget*& found) {
  // A hidden widget ends the search of its whole subtree.
  if (!widget.isVisible()) return;
  // The search goes on after a match and overwrites it, so the last match in depth-first order
  // wins, and a matching child takes precedence over its matching parent.
  if (test(widget)) found = &widget;
  for (QObject* child : widget.children()) {
    // Child widgets that are windows are skipped here because findMountedView() already visits
    // them as top-level widgets.
    if (auto* view = qobject_cast<QWidget*>(child); view != nullptr && !view->isWindow()) walk(*view, test, found);
  }
}

}  // namespace

QWidget* findMountedView(const std::function<bool(QWidget&)>& test) {
  QWidget* found = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) walk(*top, test, found);
  return found;
}

TimelineSwitchMode timelineSwitchMode(const BenchEnvironment& environment) {
  const auto found = environment.find("VELMOR_TIMELINE_SWITCH_RAPID");
  // Only the exact value "1" selects the rapid mode; "true", an empty value or an unset variable
  // gives measurement.
  return found != environment.end() && found->second == "1" ? TimelineSwitchMode::rapid
                                                            : TimelineSwitchMode::measurement;
}

void startFullAppViewportBench(const BenchEnvironment& environment, async::Executor& executor,
                               FullAppBenchLocator locate) {
  const auto directory = nonEmpty(environment, "VELMOR_FULL_APP_VIEWPORT_BENCH");
  if (!directory) return;
  startFullApp(environment, *directory, executor, std::move(locate)).detach();
}

void startTimelineSwitchBench(const BenchEnvironment& environment, async::Executor& executor) {
  const auto directory = nonEmpty(environment, "VELMOR_TIMELINE_SWITCH_BENCH");
  if (!directory) return;
  runWithFailureFile(*directory, runTimelineSwitchBench(*directory, environment, executor)).detach();
}

void startTimelineGestureBench(const BenchEnvironment& environment, async::Executor& executor,
                               GestureBenchLocator locate) {
  // The trace has its own variable and is started before the directory check, so it can run
  // without the gesture benchmark.
  if (const auto trace = nonEmpty(environment, "VELMOR_TIMELINE_GESTURE_TRACE")) startGestureTrace(*trace);
  const auto directory = nonEmpty(environment, "VELMOR_TIMELINE_GESTURE_BENCH");
  if (!directory) return;
  runWithFailureFile(*directory, runTimelineGestureBench(*directory, executor, std::move(locate))).detach();
}

void startFullAppViewportBenchFromEnvironment(FullAppBenchLocator locate) {
  if (async::Executor* executor = async::Executor::current()) {
    startFullAppViewportBench(processEnvironment(), *executor, std::move(locate));
  }
}

void startTimelineSwitchBenchFromEnvironment() {
  if (async::Executor* executor = async::Executor::current()) startTimelineSwitchBench(processEnvironment(), *executor);
}

void startTimelineGestureBenchFromEnvironment(GestureBenchLocator locate) {
  if (async::Executor* executor = async::Executor::current()) {
    startTimelineGestureBench(processEnvironment(), *executor, std::move(locate));
  }
}

}  // namespace velmor::diagnostics::benches
