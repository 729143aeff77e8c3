/*
 * Runs the shared ExecutorThreadsConformance suite against the Qt executor, with QtHarness as its
 * one harness type.
 */
#include <gtest/gtest.h>

#include "../../async/tests/executor_threads_conformance.hpp"
#include "support/qt_harness.hpp"

namespace velmor::async::conformance {
using QtThreadsHarnesses = ::testing::Types<async_qt::testing::QtHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Qt, ExecutorThreadsConformance, QtThreadsHarnesses);
}  // namespace velmor::async::conformance
