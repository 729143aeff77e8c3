/*
 * Runs the cross-thread conformance tests against ManualExecutor; the harness passes runUntil()
 * straight on, so the test's own thread is the one that runs the executor's jobs.
 */
#include <gtest/gtest.h>

#include "executor_threads_conformance.hpp"
#include <velmor_async/manual_executor.hpp>

namespace velmor::async {

using namespace std::chrono_literals;

struct ManualThreadsHarness {
  ManualExecutor executor;
  bool runUntil(const std::function<bool()>& done) { return executor.runUntil(done); }
};

namespace conformance {
using ManualThreadsHarnesses = ::testing::Types<ManualThreadsHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Manual, ExecutorThreadsConformance, ManualThreadsHarnesses);
}  // namespace conformance

}  // namespace velmor::async
