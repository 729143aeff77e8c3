#pragma once
// The assistant's settings: the master switch, the providers with their models and budgets, and
// the selected provider and model, saved through the settings database's repository, with each
// provider's API key in the credential store.
//
// Every change gives the next state after it was saved; the saved state's revision is the one
// before plus one. A refusal (AgentException(argument) with one fixed sentence) happens before
// anything is written. A key written for a change that then fails (its own write, or the save
// after it) is put back as it was, or deleted when there was none, and the change fails.
//
// `AgentSettings` holds the settings for the run: it loads them once and replaces its value only
// through its three changes, each run on its own write queue after the ones before it, on the
// value the previous change published.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/integrations/agent/agent_credential_store.hpp>
#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor/persistence/settings/settings_repositories.hpp>
#include <velmor/persistence/settings/settings_write_queue.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::agent {

inline constexpr const char* kInvalidProviderConfiguration = "Invalid Agent provider configuration";
inline constexpr const char* kUnknownProvider = "Unknown Agent provider";
inline constexpr const char* kUnknownModelSelection = "Unknown Agent model selection";

// One provider as the settings page gives it; no id makes a new provider, no or an empty key
// keeps the stored one.
struct AgentProviderInput {
  std::optional<std::string> apiKey{};
  AgentApiType apiType = AgentApiType::openAiChatCompletions;
  std::string baseUrl{};
  std::optional<std::string> id{};
  std::vector<AgentModelSettings> models{};
  std::string name{};
};

class AgentSettingsService {
 public:
  AgentSettingsService(std::shared_ptr<persistence::AgentSettingsRepository> repository,
                       std::shared_ptr<AgentCredentialStore> store) noexcept
      : repository_(std::move(repository)), store_(std::move(store)) {}

  [[nodiscard]] async::Task<AgentSettingsState> load();

  // Adds or replaces the provider (it moves to the end of the list), enabled when new; the master
  // switch turns on for a new or enabled provider. Refuses kInvalidProviderConfiguration unless:
  // the name is not blank; the base URL is http or https with a host and no user information,
  // query or fragment, and http only to a loopback host (localhost, 127.0.0.0/8, [::1]) since the
  // key would travel in clear; there is a model, every model id is not blank and distinct once
  // trimmed, and every model's budget is valid and holds the instructions; the key has no line break.
  [[nodiscard]] async::Task<AgentSettingsState> upsertProvider(AgentSettingsState state, AgentProviderInput input);
  // kUnknownProvider; enabling turns the master switch on.
  [[nodiscard]] async::Task<AgentSettingsState> setProviderEnabled(AgentSettingsState state, std::string providerId,
                                                                   bool enabled);
  // kUnknownModelSelection unless the provider is enabled and has the model; turns the master
  // switch on. The selection is saved as given.
  [[nodiscard]] async::Task<AgentSettingsState> selectModel(AgentSettingsState state, std::string providerId,
                                                            std::string modelId);

  // The first enabled provider with models: the selected one when it is usable, else the first
  // usable; its selected model when it has it, else its first. Nothing when none is usable.
  [[nodiscard]] static AgentSettingsState normalizeSelection(AgentSettingsState state);

 private:
  [[nodiscard]] async::Task<void> restoreCredential(std::string key, std::optional<std::string> previous);
  [[nodiscard]] async::Task<AgentSettingsState> save(const AgentSettingsState& previous, AgentSettingsState next);

  std::shared_ptr<persistence::AgentSettingsRepository> repository_;
  std::shared_ptr<AgentCredentialStore> store_;
};

class AgentSettings final : public providers::Notifier<providers::AsyncValue<AgentSettingsState>> {
 public:
  using Value = providers::AsyncValue<AgentSettingsState>;

  Value build(providers::Ref& ref) override;

  // Each ends once the change is published (or skipped because the holder went away) and fails
  // with the service's error or the load's.
  [[nodiscard]] async::Task<void> upsertProvider(AgentProviderInput input);
  [[nodiscard]] async::Task<void> setProviderEnabled(std::string providerId, bool enabled);
  [[nodiscard]] async::Task<void> selectModel(std::string providerId, std::string modelId);

  // The completion of the current build's load.
  [[nodiscard]] async::SharedFuture<AgentSettingsState> loaded() const { return loaded_; }

 private:
  using Transformation = std::function<async::Task<AgentSettingsState>(AgentSettingsService&, AgentSettingsState)>;
  [[nodiscard]] async::Task<void> replace(Transformation transformation);
  static async::Task<void> apply(AgentSettings* self, providers::AliveToken token,
                                 std::shared_ptr<AgentSettingsService> service, Transformation transformation);
  static async::Task<void> load(AgentSettings* self, std::shared_ptr<AgentSettingsService> service,
                                providers::AliveToken token, async::Completer<AgentSettingsState> done);

  std::shared_ptr<AgentSettingsService> service_;
  providers::AliveToken token_;
  async::SharedFuture<AgentSettingsState> loaded_;
  std::optional<persistence::SettingsWriteQueue> queue_;
  std::optional<Value> settledInBuild_;
  bool building_ = false;
};

// Kept alive for the run.
extern const providers::Provider<std::shared_ptr<AgentSettingsService>> agentSettingsServiceProvider;
extern const providers::NotifierProvider<AgentSettings> agentSettingsProvider;

}  // namespace velmor::integrations::agent
