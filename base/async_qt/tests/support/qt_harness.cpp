/*
 * Pumps the Qt event loop for tests. Waiting for a condition is the basic step; settle and elapse
 * build on it, one with marker jobs and the other with the executor's own clock.
 */
#include "qt_harness.hpp"

namespace velmor::async_qt::testing {

QCoreApplication& application() {
  // QCoreApplication keeps references to argc and argv, so they must live as long as the
  // application object.
  static int argc = 1;
  static char name[] = "velmor_async_qt_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the limit, so one that already holds returns true without
  // processing events.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

void QtHarness::settle() {
  // Several rounds of a marker job: each round runs the batch posted by the previous one.
  for (int round = 0; round < 8 && !executor.isClosed(); ++round) {
    bool reached = false;
    executor.post([&reached] { reached = true; });
    runEventLoopUntil([&reached] { return reached; });
  }
}

void QtHarness::elapse(async::Executor::Duration duration) {
  const auto target = executor.now() + duration;
  runEventLoopUntil([&] { return executor.now() >= target; });
  // Lets work posted by timers that came due run before the caller looks at the results.
  settle();
}

}  // namespace velmor::async_qt::testing
