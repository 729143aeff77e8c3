/*
 * Turns a subtitle language code into the name shown to the user, in the language of the catalogue
 * the caller passes in. The two special choices "auto" and "none" are answered first; other codes
 * are looked up by binary search in a fixed table that pairs a code with the catalogue method
 * returning its name. A code without a row comes back unchanged, so the caller gets the code
 * itself rather than an error. The table is constexpr and the lookup keeps no state, so the text
 * depends only on the two arguments.
 */
#include <velmor/l10n/subtitle_languages.hpp>

#include <algorithm>
#include <array>

namespace velmor::l10n {
namespace {

using Name = QString (AppLocalizations::*)() const;

// One table row. The row holds a method rather than a text, so a single table serves each
// catalogue language. The array length is written out by hand and must equal the number of rows:
// surplus elements would be filled with an empty code and a null method pointer at the end, which
// breaks the sort order that the binary search relies on.
struct Language {
  // A view of a string literal, which lives as long as the program, so the row owns nothing. Codes
  // are lower case and two or three letters long.
  QStringView code;
  // Pointer to the member function that returns the name; it needs a catalogue object to be called
  // on.
  Name name;
};

// Sorted by code.
constexpr std::array<Language, 101> kSubtitleLanguages{{
    {u"af", &AppLocalizations::subtitleLanguageAf},   {u"am", &AppLocalizations::subtitleLanguageAm},
    {u"ar", &AppLocalizations::subtitleLanguageAr},   {u"ast", &AppLocalizations::subtitleLanguageAst},
    {u"az", &AppLocalizations::subtitleLanguageAz},   {u"ba", &AppLocalizations::subtitleLanguageBa},
    {u"be", &AppLocalizations::subtitleLanguageBe},   {u"bg", &AppLocalizations::subtitleLanguageBg},
    {u"bn", &AppLocalizations::subtitleLanguageBn},   {u"br", &AppLocalizations::subtitleLanguageBr},
    {u"bs", &AppLocalizations::subtitleLanguageBs},   {u"ca", &AppLocalizations::subtitleLanguageCa},
    {u"ceb", &AppLocalizations::subtitleLanguageCeb}, {u"cs", &AppLocalizations::subtitleLanguageCs},
    {u"cy", &AppLocalizations::subtitleLanguageCy},   {u"da", &AppLocalizations::subtitleLanguageDa},
    {u"de", &AppLocalizations::subtitleLanguageDe},   {u"el", &AppLocalizations::subtitleLanguageEl},
    {u"en", &AppLocalizations::subtitleLanguageEn},   {u"es", &AppLocalizations::subtitleLanguageEs},
    {u"et", &AppLocalizations::subtitleLanguageEt},   {u"fa", &AppLocalizations::subtitleLanguageFa},
    {u"ff", &AppLocalizations::subtitleLanguageFf},   {u"fi", &AppLocalizations::subtitleLanguageFi},
    {u"fr", &AppLocalizations::subtitleLanguageFr},   {u"fy", &AppLocalizations::subtitleLanguageFy},
    {u"ga", &AppLocalizations::subtitleLanguageGa},   {u"gd", &AppLocalizations::subtitleLanguageGd},
    {u"gl", &AppLocalizations::subtitleLanguageGl},   {u"gu", &AppLocalizations::subtitleLanguageGu},
    {u"ha", &AppLocalizations::subtitleLanguageHa},   {u"he", &AppLocalizations::subtitleLanguageHe},
    {u"hi", &AppLocalizations::subtitleLanguageHi},   {u"hr", &AppLocalizations::subtitleLanguageHr},
    {u"ht", &AppLocalizations::subtitleLanguageHt},   {u"hu", &AppLocalizations::subtitleLanguageHu},
    {u"hy", &AppLocalizations::subtitleLanguageHy},   {u"id", &AppLocalizations::subtitleLanguageId},
    {u"ig", &AppLocalizations::subtitleLanguageIg},   {u"ilo", &AppLocalizations::subtitleLanguageIlo},
    {u"is", &AppLocalizations::subtitleLanguageIs},   {u"it", &AppLocalizations::subtitleLanguageIt},
    {u"ja", &AppLocalizations::subtitleLanguageJa},   {u"jv", &AppLocalizations::subtitleLanguageJv},
    {u"ka", &AppLocalizations::subtitleLanguageKa},   {u"kk", &AppLocalizations::subtitleLanguageKk},
    {u"km", &AppLocalizations::subtitleLanguageKm},   {u"kn", &AppLocalizations::subtitleLanguageKn},
    {u"ko", &AppLocalizations::subtitleLanguageKo},   {u"lb", &AppLocalizations::subtitleLanguageLb},
    {u"lg", &AppLocalizations::subtitleLanguageLg},   {u"ln", &AppLocalizations::subtitleLanguageLn},
    {u"lo", &AppLocalizations::subtitleLanguageLo},   {u"lt", &AppLocalizations::subtitleLanguageLt},
    {u"lv", &AppLocalizations::subtitleLanguageLv},   {u"mg", &AppLocalizations::subtitleLanguageMg},
    {u"mk", &AppLocalizations::subtitleLanguageMk},   {u"ml", &AppLocalizations::subtitleLanguageMl},
    {u"mn", &AppLocalizations::subtitleLanguageMn},   {u"mr", &AppLocalizations::subtitleLanguageMr},
    {u"ms", &AppLocalizations::subtitleLanguageMs},   {u"my", &AppLocalizations::subtitleLanguageMy},
    {u"ne", &AppLocalizations::subtitleLanguageNe},   {u"nl", &AppLocalizations::subtitleLanguageNl},
    {u"no", &AppLocalizations::subtitleLanguageNo},   {u"ns", &AppLocalizations::subtitleLanguageNs},
    {u"oc", &AppLocalizations::subtitleLanguageOc},   {u"or", &AppLocalizations::subtitleLanguageOr},
    {u"pa", &AppLocalizations::subtitleLanguagePa},   {u"pl", &AppLocalizations::subtitleLanguagePl},
    {u"ps", &AppLocalizations::subtitleLanguagePs},   {u"pt", &AppLocalizations::subtitleLanguagePt},
    {u"ro", &AppLocalizations::subtitleLanguageRo},   {u"ru", &AppLocalizations::subtitleLanguageRu},
    {u"sd", &AppLocalizations::subtitleLanguageSd},   {u"si", &AppLocalizations::subtitleLanguageSi},
    {u"sk", &AppLocalizations::subtitleLanguageSk},   {u"sl", &AppLocalizations::subtitleLanguageSl},
    {u"so", &AppLocalizations::subtitleLanguageSo},   {u"sq", &AppLocalizations::subtitleLanguageSq},
    {u"sr", &AppLocalizations::subtitleLanguageSr},   {u"ss", &AppLocalizations::subtitleLanguageSs},
    {u"su", &AppLocalizations::subtitleLanguageSu},   {u"sv", &AppLocalizations::subtitleLanguageSv},
    {u"sw", &AppLocalizations::subtitleLanguageSw},   {u"ta", &AppLocalizations::subtitleLanguageTa},
    {u"th", &AppLocalizations::subtitleLanguageTh},   {u"tl", &AppLocalizations::subtitleLanguageTl},
    {u"tn", &AppLocalizations::subtitleLanguageTn},   {u"tr", &AppLocalizations::subtitleLanguageTr},
    {u"uk", &AppLocalizations::subtitleLanguageUk},   {u"ur", &AppLocalizations::subtitleLanguageUr},
    {u"uz", &AppLocalizations::subtitleLanguageUz},   {u"vi", &AppLocalizations::subtitleLanguageVi},
    {u"wo", &AppLocalizations::subtitleLanguageWo},   {u"xh", &AppLocalizations::subtitleLanguageXh},
    {u"yi", &AppLocalizations::subtitleLanguageYi},   {u"yo", &AppLocalizations::subtitleLanguageYo},
    {u"yue", &AppLocalizations::subtitleLanguageYue}, {u"zh", &AppLocalizations::subtitleLanguageZh},
    {u"zu", &AppLocalizations::subtitleLanguageZu},
}};

}  // namespace

// Matching is exact and case-sensitive: "zh" finds a row, while "Zh" and "en-US" are returned as
// they came.
QString LocalizedSubtitleLanguages::subtitleLanguageName(const AppLocalizations& l10n, QStringView code) {
  // Neither special word has a row. Without this test "auto" would land on the row "az", fail the
  // equality check and be shown as the raw word.
  if (code == u"auto") return l10n.autoDetect();
  if (code == u"none") return l10n.noTranslation();
  // Finds the first row whose code is not less than the wanted one, which is the match only if a
  // match exists. The order is by UTF-16 code unit, with a prefix before its longer form, so a new
  // row must go where this comparison expects it, as "ast" does between "ar" and "az".
  const auto it = std::lower_bound(kSubtitleLanguages.begin(), kSubtitleLanguages.end(), code,
                                   [](const Language& l, QStringView c) { return l.code < c; });
  // The end test must come first, since a code such as "zz" sorts after the last row and leaves
  // nothing to dereference. The equality test rejects near misses: "ce" stops at "ceb" and "yuee"
  // stops at "zh".
  if (it != kSubtitleLanguages.end() && it->code == code) return (l10n.*(it->name))();
  // Copies the characters into a string of its own, so the result does not depend on the caller's
  // buffer. An empty code gives an empty name.
  return code.toString();
}

}  // namespace velmor::l10n
