#pragma once
// What the agent integration's tests share: a credential store in memory that counts its calls and
// fails on demand, the agent settings over a real settings database file, and model values.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fixture/settings_test_support.hpp>

#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/persistence/app_database.hpp>

namespace velmor::integrations::agent::testing {

using persistence::testing::awaitTask;

// Where the real Secret Service cannot fail on demand: every call counted, writes and reads made
// to fail one at a time.
class RecordingCredentialStore final : public AgentCredentialStore {
 public:
  async::Task<std::optional<std::string>> read(std::string key) override;
  async::Task<void> write(std::string key, std::string value) override;
  async::Task<void> remove(std::string key) override;

  [[nodiscard]] int calls() const noexcept { return reads + writes + removals; }

  std::map<std::string, std::string> entries;
  int reads = 0;
  int writes = 0;
  int removals = 0;
  // The next this many writes fail.
  int failingWrites = 0;
  bool failReads = false;
};

// The agent settings service over `<folder>/Velmor/app.sqlite` and a recording store.
struct AgentSettingsFixture {
  persistence::testing::SettingsDatabaseFixture db;
  std::shared_ptr<persistence::AgentSettingsRepository> repository =
      std::make_shared<persistence::DatabaseAgentSettingsRepository>(*db.database);
  std::shared_ptr<RecordingCredentialStore> store = std::make_shared<RecordingCredentialStore>();
  AgentSettingsService service{repository, store};

  template <class T>
  T run(async::Task<T> task) {
    return awaitTask(db.executor, std::move(task));
  }
  [[nodiscard]] AgentSettingsState stored() { return run(repository->load()); }
};

[[nodiscard]] AgentModelSettings model(std::string id, std::optional<std::int64_t> window = 200000,
                                       std::optional<std::int64_t> output = std::nullopt);
// A provider input of one model "m1" at https://api.example.com/v1.
[[nodiscard]] AgentProviderInput providerInput(std::string name = "Example", std::optional<std::string> apiKey = {},
                                               std::optional<std::string> id = {});

}  // namespace velmor::integrations::agent::testing
