/*
 * Tests how locale names are normalised and parsed, and how the user's preferred locales are
 * derived from environment variables. The environment is passed in as a reader function, so the
 * cases run on a map and leave the process environment alone; only the last check asks the real
 * system.
 */
#include <velmor/l10n/app_locale.hpp>

#include <map>
#include <ostream>

#include <gtest/gtest.h>

#include <velmor/l10n/system_locales.hpp>

namespace velmor::l10n {

// Lets gtest print a locale as its identifier in failure messages. gtest finds it by
// argument-dependent lookup, which searches AppLocale's own namespace, so it must stay outside the
// unnamed one.
inline void PrintTo(const AppLocale& locale, std::ostream* out) { *out << locale.identifier(); }

namespace {

TEST(AppLocaleForm, CanonicalCaseAndIdentifier) {
  EXPECT_EQ(AppLocale("ZH", "hant", "tw").identifier(), "zh_Hant_TW");
  EXPECT_EQ(AppLocale("pt", "", "br").identifier(), "pt_BR");
  // The deprecated code is replaced on construction, so no later step sees "mo".
  EXPECT_EQ(AppLocale("mo").identifier(), "ro");
  EXPECT_EQ(AppLocale("en"), AppLocale("EN"));
}

// The charset after the dot and the modifier after "@" are dropped, so "sr_RS@latin" yields no
// script. Names that are not a locale give nullopt, not an exception.
TEST(AppLocaleForm, ParsesPosixNamesAndLanguageTags) {
  const std::vector<std::pair<const char*, std::optional<AppLocale>>> cases{
      {"zh_TW.UTF-8", AppLocale("zh", "", "TW")},
      {"zh-Hant-TW", AppLocale("zh", "Hant", "TW")},
      {"sr_RS@latin", AppLocale("sr", "", "RS")},
      {"de_DE.UTF-8@euro", AppLocale("de", "", "DE")},
      {"es-419", AppLocale("es", "", "419")},
      {"iw_IL", AppLocale("he", "", "IL")},
      {"fr", AppLocale("fr")},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"@@", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"english", std::nullopt},
      {"zh_TW_extra", std::nullopt},
      {"12_34", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(AppLocale::parse(name), expected) << name;
}

// LANGUAGE entries come first in their order, then one messages locale: LC_ALL before LC_MESSAGES
// before LANG. Unusable entries are skipped and a repeated locale is listed once.
TEST(PreferredLocales, LanguageListThenTheMessagesLocaleNeverThrowing) {
  using Env = std::map<std::string, std::string>;
  const std::vector<std::pair<Env, std::vector<AppLocale>>> cases{
      {{{"LANGUAGE", "fr:de"}, {"LANG", "zh_TW.UTF-8"}}, {AppLocale("fr"), AppLocale("de"), AppLocale("zh", "", "TW")}},
      {{{"LANG", "zh_TW.UTF-8"}}, {AppLocale("zh", "", "TW")}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "@@"}}, {}},
      {{{"LANG", ""}}, {}},
      {{{"LANGUAGE", ""}, {"LANG", "ja_JP.UTF-8"}}, {AppLocale("ja", "", "JP")}},
      {{{"LANGUAGE", "::@@:de::de_AT"}}, {AppLocale("de"), AppLocale("de", "", "AT")}},
      {{{"LC_ALL", "ko_KR.UTF-8"}, {"LC_MESSAGES", "ru_RU"}, {"LANG", "en_US"}}, {AppLocale("ko", "", "KR")}},
      {{{"LC_MESSAGES", "ru_RU"}, {"LANG", "en_US"}}, {AppLocale("ru", "", "RU")}},
      {{{"LANGUAGE", "pt_BR"}, {"LANG", "pt_BR.UTF-8"}}, {AppLocale("pt", "", "BR")}},
      {{}, {}},
  };
  for (const auto& [env, expected] : cases) {
    std::string label;
    for (const auto& [k, v] : env) label += k + "=" + v + " ";
    // An unset variable gives nullopt while a variable set to nothing gives an empty string, so
    // both situations can be tested.
    const auto read = [&env](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(preferredLocalesFromEnvironment(read), expected) << label;
  }
  // The result depends on the machine running the test, so only the absence of an exception is
  // checked.
  EXPECT_NO_THROW((void)systemPreferredLocales());
}

}  // namespace
}  // namespace velmor::l10n
