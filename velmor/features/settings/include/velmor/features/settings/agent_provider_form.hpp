#pragma once
// The rules of the provider form, the same with which the agent settings check a provider before
// they store it, so a form that validates is accepted. Each gives the message to show under its
// field, or none when the text passes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QString>

#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor/l10n/app_localizations.hpp>

namespace velmor::features::settings {

// What the editor hands to the save action.
struct ProviderFormValue {
  std::string name;  // trimmed
  integrations::agent::AgentApiType apiType = integrations::agent::AgentApiType::openAiChatCompletions;
  std::string baseUrl;  // trimmed
  std::vector<integrations::agent::AgentModelSettings> models;
  std::optional<std::string> apiKey;  // as typed; none when empty
  friend bool operator==(const ProviderFormValue&, const ProviderFormValue&) = default;
};

namespace provider_form {

// A decimal integer, surrounding blanks ignored; none for anything else.
[[nodiscard]] std::optional<std::int64_t> parseInteger(const std::string& text);

[[nodiscard]] std::optional<QString> required(const std::string& text, const l10n::AppLocalizations& t);
// http or https with a host, and no user information, query or fragment; plain http only to a
// loopback host (localhost, 127.0.0.0/8, ::1), since the key would travel in clear.
[[nodiscard]] std::optional<QString> baseUrl(const std::string& text, const l10n::AppLocalizations& t);
[[nodiscard]] std::optional<QString> apiKey(const std::string& text, const l10n::AppLocalizations& t);
// A blank field passes; else an integer of at least 1.
[[nodiscard]] std::optional<QString> optionalPositiveInteger(const std::string& text, const l10n::AppLocalizations& t);
// The budget of the model the two fields give (each absent when it does not parse): a valid
// budget, then room for the assistant's instructions.
[[nodiscard]] std::optional<QString> tokenBudget(const std::string& contextWindow, const std::string& maxOutput,
                                                 const l10n::AppLocalizations& t);
// Whether the ids are distinct once trimmed.
[[nodiscard]] bool uniqueIds(const std::vector<std::string>& ids);
[[nodiscard]] std::string trimmed(const std::string& text);

}  // namespace provider_form
}  // namespace velmor::features::settings
