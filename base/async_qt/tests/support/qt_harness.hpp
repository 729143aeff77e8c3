#pragma once
// Drives a QtExecutor with a real Qt event loop for tests (QT_QPA_PLATFORM=offscreen).

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <velmor_async_qt/qt_executor.hpp>

namespace velmor::async_qt::testing {

// The one application object of the test process.
QCoreApplication& application();

// Runs the event loop until `done` holds or `limit` (real time) passes; false on the limit.
bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

struct QtHarness {
  QtHarness() { application(); }
  QtExecutor executor;
  // Wide enough that a busy machine does not blur the order of the timing tests.
  static constexpr async::Executor::Duration unit = std::chrono::milliseconds(100);

  void settle();
  void elapse(async::Executor::Duration duration);
  bool runUntil(const std::function<bool()>& done) { return runEventLoopUntil(done); }
};

}  // namespace velmor::async_qt::testing
