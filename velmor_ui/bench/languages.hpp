/*
 * Holds a compile-time table of 100 language codes and names that the combobox and select
 * benchmarks loop over to build their options and model rows. A control and its anchor therefore
 * get the same names in the same order. The table allocates nothing; callers copy the text into
 * std::string or QString.
 */
#pragma once
// The rows both benchmarks show: the translation languages, by code and English name.

#include <array>
#include <string_view>

namespace velmor::ui::bench {

// Both views refer to text they do not own. String literals last as long as the program; a view of
// a temporary string would dangle.
struct Language {
  std::string_view code;
  std::string_view name;
};

// Entries are sorted by code, not by name, so Welsh ("cy") stands between Czech and Danish. The
// size is fixed: a 101st entry fails to compile, while a removed one leaves an empty pair at the
// end that would become a blank row, so change the number with the list. Keep "en", which both
// controls start with as their value.
inline constexpr std::array<Language, 100> kLanguages{{
    {"af", "Afrikaans"},   {"am", "Amharic"},         {"ar", "Arabic"},         {"ast", "Asturian"},
    {"az", "Azerbaijani"}, {"ba", "Bashkir"},         {"be", "Belarusian"},     {"bg", "Bulgarian"},
    {"bn", "Bangla"},      {"br", "Breton"},          {"bs", "Bosnian"},        {"ca", "Catalan"},
    {"ceb", "Cebuano"},    {"cs", "Czech"},           {"cy", "Welsh"},          {"da", "Danish"},
    {"de", "German"},      {"el", "Greek"},           {"en", "English"},        {"es", "Spanish"},
    {"et", "Estonian"},    {"fa", "Persian"},         {"ff", "Fula"},           {"fi", "Finnish"},
    {"fr", "French"},      {"fy", "Western Frisian"}, {"ga", "Irish"},          {"gd", "Scottish Gaelic"},
    {"gl", "Galician"},    {"gu", "Gujarati"},        {"ha", "Hausa"},          {"he", "Hebrew"},
    {"hi", "Hindi"},       {"hr", "Croatian"},        {"ht", "Haitian Creole"}, {"hu", "Hungarian"},
    {"hy", "Armenian"},    {"id", "Indonesian"},      {"ig", "Igbo"},           {"ilo", "Iloko"},
    {"is", "Icelandic"},   {"it", "Italian"},         {"ja", "Japanese"},       {"jv", "Javanese"},
    {"ka", "Georgian"},    {"kk", "Kazakh"},          {"km", "Khmer"},          {"kn", "Kannada"},
    {"ko", "Korean"},      {"lb", "Luxembourgish"},   {"lg", "Ganda"},          {"ln", "Lingala"},
    {"lo", "Lao"},         {"lt", "Lithuanian"},      {"lv", "Latvian"},        {"mg", "Malagasy"},
    {"mk", "Macedonian"},  {"ml", "Malayalam"},       {"mn", "Mongolian"},      {"mr", "Marathi"},
    {"ms", "Malay"},       {"my", "Burmese"},         {"ne", "Nepali"},         {"nl", "Dutch"},
    {"no", "Norwegian"},   {"ns", "Northern Sotho"},  {"oc", "Occitan"},        {"or", "Odia"},
    {"pa", "Punjabi"},     {"pl", "Polish"},          {"ps", "Pashto"},         {"pt", "Portuguese"},
    {"ro", "Romanian"},    {"ru", "Russian"},         {"sd", "Sindhi"},         {"si", "Sinhala"},
    {"sk", "Slovak"},      {"sl", "Slovenian"},       {"so", "Somali"},         {"sq", "Albanian"},
    {"sr", "Serbian"},     {"ss", "Swati"},           {"su", "Sundanese"},      {"sv", "Swedish"},
    {"sw", "Swahili"},     {"ta", "Tamil"},           {"th", "Thai"},           {"tl", "Tagalog"},
    {"tn", "Tswana"},      {"tr", "Turkish"},         {"uk", "Ukrainian"},      {"ur", "Urdu"},
    {"uz", "Uzbek"},       {"vi", "Vietnamese"},      {"wo", "Wolof"},          {"xh", "Xhosa"},
    {"yi", "Yiddish"},     {"yo", "Yoruba"},          {"yue", "Cantonese"},     {"zh", "Chinese"},
}};

}  // namespace velmor::ui::bench
