/*
 * Turns the typed text of the provider fields into a message or a pass, keeping no state between
 * calls. Blanks are cut by `trimmed` before each test except the API key's, which looks at the raw
 * text. Numbers go through `parseInteger`, whose "none" covers blank and malformed text alike, so
 * its callers must tell the two apart where it matters.
 */
#include <velmor/features/settings/agent_provider_form.hpp>

#include <charconv>
#include <set>

#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

namespace velmor::features::settings::provider_form {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  // Both ends are inclusive, hence the + 1: " 8 " gives first = last = 1 and a length of 1.
  return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  const std::string digits = trimmed(text);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [at, error] = std::from_chars(digits.data(), end, value);
  // `from_chars` stops at the first character it can't use, so "12k" is caught only by `at !=
  // end`; a value too large for 64 bits sets `error`. "-5" parses, "+5" does not.
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<QString> required(const std::string& text, const l10n::AppLocalizations& t) {
  if (trimmed(text).empty()) return t.agentRequiredField();
  return std::nullopt;
}

namespace {

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  // A host name that is no literal address leaves this null; nothing is looked up.
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

std::optional<QString> baseUrl(const std::string& text, const l10n::AppLocalizations& t) {
  const QUrl url(QString::fromStdString(trimmed(text)), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool valid = url.isValid() && (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) &&
                     !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
  if (!valid) return t.agentInvalidBaseUrl();
  if (scheme == QStringLiteral("http") && !isLoopbackHost(url.host())) return t.agentInsecureBaseUrl();
  return std::nullopt;
}

std::optional<QString> apiKey(const std::string& text, const l10n::AppLocalizations& t) {
  // An empty key passes, but a pasted trailing newline does not.
  if (text.find_first_of("\r\n") != std::string::npos) return t.agentApiKeyOneLine();
  return std::nullopt;
}

std::optional<QString> optionalPositiveInteger(const std::string& text, const l10n::AppLocalizations& t) {
  // Must precede the parse, which would give none for a blank field and so reject it.
  if (trimmed(text).empty()) return std::nullopt;
  const auto value = parseInteger(text);
  if (!value || *value < 1) return t.agentPositiveInteger();
  return std::nullopt;
}

std::optional<QString> tokenBudget(const std::string& contextWindow, const std::string& maxOutput,
                                   const l10n::AppLocalizations& t) {
  // Malformed text counts as an absent limit here; `optionalPositiveInteger` is what reports it.
  integrations::agent::AgentModelSettings model{"", parseInteger(contextWindow), parseInteger(maxOutput)};
  if (!model.hasValidTokenBudget()) return t.agentMaxOutputBelowContext();
  if (!model.hasInstructionBudget()) return t.agentContextBudgetTooSmall();
  return std::nullopt;
}

bool uniqueIds(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // Case matters, and two blank ids count as duplicates.
    if (!seen.insert(trimmed(id)).second) return false;
  }
  return true;
}

}  // namespace velmor::features::settings::provider_form
