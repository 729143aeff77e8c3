/*
 * Checks how preferred locales resolve against the supported list, how a chosen language overrides
 * the system, and how setting names convert to values and back. The resolver cases go through a
 * table of identifiers that are parsed first, so they also rely on AppLocale::parse.
 */
#include <velmor/settings/app_language.hpp>

#include <gtest/gtest.h>

namespace velmor::settings {
namespace {

// Dereferences the parse result unchecked, so the identifier must be one that parses.
AppLocale locale(const char* identifier) { return *AppLocale::parse(identifier); }

TEST(ResolveAppLocaleTest, PicksTheFirstPreferredLocaleTheTextsServe) {
  struct Case {
    std::vector<const char*> preferred;
    AppLocale expected;
  };
  // The Chinese rows cover region, missing region, explicit script and unsupported script. The
  // later rows cover a dropped region, a first choice that is not supported (sv_SE gives way to
  // de_AT), no match, an empty list and an encoding suffix.
  const std::vector<Case> cases{
      {{"zh_TW"}, AppLocale("zh", "Hant")},
      {{"zh_HK"}, AppLocale("zh", "Hant")},
      {{"zh_MO"}, AppLocale("zh", "Hant")},
      {{"zh_CN"}, AppLocale("zh", "Hans")},
      {{"zh_SG"}, AppLocale("zh", "Hans")},
      {{"zh"}, AppLocale("zh", "Hans")},
      {{"zh-Hant-CN"}, AppLocale("zh", "Hant")},
      {{"zh-Latn"}, AppLocale("zh")},
      {{"pt_BR"}, AppLocale("pt")},
      {{"sv_SE", "de_AT"}, AppLocale("de")},
      {{"sv", "fi"}, AppLocale("en")},
      {{}, AppLocale("en")},
      {{"ja_JP.UTF-8", "fr"}, AppLocale("ja")},
  };
  for (const Case& c : cases) {
    std::vector<AppLocale> preferred;
    for (const char* name : c.preferred) preferred.push_back(locale(name));
    EXPECT_EQ(resolveAppLocale(preferred, appSupportedLocales()), c.expected)
        << (c.preferred.empty() ? "[]" : c.preferred.front());
  }
  // A missing list must give the same result as the empty one in the table.
  EXPECT_EQ(resolveAppLocale(std::nullopt, appSupportedLocales()), AppLocale("en"));
  EXPECT_EQ(resolveAppLocale(std::vector{locale("de")}, {AppLocale("fr"), AppLocale("ja")}), AppLocale("fr"))
      << "without English, the first supported locale";
}

TEST(AppLanguageTest, AChosenLanguageWinsOverTheSystem) {
  // German differs from both the chosen language and the English fallback, so each expectation
  // shows which source won.
  const std::vector<AppLocale> system{locale("de_DE")};
  EXPECT_EQ(effectiveAppLocale(AppLanguage::traditionalChinese, system), AppLocale("zh", "Hant"));
  EXPECT_EQ(effectiveAppLocale(AppLanguage::system, system), AppLocale("de"));
  EXPECT_EQ(effectiveAppLocale(std::nullopt, system), AppLocale("de")) << "not loaded yet";
  EXPECT_EQ(appLanguageLocale(AppLanguage::simplifiedChinese), AppLocale("zh", "Hans"));
  EXPECT_EQ(appLanguageNativeLabel(AppLanguage::german), "Deutsch");
  EXPECT_EQ(appLanguageNativeLabel(AppLanguage::system), std::nullopt);
  // Starts at 1 because value 0 is `system`, which has no locale. A language added with its name
  // but without a locale fails here.
  for (std::size_t i = 1; i < enumNames<AppLanguage>().size(); ++i) {
    auto language = static_cast<AppLanguage>(i);
    EXPECT_TRUE(appLanguageLocale(language)) << enumName(language);
  }
}

TEST(SettingsEnumerationsTest, NamesRoundTripExactly) {
  EXPECT_EQ(enumFromName<AppAppearance>("penDark"), AppAppearance::penDark);
  EXPECT_EQ(enumFromName<AppAppearance>("PenDark"), std::nullopt);
  // The enumerator carries an underscore because inline is a keyword; the stored name does not.
  EXPECT_EQ(enumName(TimelineRulerTimecodeLayout::inline_), "inline");
  EXPECT_EQ(enumFromName<WorkspaceMode>("cut"), WorkspaceMode::cut);
  EXPECT_EQ(enumFromName<AppPalette>("violet"), AppPalette::violet);
}

}  // namespace
}  // namespace velmor::settings
