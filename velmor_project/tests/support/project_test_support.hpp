#pragma once
// Shared by the project store's tests: a temporary folder per test and a way to drive a task to
// its end on a ManualExecutor while real worker threads answer.

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::project::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TemporaryFolder : public test_folder::TemporaryFolder {
 public:
  TemporaryFolder();
};

// Runs the executor until the task has finished and gives its result (or rethrows its failure).
// It waits as long as the task takes: the task's work runs on real worker threads, at the pace a
// loaded machine gives them (a large save can take tens of seconds there), so no span of wall
// time tells a slow task from a lost reply; a reply that never comes is the test runner's timeout.
template <class T>
T finish(async::ManualExecutor& executor, async::Task<T> task) {
  while (!executor.runUntil([&] { return task.done(); })) {}
  return task.result();
}

}  // namespace velmor::project::testing
