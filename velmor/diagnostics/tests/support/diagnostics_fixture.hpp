#pragma once
// A temporary folder, a virtual-clock executor and a wall clock that moves by 1 ms a reading.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor/diagnostics/diagnostic_redactor.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::diagnostics::testing {

// Writable again before it goes, for the tests that take its permissions away.
class TemporaryFolder : public test_folder::TemporaryFolder {
 public:
  TemporaryFolder() : test_folder::TemporaryFolder("velmor-diagnostics") {}
  ~TemporaryFolder();
};

// A wall clock starting at 2026-12-16T20:00:00Z that moves 1 ms at every reading.
struct SteppingClock {
  std::chrono::system_clock::time_point next =
      std::chrono::sys_days{std::chrono::December / 16 / 2026} + std::chrono::hours(20);
  std::chrono::system_clock::time_point operator()() {
    const auto now = next;
    next += std::chrono::milliseconds(1);
    return now;
  }
};

// Runs the executor (and waits for the store's worker) until the future completes.
template <class T>
void settle(async::ManualExecutor& executor, const async::SharedFuture<T>& future) {
  ASSERT_TRUE(executor.runUntil([&] { return future.isCompleted(); })) << "the future did not complete";
}

// The value (or the failure, rethrown) of a completed future.
template <class T>
T resultOf(const async::SharedFuture<T>& future) {
  auto awaiter = future.operator co_await();
  return awaiter.await_resume();
}

[[nodiscard]] std::string readText(const std::filesystem::path& path);
[[nodiscard]] std::vector<DiagnosticValue> readLines(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);

}  // namespace velmor::diagnostics::testing
