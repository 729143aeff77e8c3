/*
 * Maps each language setting to a locale and a label, and matches preferred locales against a
 * supported list. effectiveAppLocale asks appLanguageLocale first and goes on to resolveAppLocale
 * only when that gives none. The resolver tries each preferred locale in turn through firstWith,
 * so the order of both lists decides the result. The only shared state is the constant list that
 * appSupportedLocales builds once.
 */
#include <velmor/settings/app_language.hpp>

#include <array>

#include <velmor/l10n/system_locales.hpp>

namespace velmor::settings {

std::optional<AppLocale> appLanguageLocale(AppLanguage language) {
  switch (language) {
    case AppLanguage::system:
      return std::nullopt;
    case AppLanguage::english:
      return AppLocale("en");
    case AppLanguage::simplifiedChinese:
      return AppLocale("zh", "Hans");
    case AppLanguage::traditionalChinese:
      return AppLocale("zh", "Hant");
    case AppLanguage::japanese:
      return AppLocale("ja");
    case AppLanguage::korean:
      return AppLocale("ko");
    case AppLanguage::french:
      return AppLocale("fr");
    case AppLanguage::german:
      return AppLocale("de");
    case AppLanguage::spanish:
      return AppLocale("es");
    case AppLanguage::portuguese:
      return AppLocale("pt");
    case AppLanguage::italian:
      return AppLocale("it");
    case AppLanguage::russian:
      return AppLocale("ru");
  }
  // Reached only by a value outside the enumeration, which is then treated like `system`.
  return std::nullopt;
}

std::optional<std::string_view> appLanguageNativeLabel(AppLanguage language) noexcept {
  // Indexed by the enumerator's value, so the order must follow AppLanguage: german is 7, and
  // labels[7] is "Deutsch".
  static constexpr std::array<std::string_view, 12> labels{"",        "English",   "简体中文", "繁體中文",
                                                           "日本語",  "한국어",    "Français", "Deutsch",
                                                           "Español", "Português", "Italiano", "Русский"};
  if (language == AppLanguage::system) return std::nullopt;
  return labels[static_cast<std::size_t>(language)];
}

const std::vector<AppLocale>& appSupportedLocales() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Plain zh stands before its two script forms, so a search by language alone finds it
  // first.
  static const std::vector<AppLocale> locales{AppLocale("en"), AppLocale("de"),         AppLocale("es"),
                                              AppLocale("fr"), AppLocale("it"),         AppLocale("ja"),
                                              AppLocale("ko"), AppLocale("pt"),         AppLocale("ru"),
                                              AppLocale("zh"), AppLocale("zh", "Hans"), AppLocale("zh", "Hant")};
  return locales;
}

namespace {

// The first entry of that language, and of that script unless `script` is null. The result points
// into `supported`, or is null when nothing matches.
const AppLocale* firstWith(const std::vector<AppLocale>& supported, std::string_view language,
                           const std::string* script = nullptr) {
  for (const AppLocale& locale : supported) {
    if (locale.language() == language && (script == nullptr || locale.script() == *script)) return &locale;
  }
  return nullptr;
}

std::string chineseScript(const AppLocale& locale) {
  // An explicit script outranks the region: zh-Hant-CN stays Hant although CN alone would give
  // Hans.
  if (!locale.script().empty()) return locale.script();
  const std::string& region = locale.region();
  return region == "TW" || region == "HK" || region == "MO" ? "Hant" : "Hans";
}

}  // namespace

AppLocale resolveAppLocale(const std::optional<std::vector<AppLocale>>& preferred,
                           const std::vector<AppLocale>& supported) {
  if (preferred) {
    for (const AppLocale& locale : *preferred) {
      if (locale.language() == "zh") {
        const std::string script = chineseScript(locale);
        // A script without an entry falls through to the language alone: zh-Latn finds no Latn and
        // ends at plain zh.
        if (const AppLocale* match = firstWith(supported, "zh", &script)) return *match;
      }
      if (const AppLocale* match = firstWith(supported, locale.language())) return *match;
    }
  }
  // Reached when no preferred locale matched. The matches are copied out, so the result does not
  // depend on the lifetime of `supported`.
  if (const AppLocale* english = firstWith(supported, "en")) return *english;
  return supported.empty() ? AppLocale("en") : supported.front();
}

AppLocale effectiveAppLocale(std::optional<AppLanguage> language, const std::vector<AppLocale>& systemPreferred) {
  if (language) {
    if (auto locale = appLanguageLocale(*language)) return *locale;
  }
  return resolveAppLocale(systemPreferred, appSupportedLocales());
}

AppLocale effectiveAppLocale(std::optional<AppLanguage> language) {
  return effectiveAppLocale(language, l10n::systemPreferredLocales());
}

}  // namespace velmor::settings
