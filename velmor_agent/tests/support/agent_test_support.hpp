#pragma once
// Shared by the agent tests: a temporary folder removed at the end, and driving a task to its end
// on a manual executor (waiting really for worker replies).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::agent::testing {

class TemporaryFolder : public test_folder::TemporaryFolder {
 public:
  TemporaryFolder() : test_folder::TemporaryFolder("velmor-agent") {}
};

template <class T>
T runTask(async::ManualExecutor& executor, async::Task<T> task) {
  if (!executor.runUntil([&] { return task.done(); }, std::chrono::seconds(60))) {
    throw std::runtime_error("task did not finish");
  }
  return task.result();
}

std::string readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace velmor::agent::testing
