#pragma once
// Where the providers' API keys live: the platform's secure credential store, under
// "velmor-agent-provider-" followed by the provider id, never in the settings database. A store
// that cannot be reached (none on the session bus, locked, no answer within 10 s) fails each call
// with credentials::CredentialStoreError; there is no fallback.

#include <memory>
#include <optional>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_credentials/credential_store.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::agent {

inline constexpr std::string_view kAgentCredentialPrefix = "velmor-agent-provider-";

class AgentCredentialStore {
 public:
  virtual ~AgentCredentialStore() = default;
  // None when the store holds nothing under the key.
  [[nodiscard]] virtual async::Task<std::optional<std::string>> read(std::string key) = 0;
  [[nodiscard]] virtual async::Task<void> write(std::string key, std::string value) = 0;
  // Deleting a missing key succeeds.
  [[nodiscard]] virtual async::Task<void> remove(std::string key) = 0;
};

// Forwards each call to the platform store.
class PlatformAgentCredentialStore final : public AgentCredentialStore {
 public:
  explicit PlatformAgentCredentialStore(std::shared_ptr<credentials::CredentialStore> store) noexcept
      : store_(std::move(store)) {}
  async::Task<std::optional<std::string>> read(std::string key) override;
  async::Task<void> write(std::string key, std::string value) override;
  async::Task<void> remove(std::string key) override;

 private:
  std::shared_ptr<credentials::CredentialStore> store_;
};

// Kept alive: the platform store of the settings' credentialStoreProvider.
extern const providers::Provider<std::shared_ptr<AgentCredentialStore>> agentCredentialStoreProvider;

}  // namespace velmor::integrations::agent
