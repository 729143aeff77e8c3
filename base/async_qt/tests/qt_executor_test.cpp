/*
 * Runs the shared ExecutorConformance suite on the Qt executor through QtHarness, and adds a check
 * that timers do not fire early.
 */
#include <velmor_async_qt/qt_executor.hpp>

#include <gtest/gtest.h>

#include "../../async/tests/executor_conformance.hpp"
#include "support/qt_harness.hpp"

namespace velmor::async::conformance {
using QtHarnesses = ::testing::Types<async_qt::testing::QtHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Qt, ExecutorConformance, QtHarnesses);
}  // namespace velmor::async::conformance

namespace velmor::async_qt {
namespace {

using namespace std::chrono_literals;

TEST(QtExecutorTest, TimerNeverRunsBeforeItsDeadline) {
  testing::QtHarness harness;
  std::vector<async::Executor::Duration> late;
  const auto start = harness.executor.now();
  for (const auto delay : {1ms, 7ms, 20ms, 33ms}) {
    // delay is captured by value because the loop variable is gone when the timer runs. A 7 ms
    // timer running 9 ms after start records 2 ms; an early one would record a negative value.
    harness.executor.scheduleAfter(delay, [&, delay] { late.push_back(harness.executor.now() - start - delay); });
  }
  ASSERT_TRUE(harness.runUntil([&] { return late.size() == 4; }));
  for (const auto lateness : late) EXPECT_GE(lateness.count(), 0);
}

}  // namespace
}  // namespace velmor::async_qt
