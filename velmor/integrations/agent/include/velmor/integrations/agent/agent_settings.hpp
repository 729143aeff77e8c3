#pragma once
// The assistant's settings as values: its model providers, each provider's models, and the whole
// state with the selection and its revision. Immutable by convention: change by copying (a copy
// with a field assigned is the copy-with of each value; the selection can be set to none).
// Equality and hash over every field, lists element by element in order.
//
// Header-only but for `hasInstructionBudget`, which measures the assistant's instructions and is
// defined with them in velmor_integrations_agent: the settings database reads these values
// without that library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::integrations::agent {

// The provider protocols; a provider stores its type's name.
enum class AgentApiType : std::uint8_t { openAiChatCompletions, openAiResponses, anthropicMessages };

inline constexpr std::array<std::string_view, 3> kAgentApiTypeNames{"openAiChatCompletions", "openAiResponses",
                                                                    "anthropicMessages"};

[[nodiscard]] constexpr std::string_view name(AgentApiType type) noexcept {
  return kAgentApiTypeNames[static_cast<std::size_t>(type)];
}
// The type of a stored name; none for a name that is no type's.
[[nodiscard]] constexpr std::optional<AgentApiType> agentApiTypeNamed(std::string_view stored) noexcept {
  for (std::size_t i = 0; i < kAgentApiTypeNames.size(); ++i) {
    if (kAgentApiTypeNames[i] == stored) return static_cast<AgentApiType>(i);
  }
  return std::nullopt;
}

struct AgentModelSettings {
  std::string id;
  std::optional<std::int64_t> contextWindow;
  std::optional<std::int64_t> maxOutputTokens;

  // The output budget when none is given: half a window below 8,192 tokens (rounded toward zero),
  // else 4,096.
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
  // The input budget holds the assistant's fixed instructions (their token estimate).
  [[nodiscard]] bool hasInstructionBudget() const;

  [[nodiscard]] std::string toString() const;
  friend bool operator==(const AgentModelSettings&, const AgentModelSettings&) = default;
};

struct AgentProviderSettings {
  std::string id;
  std::string name;
  std::string apiType;  // the name of an AgentApiType, kept as stored
  std::string baseUrl;
  std::vector<AgentModelSettings> models;
  // The key of its API key in the credential store; none while no key was ever given.
  std::optional<std::string> credentialId;
  bool enabled = true;

  [[nodiscard]] std::string toString() const;
  friend bool operator==(const AgentProviderSettings&, const AgentProviderSettings&) = default;
};

struct AgentSettingsState {
  bool enabled = false;
  std::vector<AgentProviderSettings> providers;
  std::optional<std::string> selectedProviderId;
  std::optional<std::string> selectedModelId;
  std::int64_t revision = 0;

  [[nodiscard]] std::string toString() const;
  friend bool operator==(const AgentSettingsState&, const AgentSettingsState&) = default;
};

namespace detail {
inline void hashInto(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& value) noexcept {
  hashInto(seed, value ? std::hash<T>{}(*value) : 0x5bd1e995U);
}
}  // namespace detail

}  // namespace velmor::integrations::agent

template <>
struct std::hash<velmor::integrations::agent::AgentModelSettings> {
  std::size_t operator()(const velmor::integrations::agent::AgentModelSettings& m) const noexcept {
    std::size_t seed = std::hash<std::string>{}(m.id);
    velmor::integrations::agent::detail::hashInto(seed, m.contextWindow);
    velmor::integrations::agent::detail::hashInto(seed, m.maxOutputTokens);
    return seed;
  }
};

template <>
struct std::hash<velmor::integrations::agent::AgentProviderSettings> {
  std::size_t operator()(const velmor::integrations::agent::AgentProviderSettings& p) const noexcept {
    namespace a = velmor::integrations::agent;
    std::size_t seed = std::hash<std::string>{}(p.id);
    for (const std::string* text : {&p.name, &p.apiType, &p.baseUrl})
      a::detail::hashInto(seed, std::hash<std::string>{}(*text));
    for (const a::AgentModelSettings& model : p.models)
      a::detail::hashInto(seed, std::hash<a::AgentModelSettings>{}(model));
    a::detail::hashInto(seed, p.credentialId);
    a::detail::hashInto(seed, p.enabled ? 1U : 2U);
    return seed;
  }
};

template <>
struct std::hash<velmor::integrations::agent::AgentSettingsState> {
  std::size_t operator()(const velmor::integrations::agent::AgentSettingsState& s) const noexcept {
    namespace a = velmor::integrations::agent;
    std::size_t seed = s.enabled ? 1U : 2U;
    for (const a::AgentProviderSettings& p : s.providers)
      a::detail::hashInto(seed, std::hash<a::AgentProviderSettings>{}(p));
    a::detail::hashInto(seed, s.selectedProviderId);
    a::detail::hashInto(seed, s.selectedModelId);
    a::detail::hashInto(seed, std::hash<std::int64_t>{}(s.revision));
    return seed;
  }
};
