/*
 * Maps a locale to one of twelve shared catalogue objects. The delegate's load forwards to
 * lookupAppLocalizations, which picks by language and, for Chinese, by script; isSupported answers
 * from a separate list without building a catalogue. Returned references stay valid until static
 * objects are destroyed at exit, so callers can keep pointers to them.
 */
#include <array>
#include <string_view>

#include <velmor/l10n/app_localizations.hpp>

namespace velmor::l10n {
namespace {

// Must name the same languages as the lookup below: one listed only here would pass isSupported
// and then throw in load.
constexpr std::array<std::string_view, 10> kLanguages{"de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"};

const AppLocalizationsDelegate kDelegate;

}  // namespace

const AppLocalizations& lookupAppLocalizations(const AppLocale& locale) {
  // The classes are stateless over static tables: one shared instance each.
  static const AppLocalizationsDe de;
  static const AppLocalizationsEn en;
  static const AppLocalizationsEs es;
  static const AppLocalizationsFr fr;
  static const AppLocalizationsIt it;
  static const AppLocalizationsJa ja;
  static const AppLocalizationsKo ko;
  static const AppLocalizationsPt pt;
  static const AppLocalizationsRu ru;
  static const AppLocalizationsZh zh;
  static const AppLocalizationsZhHans zhHans;
  static const AppLocalizationsZhHant zhHant;
  const std::string& language = locale.language();
  if (language == "zh") {
    if (locale.script() == "Hans") return zhHans;
    if (locale.script() == "Hant") return zhHant;
    // The region plays no part, so zh_TW without a script gets this catalogue, not zhHant.
    return zh;
  }
  if (language == "de") return de;
  if (language == "en") return en;
  if (language == "es") return es;
  if (language == "fr") return fr;
  if (language == "it") return it;
  if (language == "ja") return ja;
  if (language == "ko") return ko;
  if (language == "pt") return pt;
  if (language == "ru") return ru;
  throw UnsupportedLocaleError(locale);
}

const AppLocalizationsDelegate& AppLocalizations::delegate() noexcept { return kDelegate; }

bool AppLocalizationsDelegate::isSupported(const AppLocale& locale) const noexcept {
  for (const auto language : kLanguages) {
    if (locale.language() == language) return true;
  }
  return false;
}

const AppLocalizations& AppLocalizationsDelegate::load(const AppLocale& locale) const {
  return lookupAppLocalizations(locale);
}

// The catalogues are fixed once built, so a new delegate never calls for a reload.
bool AppLocalizationsDelegate::shouldReload(const AppLocalizationsDelegate&) const noexcept { return false; }

}  // namespace velmor::l10n
