#pragma once
// The assistant's settings as values: its model providers, each provider's models, and the whole
// state with the selection and its revision. Immutable by convention: change by copying.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::integrations::agent {

// The provider protocols; a provider stores its type's name.
enum class AgentApiType : std::uint8_t { openAiChatCompletions, openAiResponses, anthropicMessages };

struct AgentModelSettings {
  std::string id;
  std::optional<std::int64_t> contextWindow;
  std::optional<std::int64_t> maxOutputTokens;

  // The output budget when none is given: half a window below 8,192 tokens, else 4,096.
  [[nodiscard]] std::int64_t effectiveMaxOutputTokens() const noexcept {
    if (maxOutputTokens) return *maxOutputTokens;
    if (!contextWindow) return 4096;
    return *contextWindow < 8192 ? *contextWindow / 2 : 4096;
  }
  [[nodiscard]] std::int64_t effectiveMaxInputTokens() const noexcept {
    if (!contextWindow) return 32000;
    return *contextWindow - effectiveMaxOutputTokens();
  }
  [[nodiscard]] bool hasValidTokenBudget() const noexcept {
    return effectiveMaxInputTokens() > 0 && effectiveMaxOutputTokens() > 0;
  }

  friend bool operator==(const AgentModelSettings&, const AgentModelSettings&) = default;
};

struct AgentProviderSettings {
  std::string id;
  std::string name;
  std::string apiType;  // the name of an AgentApiType, kept as stored
  std::string baseUrl;
  std::vector<AgentModelSettings> models;
  // The key of its API key in the credential store; none when no key is stored.
  std::optional<std::string> credentialId;
  bool enabled = true;

  friend bool operator==(const AgentProviderSettings&, const AgentProviderSettings&) = default;
};

struct AgentSettingsState {
  bool enabled = false;
  std::vector<AgentProviderSettings> providers;
  std::optional<std::string> selectedProviderId;
  std::optional<std::string> selectedModelId;
  std::int64_t revision = 0;

  friend bool operator==(const AgentSettingsState&, const AgentSettingsState&) = default;
};

}  // namespace velmor::integrations::agent
