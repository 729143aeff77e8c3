/*
 * Builds the entries of the two caption language menus. Both public functions supply their own
 * first entry and go through languageOptions, which fixes the order and keeps a language from
 * appearing twice; languageOption then gives an entry its label, its search terms and its
 * selectable flag. Labels come from the localised texts, whereas the search terms are the code,
 * the language's own name and its English name, so a search does not depend on the interface
 * language.
 */
#include "transcription_languages.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <velmor/l10n/subtitle_languages.hpp>
#include <velmor_editor/workflows/translation_languages.hpp>

namespace velmor::features::media::detail {
namespace {

using Option = ui::AppSelectOption<std::string>;

// The size is part of the type: a row too many fails to compile, but a missing row would leave an
// empty pair that matches an empty code. Keep the number in step with the rows. The lookup goes
// through the rows one by one, so it does not rely on their order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 100> kNativeNames{{
    {"af", "Afrikaans"},
    {"am", "አማርኛ"},
    {"ar", "العربية"},
    {"ast", "asturianu"},
    {"az", "azərbaycan"},
    {"ba", "башҡорт"},
    {"be", "беларуская"},
    {"bg", "български"},
    {"bn", "বাংলা"},
    {"br", "brezhoneg"},
    {"bs", "bosanski"},
    {"ca", "català"},
    {"ceb", "Binisaya"},
    {"cs", "čeština"},
    {"cy", "Cymraeg"},
    {"da", "dansk"},
    {"de", "Deutsch"},
    {"el", "Ελληνικά"},
    {"en", "English"},
    {"es", "español"},
    {"et", "eesti"},
    {"fa", "فارسی"},
    {"ff", "Fulfulde"},
    {"fi", "suomi"},
    {"fr", "français"},
    {"fy", "Frysk"},
    {"ga", "Gaeilge"},
    {"gd", "Gàidhlig"},
    {"gl", "galego"},
    {"gu", "ગુજરાતી"},
    {"ha", "Hausa"},
    {"he", "עברית"},
    {"hi", "हिन्दी"},
    {"hr", "hrvatski"},
    {"ht", "Kreyòl ayisyen"},
    {"hu", "magyar"},
    {"hy", "հայերեն"},
    {"id", "Indonesia"},
    {"ig", "Asụsụ Igbo"},
    {"ilo", "Ilokano"},
    {"is", "íslenska"},
    {"it", "italiano"},
    {"ja", "日本語"},
    {"jv", "Basa Jawa"},
    {"ka", "ქართული"},
    {"kk", "қазақ тілі"},
    {"km", "ខ្មែរ"},
    {"kn", "ಕನ್ನಡ"},
    {"ko", "한국어"},
    {"lb", "Lëtzebuergesch"},
    {"lg", "Luganda"},
    {"ln", "lingála"},
    {"lo", "ລາວ"},
    {"lt", "lietuvių"},
    {"lv", "latviešu"},
    {"mg", "Malagasy"},
    {"mk", "македонски"},
    {"ml", "മലയാളം"},
    {"mn", "монгол"},
    {"mr", "मराठी"},
    {"ms", "Bahasa Melayu"},
    {"my", "မြန်မာ"},
    {"ne", "नेपाली"},
    {"nl", "Nederlands"},
    {"no", "norsk"},
    {"ns", "Sesotho sa Leboa"},
    {"oc", "occitan"},
    {"or", "ଓଡ଼ିଆ"},
    {"pa", "ਪੰਜਾਬੀ"},
    {"pl", "polski"},
    {"ps", "پښتو"},
    {"pt", "português"},
    {"ro", "română"},
    {"ru", "русский"},
    {"sd", "سنڌي"},
    {"si", "සිංහල"},
    {"sk", "slovenčina"},
    {"sl", "slovenščina"},
    {"so", "Soomaali"},
    {"sq", "shqip"},
    {"sr", "српски"},
    {"ss", "siSwati"},
    {"su", "Basa Sunda"},
    {"sv", "svenska"},
    {"sw", "Kiswahili"},
    {"ta", "தமிழ்"},
    {"th", "ไทย"},
    {"tl", "Tagalog"},
    {"tn", "Setswana"},
    {"tr", "Türkçe"},
    {"uk", "українська"},
    {"ur", "اردو"},
    {"uz", "oʻzbekcha"},
    {"vi", "Tiếng Việt"},
    {"wo", "Wolof"},
    {"xh", "isiXhosa"},
    {"yi", "ייִדיש"},
    {"yo", "Yorùbá"},
    {"zh", "中文"},
    {"zu", "isiZulu"},
}};

// An empty result means that the translation table has no such code; languageOption then leaves
// the term out.
std::string_view englishName(std::string_view code) noexcept {
  for (const auto& language : editor::translationLanguageNames) {
    if (language.code == code) return language.englishName;
  }
  return {};
}

Option languageOption(const l10n::AppLocalizations& texts, std::string_view code, std::string_view other) {
  // For "de" the terms are "de", "Deutsch" and the English name if the translation table has one.
  // "yue" has no row in kNativeNames and so gets no own name.
  std::vector<std::string> terms{std::string(code)};
  if (const std::string_view own = nativeLanguageName(code); !own.empty()) terms.emplace_back(own);
  if (const std::string_view english = englishName(code); !english.empty()) terms.emplace_back(english);
  // The length is passed along because a string_view need not end in a null character.
  const QString label = l10n::LocalizedSubtitleLanguages::subtitleLanguageName(
      texts, QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())));
  // An entry is selectable unless the other menu holds the same code. "auto" and "none" equal no
  // language code, so with either of them in the other menu nothing is disabled.
  return Option(std::string(code), label.toStdString(), code != other, std::move(terms));
}

std::vector<Option> languageOptions(const l10n::AppLocalizations& texts, Option first, bool cantonese,
                                    std::string_view other) {
  // The first entry is taken over as it is, without a comparison with the other menu, so "auto"
  // and "none" stay selectable.
  std::vector<Option> options{std::move(first)};
  constexpr std::array<std::string_view, 4> kLeading{"zh", "en", "ja", "ko"};
  for (const std::string_view code : kLeading) options.push_back(languageOption(texts, code, other));
  if (cantonese) options.push_back(languageOption(texts, "yue", other));
  for (const auto& language : editor::translationLanguageNames) {
    // The leading four are already in the list; without this skip they would appear again at their
    // place in the table.
    if (std::ranges::find(kLeading, language.code) != kLeading.end()) continue;
    options.push_back(languageOption(texts, language.code, other));
  }
  return options;
}

}  // namespace

// The view points at string literals, so it stays valid after the call.
std::string_view nativeLanguageName(std::string_view code) noexcept {
  for (const auto& [known, name] : kNativeNames) {
    if (known == code) return name;
  }
  return {};
}

std::vector<Option> sourceLanguageOptions(const l10n::AppLocalizations& texts, std::string_view translation) {
  return languageOptions(texts, Option("auto", texts.autoDetect().toStdString()), true, translation);
}

std::vector<Option> translationLanguageOptions(const l10n::AppLocalizations& texts, std::string_view source) {
  return languageOptions(texts, Option("none", texts.noTranslation().toStdString()), false, source);
}

}  // namespace velmor::features::media::detail
