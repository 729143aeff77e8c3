#pragma once
// The locales the system prefers, as the language setting's "system" choice reads them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmor/l10n/app_locale.hpp>

namespace velmor::l10n {

// The system's preferred locales, most preferred first, without repeats: the colon-separated
// LANGUAGE list, then the messages locale (LC_ALL, else LC_MESSAGES, else LANG). Read from the
// environment as given: no script is added (zh_TW stays zh with region TW). Never throws on
// malformed values; they are skipped.
[[nodiscard]] std::vector<AppLocale> systemPreferredLocales();
[[nodiscard]] std::vector<AppLocale> preferredLocalesFromEnvironment(
    const std::function<std::optional<std::string>(const char* name)>& variable);

}  // namespace velmor::l10n
