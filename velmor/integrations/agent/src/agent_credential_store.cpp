/*
 * Passes the assistant's credential reads, writes and removals to the application's credential
 * store. It adds no prefix, cache or error handling, so a failure there reaches whoever awaits the
 * call.
 */
#include <velmor/integrations/agent/agent_credential_store.hpp>

#include <velmor/persistence/settings/settings_providers.hpp>

namespace velmor::integrations::agent {

// Each call is made before its await (g++ 12 and temporaries inside a co_await operand).
async::Task<std::optional<std::string>> PlatformAgentCredentialStore::read(std::string key) {
  auto reading = store_->read(std::move(key));
  co_return co_await reading;
}

async::Task<void> PlatformAgentCredentialStore::write(std::string key, std::string value) {
  auto writing = store_->write(std::move(key), std::move(value));
  co_await writing;
}

async::Task<void> PlatformAgentCredentialStore::remove(std::string key) {
  auto removing = store_->remove(std::move(key));
  co_await removing;
}

// Typed as the interface, so the runtime factory and the settings service share one store without
// naming the platform class.
const providers::Provider<std::shared_ptr<AgentCredentialStore>> agentCredentialStoreProvider{
    "agentCredentialStoreProvider", [](providers::Ref& ref) -> std::shared_ptr<AgentCredentialStore> {
      return std::make_shared<PlatformAgentCredentialStore>(ref.watch(persistence::credentialStoreProvider));
    }};

}  // namespace velmor::integrations::agent
