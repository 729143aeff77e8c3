/*
 * Tests the translated text catalogues: which catalogue class a locale selects, that each text is
 * present, and how arguments are placed in the sentences. Tests obtain a catalogue through
 * lookupAppLocalizations and then either call its named methods or walk its templates by key
 * index. The index walk covers the whole key range for presence, while the named calls pin exact
 * wording for chosen keys and languages. Wording is compared literally, so a change to a pinned
 * text must be made here as well.
 */
#include <velmor/l10n/app_localizations.hpp>

#include <functional>
#include <limits>
#include <ostream>
#include <typeinfo>

#include <gtest/gtest.h>

#include "qstring_printing.hpp"
#include <velmor/l10n/catalog_index.hpp>

namespace velmor::l10n {
namespace {

using namespace Qt::StringLiterals;

// The English catalogue, used for the expected wording and as the baseline that translations must
// differ from.
const AppLocalizations& en() { return lookupAppLocalizations(AppLocale("en")); }

// A locale and the exact class expected for it. Holding type_info by reference is fine, because
// typeid results live until the program ends.
struct LookupCase {
  AppLocale locale;
  const std::type_info& type;
};

// The region plays no part in the choice: "zh_TW" gives the general Chinese class, and only an
// explicit Hant script gives the Traditional one, even with region CN. An unknown script such as
// Latn falls back to the class of the language alone.
TEST(CatalogueLookup, PicksTheClassByLanguageAndOnlyChineseScripts) {
  const std::vector<LookupCase> cases{
      {AppLocale("zh", "", "TW"), typeid(AppLocalizationsZh)},
      {AppLocale("zh", "Hant"), typeid(AppLocalizationsZhHant)},
      {AppLocale("zh", "Hant", "CN"), typeid(AppLocalizationsZhHant)},
      {AppLocale("zh", "Hans", "TW"), typeid(AppLocalizationsZhHans)},
      {AppLocale("zh", "Latn"), typeid(AppLocalizationsZh)},
      {AppLocale("zh"), typeid(AppLocalizationsZh)},
      {AppLocale("pt", "", "BR"), typeid(AppLocalizationsPt)},
      {AppLocale("en", "", "GB"), typeid(AppLocalizationsEn)},
      {AppLocale("DE"), typeid(AppLocalizationsDe)},
      {AppLocale("es"), typeid(AppLocalizationsEs)},
      {AppLocale("fr"), typeid(AppLocalizationsFr)},
      {AppLocale("it"), typeid(AppLocalizationsIt)},
      {AppLocale("ja"), typeid(AppLocalizationsJa)},
      {AppLocale("ko"), typeid(AppLocalizationsKo)},
      {AppLocale("ru"), typeid(AppLocalizationsRu)},
  };
  for (const auto& c : cases) {
    const AppLocalizations& l10n = lookupAppLocalizations(c.locale);
    // typeid on a reference to a polymorphic object reports its dynamic type, so a base or derived
    // class in place of the expected one fails.
    EXPECT_EQ(typeid(l10n), c.type) << c.locale.identifier();
    EXPECT_TRUE(AppLocalizations::delegate().isSupported(c.locale)) << c.locale.identifier();
    // Compares addresses, not texts: the delegate must hand out the same object as the direct
    // lookup.
    EXPECT_EQ(&AppLocalizations::delegate().load(c.locale), &l10n) << c.locale.identifier();
  }
  // The Traditional class derives from the general Chinese one, which is how it can inherit texts
  // it does not define.
  EXPECT_NE(dynamic_cast<const AppLocalizationsZh*>(&lookupAppLocalizations(AppLocale("zh", "Hant"))), nullptr);
  EXPECT_FALSE(AppLocalizations::delegate().shouldReload(AppLocalizations::delegate()));
}

// An old code is turned into its modern form when the locale is built, yet neither form has a
// catalogue. The two steps are checked apart: the language reads "he" for "iw", and support is
// still refused.
TEST(CatalogueLookup, DeprecatedCodesAreCanonicalAndUnsupported) {
  for (const auto& [code, canonical] : {std::pair{"iw", "he"}, std::pair{"in", "id"}, std::pair{"ji", "yi"},
                                        std::pair{"jw", "jv"}, std::pair{"mo", "ro"}}) {
    const AppLocale locale(code);
    EXPECT_EQ(locale.language(), canonical);
    EXPECT_FALSE(AppLocalizations::delegate().isSupported(locale)) << code;
  }
  try {
    (void)lookupAppLocalizations(AppLocale("iw"));
    // Reached only if the lookup returned instead of throwing. An exception of another type is not
    // caught here and fails the test too.
    FAIL() << "iw has no catalogue";
  } catch (const UnsupportedLocaleError& e) {
    // The message names the canonical "he" although "iw" was asked for. Only the beginning is
    // compared, so text may follow it.
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "AppLocalizations.delegate failed to load unsupported locale \"he\". This is likely an issue with the "
        "localizations generation tool. "))
        << e.what();
  }
  try {
    (void)lookupAppLocalizations(AppLocale("in", "Latn", "id"));
    FAIL() << "in has no catalogue";
  } catch (const UnsupportedLocaleError& e) {
    // The message carries the whole identifier, normalised: "in", "Latn", "id" becomes
    // "id_Latn_ID".
    EXPECT_NE(std::string(e.what()).find("\"id_Latn_ID\""), std::string::npos) << e.what();
  }
}

// Walks the keys by index, so a key added to the catalogues is covered without a new line here.
// The Simplified script must give the same templates as plain Chinese.
TEST(CatalogueLookup, EveryTextOfEveryCatalogueIsPresentAndHansEqualsZh) {
  const auto& zh = lookupAppLocalizations(AppLocale("zh"));
  const auto& hans = lookupAppLocalizations(AppLocale("zh", "Hans"));
  // Pins the number of keys; adding or removing one means changing this figure on purpose.
  EXPECT_EQ(AppLocalizations::kKeyCount, 699u);
  for (const char* language : {"en", "de", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"}) {
    // The script matters only for Chinese, so the other languages are simply visited twice.
    for (const char* script : {"", "Hant"}) {
      const auto& l10n = lookupAppLocalizations(AppLocale(language, script));
      for (std::size_t k = 0; k < AppLocalizations::kKeyCount; ++k) {
        // Checks the raw template, before arguments are inserted, so no sample arguments are
        // needed for any key.
        EXPECT_FALSE(catalogTemplate(l10n, k).isEmpty()) << language << " " << catalogKeyName(k);
      }
    }
  }
  for (std::size_t k = 0; k < AppLocalizations::kKeyCount; ++k) {
    EXPECT_EQ(catalogTemplate(hans, k), catalogTemplate(zh, k)) << catalogKeyName(k);
  }
}

// Covers three groups of keys: those translated only for Chinese, which stay English in German;
// those with one fixed text in the languages tried; and pairs that must share one text.
TEST(CatalogueRules, ChineseOnlyFixedAndSharedKeys) {
  const auto& de = lookupAppLocalizations(AppLocale("de"));
  const auto& zh = lookupAppLocalizations(AppLocale("zh"));
  const auto& hant = lookupAppLocalizations(AppLocale("zh", "Hant"));
  EXPECT_EQ(de.effectMono(), "Mono");
  EXPECT_EQ(de.agentFullscreen(), "Expand Agent");
  EXPECT_EQ(de.modify(), "Modify");
  EXPECT_NE(zh.effectMono(), "Mono");
  // For these keys the Traditional catalogue gives the same text as general Chinese, in contrast
  // to previewFailed below.
  EXPECT_EQ(hant.effectMono(), zh.effectMono());
  EXPECT_EQ(hant.projectSettings(), zh.projectSettings());
  for (const char* language : {"en", "de", "ja", "zh"}) {
    const auto& l10n = lookupAppLocalizations(AppLocale(language));
    EXPECT_EQ(l10n.agentOpenAiChatCompletions(), "OpenAI Completions") << language;
    // Two keys with one wording: translating one without the other would show different labels for
    // the same thing.
    EXPECT_EQ(l10n.retryTask(), l10n.retry()) << language;
    EXPECT_EQ(l10n.resourceLocationNotSet(), l10n.projectLocationNotSet()) << language;
  }
  EXPECT_EQ(hant.agentOpenAiChatCompletions(), "OpenAI Completions");
  EXPECT_EQ(en().deleteAction(), "Delete");
  EXPECT_EQ(en().closeAction(), "Close");
  EXPECT_EQ(en().auto_(), "Automatic");
  EXPECT_EQ(zh.defaultTimelineName(1), u"时间线 1");
  // Outside the Chinese-only keys zh_Hant carries its own Traditional text.
  EXPECT_NE(hant.previewFailed(), zh.previewFailed());
}

// One formatted text: the key name to print on failure, a call that picks its own arguments, and
// the expected result. The std::function gives methods with different parameter lists a common
// shape.
struct FormatCase {
  const char* name;
  std::function<QString(const AppLocalizations&)> call;
  QString expected;
};

// Each row calls one key with arguments and compares the complete sentence. Counts are inserted as
// plain numbers with no plural forms, so 1 gives "1 speed segments" and -2 gives "-2 keyframes".
TEST(CatalogueArguments, TheThirtyFourArgumentKeysInEnglish) {
  const QString n = QStringLiteral("N");
  const std::vector<FormatCase> cases{
      {"agentDeleteConfirmation", [](auto& l) { return l.agentDeleteConfirmation(""); },
       u"Permanently delete “” and all its messages? This cannot be undone. Local project files will not be affected."_s},
      {"agentElapsedTime", [](auto& l) { return l.agentElapsedTime(l.durationMinutesSeconds(2, 7)); }, "Took 2m 7s"},
      {"applyCaptionsError", [&](auto& l) { return l.applyCaptionsError(n); }, "Could not apply captions: N"},
      {"applyTranslatedCaptionsError", [&](auto& l) { return l.applyTranslatedCaptionsError(n); },
       "Could not apply translated captions: N"},
      {"captionCount", [](auto& l) { return l.captionCount(3); }, "3 captions"},
      {"captionsAdded", [](auto& l) { return l.captionsAdded("12"); },
       "Added 12 captions. Edit them in the properties panel."},
      {"defaultTimelineName", [](auto& l) { return l.defaultTimelineName(1); }, "Timeline 1"},
      {"deleteTimelineConfirmation", [&](auto& l) { return l.deleteTimelineConfirmation(n); },
       u"Delete “N” and its edit history? This cannot be undone."_s},
      {"downloadingUpdate", [](auto& l) { return l.downloadingUpdate(42); }, "Downloading update: 42%"},
      {"durationMinutesSeconds", [](auto& l) { return l.durationMinutesSeconds(1, 5); }, "1m 5s"},
      {"durationSeconds", [](auto& l) { return l.durationSeconds(0); }, "0s"},
      {"editCaptionError", [&](auto& l) { return l.editCaptionError(n); }, "Could not edit captions: N"},
      {"keyframeCount", [](auto& l) { return l.keyframeCount(-2); }, "-2 keyframes"},
      {"keyframeLabel", [&](auto& l) { return l.keyframeLabel(n); }, "N keyframe"},
      {"keyframeSettings", [&](auto& l) { return l.keyframeSettings(n); }, "N keyframe settings"},
      {"maskMode", [&](auto& l) { return l.maskMode(n); }, "Combination mode: N"},
      {"mediaCount", [](auto& l) { return l.mediaCount(0); }, "0 media items"},
      {"mediaOffline", [](auto& l) { return l.mediaOffline("a.mp4, b.mov"); },
       "Media offline or unavailable: a.mp4, b.mov"},
      {"nextKeyframe", [&](auto& l) { return l.nextKeyframe(n); }, "Next N keyframe"},
      {"noMediaOfType", [&](auto& l) { return l.noMediaOfType(n); }, "No N media"},
      {"previewParameterError", [&](auto& l) { return l.previewParameterError(n); }, "Invalid preview parameters: N"},
      {"previousKeyframe", [&](auto& l) { return l.previousKeyframe(n); }, "Previous N keyframe"},
      {"recognizedCaptions", [](auto& l) { return l.recognizedCaptions(7); }, "Recognized 7 captions"},
      {"removeMediaConfirmation", [&](auto& l) { return l.removeMediaConfirmation(n); },
       u"Remove “N” from the project? Existing clips, history, and the original file will be kept."_s},
      {"resourceDownloadHttpFailed", [](auto& l) { return l.resourceDownloadHttpFailed("404"); },
       "Download failed (HTTP 404)"},
      {"resourceLibraryEmpty", [&](auto& l) { return l.resourceLibraryEmpty(n); }, "No N resources available"},
      {"searchOptions", [&](auto& l) { return l.searchOptions(n); }, u"Search N…"_s},
      {"selectedClipsHint", [](auto& l) { return l.selectedClipsHint(2); },
       "2 clips selected\nSelect one clip to view its properties"},
      {"speedSegmentCount", [](auto& l) { return l.speedSegmentCount(1); }, "1 speed segments"},
      {"subtitleResourcesDownloadSize", [](auto& l) { return l.subtitleResourcesDownloadSize("1.2 GB"); },
       "To download: 1.2 GB"},
      {"toggleKeyframe", [](auto& l) { return l.toggleKeyframe(l.deleteAction(), "Opacity"); },
       "Delete Opacity keyframe"},
      {"transcriptionError", [&](auto& l) { return l.transcriptionError(n); },
       "Transcription failed. Check the component, model, audio track, and duration (N)"},
      {"translatedCaptionsAdded", [](auto& l) { return l.translatedCaptionsAdded("4"); },
       "Added 4 translated captions. Edit them in the properties panel."},
      {"updateAvailable", [](auto& l) { return l.updateAvailable("2.1.0"); }, "Version 2.1.0 is available."},
  };
  // Catches a row lost in editing. The figure is written by hand, so a new argument key needs both
  // a row and a new number.
  EXPECT_EQ(cases.size(), 34u);
  for (const auto& c : cases) EXPECT_EQ(c.call(en()), c.expected) << c.name;
  // The hint is laid out on two lines, so exactly one line break must survive translation and
  // formatting.
  EXPECT_EQ(en().selectedClipsHint(2).count(u'\n'), 1);
  EXPECT_EQ(en().timelineLimitReached(), "Each project can contain up to 50 timelines.");
}

// Arguments that look like placeholders must come through untouched. Replacing placeholders one
// after another would fail here: with "%2 {{title}}" as the first argument, a second pass would
// write the next argument into it. The expected text is "%2 {{title}} %1 keyframe".
TEST(CatalogueArguments, ArgumentsAreInsertedVerbatimAndOnce) {
  for (const char* raw : {"%1", "{count}", "<b>x</b>", "%2 {{title}}", ""}) {
    const QString arg = QString::fromUtf8(raw);
    EXPECT_EQ(en().toggleKeyframe(arg, QStringLiteral("%1")), arg + u" %1 keyframe"_s) << raw;
    EXPECT_EQ(en().keyframeLabel(arg), arg + u" keyframe"_s) << raw;
  }
  // The smallest 64-bit value has no positive counterpart, so formatting that negates the number
  // first would overflow.
  const auto min = std::numeric_limits<qint64>::min();
  EXPECT_EQ(en().keyframeCount(min), QString::number(min) + u" keyframes"_s);
  EXPECT_EQ(en().keyframeCount(std::numeric_limits<qint64>::max()),
            QString::number(std::numeric_limits<qint64>::max()) + u" keyframes"_s);
}

// The order of the arguments in the call is fixed, while their place in the sentence is not:
// German puts the second argument of toggleKeyframe first, and Russian puts the count after the
// noun.
TEST(CatalogueArguments, EachLanguagePlacesArgumentsWhereItsGrammarNeedsThem) {
  const auto& de = lookupAppLocalizations(AppLocale("de"));
  const auto& ja = lookupAppLocalizations(AppLocale("ja"));
  const auto& fr = lookupAppLocalizations(AppLocale("fr"));
  const auto& ru = lookupAppLocalizations(AppLocale("ru"));
  EXPECT_EQ(de.toggleKeyframe("Hinzufügen", "Deckkraft"), u"Deckkraft-Keyframe: Hinzufügen"_s);
  EXPECT_EQ(ja.durationMinutesSeconds(1, 5), u"1分5秒"_s);
  EXPECT_EQ(fr.downloadingUpdate(5), u"Téléchargement de la mise à jour : 5 %"_s);
  EXPECT_EQ(ru.selectedClipsHint(3), u"Выбраны клипы 3.\nВыберите один клип, чтобы просмотреть его свойства."_s);
  // The first 27 characters end just before the inserted name, so this checks the opening
  // quotation mark together with the space after it.
  EXPECT_EQ(fr.agentDeleteConfirmation("T").left(27), u"Supprimer définitivement « "_s);
}

// Short form for the tables below. An empty script means the plain language; an unsupported
// language throws.
const AppLocalizations& in(const char* language, const char* script = "") {
  return lookupAppLocalizations(AppLocale(language, script));
}

// The texts are produced while the table is being built, so an exception from any row ends the
// test before the first comparison.
TEST(CatalogueArguments, TranslatedFormsOfTheArgumentKeys) {
  const std::vector<std::pair<QString, QString>> cases{
      {in("de").toggleKeyframe("A", "P"), u"P-Keyframe: A"_s},
      {in("ja").toggleKeyframe("A", "P"), u"PのキーフレームをA"_s},
      {in("ko").toggleKeyframe("A", "P"), u"P 키프레임 A"_s},
      {in("ja").speedSegmentCount(3), u"速度区間：3"_s},
      {in("ko").speedSegmentCount(3), u"속도 구간 3개"_s},
      {in("ru").speedSegmentCount(3), u"Сегментов скорости: 3"_s},
      {in("zh").speedSegmentCount(3), u"3 个速度区间"_s},
      {in("ja").captionCount(4), u"字幕4件"_s},
      {in("ko").captionCount(4), u"자막 4개"_s},
      {in("pt").durationMinutesSeconds(1, 5), u"1 min 5 s"_s},
      {in("ru").durationMinutesSeconds(1, 5), u"1 мин 5 с"_s},
      {in("zh").defaultTimelineName(1), u"时间线 1"_s},
      {in("de").agentDeleteConfirmation("T"),
       u"„T“ und alle Nachrichten endgültig löschen? Dies kann nicht rückgängig gemacht werden. Lokale "
       u"Projektdateien sind nicht betroffen."_s},
      {in("fr").agentDeleteConfirmation("T"),
       u"Supprimer définitivement « T » et tous ses messages ? Cette action est irréversible. Les fichiers "
       u"locaux du projet ne seront pas affectés."_s},
      {in("ja").agentDeleteConfirmation("T"),
       u"「T」とすべてのメッセージを完全に削除しますか？この操作は取り消せません。ローカルのプロジェクトファイルには"
       u"影響しません。"_s},
  };
  // Failures print the row's position counted from zero, so 0 is the German toggleKeyframe row.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << i;
}

// Repeats the shared-text rules for each language other than English. English is left out because
// the last checks require a text that differs from it.
TEST(CatalogueRules, SharedTextsAndFixedWordsInEveryLocale) {
  const auto& zh = in("zh");
  EXPECT_EQ(in("de").effectSeed(), "Seed");
  EXPECT_EQ(in("zh", "Hant").effectSeed(), zh.effectSeed());
  for (const char* language : {"de", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"}) {
    for (const char* script : {"", "Hant"}) {
      // Only Chinese has a separate Traditional catalogue, so the script is skipped for the other
      // languages.
      if (*script && std::string_view(language) != "zh") continue;
      const auto& l = in(language, script);
      const std::string where = std::string(language) + script;
      EXPECT_EQ(l.retryTask(), l.retry()) << where;
      EXPECT_EQ(l.resourceLocationNotSet(), l.projectLocationNotSet()) << where;
      EXPECT_EQ(l.agentOpenAiChatCompletions(), "OpenAI Completions") << where;
      const bool french = std::string_view(language) == "fr";
      // French sets a space before the percent sign and the rest do not. Since "42 %" does not end
      // in "42%", a mix-up fails either way.
      EXPECT_TRUE(l.downloadingUpdate(42).endsWith(french ? u"42 %"_s : u"42%"_s)) << where;
      // Texts the views show most should never be left in English.
      for (const QString& text : {l.settings(), l.projects(), l.undo(), l.captions(), l.deleteAction()}) {
        EXPECT_FALSE(text.isEmpty()) << where;
      }
      // Only these two texts are compared with English; the five in the loop above are merely
      // required to be non-empty.
      EXPECT_NE(l.settings(), en().settings()) << where;
      EXPECT_NE(l.deleteAction(), en().deleteAction()) << where;
    }
  }
}

}  // namespace
}  // namespace velmor::l10n
