/*
 * Keeps credentials in a map and builds plain settings values, so tests can check stored secrets
 * and the number of store calls. Each operation counts itself before it fails or touches the map.
 */
#include "support/agent_test_support.hpp"

namespace velmor::integrations::agent::testing {

// An absent key gives an empty optional, which is distinct from a failed read.
async::Task<std::optional<std::string>> RecordingCredentialStore::read(std::string key) {
  ++reads;
  if (failReads) throw credentials::CredentialStoreError("Could not read the credential: locked");
  const auto found = entries.find(key);
  co_return found == entries.end() ? std::nullopt : std::optional(found->second);
}

// With failingWrites at 2, two writes throw and leave the entries unchanged, and the third one
// stores.
async::Task<void> RecordingCredentialStore::write(std::string key, std::string value) {
  ++writes;
  if (failingWrites > 0) {
    --failingWrites;
    throw credentials::CredentialStoreError("Could not write the credential: locked");
  }
  entries[key] = std::move(value);
  co_return;
}

// Removing an absent key succeeds and still counts.
async::Task<void> RecordingCredentialStore::remove(std::string key) {
  ++removals;
  entries.erase(key);
  co_return;
}

AgentModelSettings model(std::string id, std::optional<std::int64_t> window, std::optional<std::int64_t> output) {
  return AgentModelSettings{std::move(id), window, output};
}

AgentProviderInput providerInput(std::string name, std::optional<std::string> apiKey, std::optional<std::string> id) {
  return AgentProviderInput{.apiKey = std::move(apiKey),
                            .apiType = AgentApiType::openAiChatCompletions,
                            .baseUrl = "https://api.example.com/v1",
                            .id = std::move(id),
                            .models = {model("m1")},
                            .name = std::move(name)};
}

}  // namespace velmor::integrations::agent::testing
