#pragma once
// What the settings database's tests share: a temporary folder, a database over a file in it,
// waiting for a task on a manual executor, an in-memory credential store for the repositories
// (the real Secret Service is not on every test machine), and direct SQL on the test's file.

#include <velmor/persistence/app_database.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_credentials/credential_store.hpp>
#include <velmor_sqlite/sqlite.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmor::persistence::testing {

class SettingsTemporaryFolder {
 public:
  SettingsTemporaryFolder();
  SettingsTemporaryFolder(const SettingsTemporaryFolder&) = delete;
  SettingsTemporaryFolder& operator=(const SettingsTemporaryFolder&) = delete;
  ~SettingsTemporaryFolder();
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the executor until the task ends (worker replies included), then gives its result.
template <class T>
T awaitTask(async::ManualExecutor& executor, async::Task<T> task) {
  if (!executor.runUntil([&] { return task.done(); })) throw std::runtime_error("The task did not finish");
  return task.result();
}

template <class Call>
auto awaitCall(async::ManualExecutor& executor, Call call) {
  return awaitTask(executor,
                   [](Call c) -> async::Task<decltype(c.await_resume())> { co_return co_await c; }(std::move(call)));
}

// A credential store in memory; `available` false makes every call fail as a missing service does.
class MemoryCredentialStore final : public credentials::CredentialStore {
 public:
  async::Task<std::optional<std::string>> read(std::string key) override;
  async::Task<void> write(std::string key, std::string value) override;
  async::Task<void> remove(std::string key) override;

  std::map<std::string, std::string> entries;
  bool available = true;
};

// A database over `<folder>/Velmor/app.sqlite`, and the file for direct SQL after the run.
struct SettingsDatabaseFixture {
  SettingsTemporaryFolder folder;
  async::ManualExecutor executor;
  std::unique_ptr<AppDatabase> database;

  SettingsDatabaseFixture();
  ~SettingsDatabaseFixture();
  [[nodiscard]] std::filesystem::path file() const { return folder.path() / "Velmor" / "app.sqlite"; }
  // Direct SQL through the database's own connection, on its worker.
  void sql(std::string statement);
  [[nodiscard]] sqlite::Value value(std::string query);
};

// Writes a file of an older schema version as the releases before this one made it.
void writeLegacyDatabase(const std::filesystem::path& file, int version);

}  // namespace velmor::persistence::testing
