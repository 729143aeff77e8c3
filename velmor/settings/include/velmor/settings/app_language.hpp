#pragma once
// The language setting's locales and the rule that turns preferred locales into a supported one.

#include <optional>
#include <string_view>
#include <vector>

#include <velmor/l10n/app_locale.hpp>
#include <velmor/settings/enumerations.hpp>

namespace velmor::settings {

using l10n::AppLocale;

// The locale of a language; none for `system`, which follows the operating system.
[[nodiscard]] std::optional<AppLocale> appLanguageLocale(AppLanguage language);
// The language's name in itself ("Deutsch", "繁體中文"); none for `system`, whose label is the
// localised "System default".
[[nodiscard]] std::optional<std::string_view> appLanguageNativeLabel(AppLanguage language) noexcept;

// en, de, es, fr, it, ja, ko, pt, ru, zh, zh-Hans, zh-Hant: the texts' locales, in this order.
[[nodiscard]] const std::vector<AppLocale>& appSupportedLocales();

// The first preferred locale that a supported one serves (Chinese by script, else by region: TW,
// HK and MO are Hant, all else Hans; then by language alone), else English, else the first
// supported locale. A missing list counts as empty.
[[nodiscard]] AppLocale resolveAppLocale(const std::optional<std::vector<AppLocale>>& preferred,
                                         const std::vector<AppLocale>& supported);

// The locale the texts use outside the view tree: the chosen language's, or for `system` (or a
// setting not yet loaded) the operating system's preferred locales resolved.
[[nodiscard]] AppLocale effectiveAppLocale(std::optional<AppLanguage> language,
                                           const std::vector<AppLocale>& systemPreferred);
// The same with the operating system's preferred locales read from the environment.
[[nodiscard]] AppLocale effectiveAppLocale(std::optional<AppLanguage> language);

}  // namespace velmor::settings
