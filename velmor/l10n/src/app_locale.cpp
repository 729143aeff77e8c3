/*
 * Turns locale names into canonical AppLocale values and collects the user's preferred ones from
 * environment variables. Names go through parse, which checks the shape of the subtags and leaves
 * case and old codes to the constructor. The environment reader keeps what parse accepts, in order
 * of preference. Because values are canonical before they are compared, plain equality is enough
 * to drop repeats.
 */
#include <velmor/l10n/app_locale.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <velmor/l10n/system_locales.hpp>

namespace velmor::l10n {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values, which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string title(std::string_view s) {
  std::string out = lower(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// True for an empty string, as digits is, so parse tests the size as well.
bool letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string canonicalLanguage(std::string_view language) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kReplaced{
      {{"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}}};
  // Lower-casing comes first so that "IW" also matches the table and becomes "he".
  std::string code = lower(language);
  for (const auto& [old, current] : kReplaced) {
    if (code == old) return std::string(current);
  }
  return code;
}

}  // namespace

AppLocale::AppLocale(std::string_view language, std::string_view script, std::string_view region)
    : language_(canonicalLanguage(language)), script_(title(script)), region_(upper(region)) {}

std::string AppLocale::identifier() const {
  std::string id = language_;
  for (const std::string* part : {&script_, &region_}) {
    if (part->empty()) continue;
    // No separator goes before the first part, so a locale without a language doesn't start with
    // "_".
    if (!id.empty()) id += '_';
    id += *part;
  }
  return id;
}

std::optional<AppLocale> AppLocale::parse(std::string_view name) {
  // Codeset and modifier follow the territory in POSIX names: ll_CC.codeset@modifier.
  name = name.substr(0, std::min(name.find('.'), name.find('@')));
  // Tested after the cut, so "C.UTF-8" counts as "C" and gives none.
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = name.find_first_of("_-");
    // A trailing separator leaves an empty last part: "en_" splits into "en" and "", and the
    // leftover part makes the name malformed.
    parts.push_back(name.substr(0, cut));
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  const std::string_view language = parts[0];
  if (language.size() < 2 || language.size() > 3 || !letters(language)) return std::nullopt;
  std::string_view script;
  std::string_view region;
  std::size_t i = 1;
  // Script and region are both optional but keep this order; in "zh_TW" the second part isn't four
  // letters, so it is tried as a region.
  if (i < parts.size() && parts[i].size() == 4 && letters(parts[i])) script = parts[i++];
  // Three digits are an area code, as in "es_419".
  if (i < parts.size() && ((parts[i].size() == 2 && letters(parts[i])) || (parts[i].size() == 3 && digits(parts[i])))) {
    region = parts[i++];
  }
  // Leftover parts reject the whole name: "en_US_x" gives none, not en_US.
  if (i != parts.size()) return std::nullopt;
  return AppLocale(language, script, region);
}

std::vector<AppLocale> preferredLocalesFromEnvironment(
    const std::function<std::optional<std::string>(const char* name)>& variable) {
  std::vector<AppLocale> locales;
  const auto add = [&locales](std::string_view name) {
    const auto locale = AppLocale::parse(name);
    // Compares all three subtags: "iw_IL:he_IL" yields one locale, while "pt" and "pt_BR" both
    // stay.
    if (locale && std::find(locales.begin(), locales.end(), *locale) == locales.end()) locales.push_back(*locale);
  };
  if (const auto list = variable("LANGUAGE")) {
    std::string_view rest = *list;
    while (true) {
      const auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = variable(name);
    if (value && !value->empty()) {
      // The first non-empty variable decides even if it doesn't parse: LC_ALL=C hides LANG=de_DE.
      add(*value);
      break;
    }
  }
  return locales;
}

std::vector<AppLocale> systemPreferredLocales() {
  return preferredLocalesFromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

UnsupportedLocaleError::UnsupportedLocaleError(const AppLocale& locale)
    : std::runtime_error("AppLocalizations.delegate failed to load unsupported locale \"" + locale.identifier() +
                         "\". This is likely an issue with the localizations generation tool. Please report it "
                         "with a reproducible sample and the configuration the catalogue was generated with.") {}

}  // namespace velmor::l10n
