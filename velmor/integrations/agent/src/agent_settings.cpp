/*
 * Renders the settings types as one-line text. The state prints its providers, and each provider
 * its models, through the shared list helper, so one call shows the whole tree.
 */
#include <velmor/integrations/agent/agent_settings.hpp>

#include <fmt/format.h>

namespace velmor::integrations::agent {

namespace {

// An absent value prints as null without quotes, so a text that is itself "null" looks the same.
std::string optionalText(const std::optional<std::string>& text) { return text ? *text : "null"; }
std::string optionalNumber(const std::optional<std::int64_t>& number) {
  return number ? std::to_string(*number) : "null";
}

// Works for element types that have toString(); two items give "[a, b]" and an empty list gives
// "[]".
template <class T>
std::string listText(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i].toString();
  return out + "]";
}

}  // namespace

// With no context window and an output limit of 4096, model m prints as "AgentModelSettings(id: m,
// contextWindow: null, maxOutputTokens: 4096)".
std::string AgentModelSettings::toString() const {
  return fmt::format("AgentModelSettings(id: {}, contextWindow: {}, maxOutputTokens: {})", id,
                     optionalNumber(contextWindow), optionalNumber(maxOutputTokens));
}

// The credential id names where the key is kept, never the key.
std::string AgentProviderSettings::toString() const {
  return fmt::format(
      "AgentProviderSettings(id: {}, name: {}, apiType: {}, baseUrl: {}, models: {}, credentialId: {}, enabled: {})",
      id, name, apiType, baseUrl, listText(models), optionalText(credentialId), enabled);
}

std::string AgentSettingsState::toString() const {
  return fmt::format(
      "AgentSettingsState(enabled: {}, providers: {}, selectedProviderId: {}, selectedModelId: {}, revision: {})",
      enabled, listText(providers), optionalText(selectedProviderId), optionalText(selectedModelId), revision);
}

}  // namespace velmor::integrations::agent
