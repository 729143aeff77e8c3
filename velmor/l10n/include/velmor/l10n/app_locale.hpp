#pragma once
// A locale as the catalogue compares it: language, optional script and region, always canonical
// (lower-case language with deprecated codes replaced, title-case script, upper-case region).

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::l10n {

class AppLocale {
 public:
  AppLocale() = default;
  // Canonicalises case and the deprecated language codes iw, in, ji, jw and mo; does not validate.
  explicit AppLocale(std::string_view language, std::string_view script = {}, std::string_view region = {});

  [[nodiscard]] const std::string& language() const noexcept { return language_; }
  [[nodiscard]] const std::string& script() const noexcept { return script_; }
  [[nodiscard]] const std::string& region() const noexcept { return region_; }
  // The subtags present, joined by "_": "zh_Hant_TW", "pt_BR", "en".
  [[nodiscard]] std::string identifier() const;

  // A POSIX locale name ("zh_TW.UTF-8", "sr_RS@latin") or a language tag ("zh-Hant-TW"); none for
  // "C", "POSIX", an empty or a malformed name. The codeset and modifier are dropped.
  [[nodiscard]] static std::optional<AppLocale> parse(std::string_view name);

  friend bool operator==(const AppLocale&, const AppLocale&) = default;

 private:
  std::string language_;
  std::string script_;
  std::string region_;
};

// The system's preferred locales, most preferred first, without repeats: the colon-separated
// LANGUAGE list, then the messages locale (LC_ALL, else LC_MESSAGES, else LANG). Read from the
// environment as given: no script is added (zh_TW stays zh with region TW). Never throws on
// malformed values; they are skipped.
[[nodiscard]] std::vector<AppLocale> systemPreferredLocales();
[[nodiscard]] std::vector<AppLocale> preferredLocalesFromEnvironment(
    const std::function<std::optional<std::string>(const char* name)>& variable);

// The catalogue has no texts for the locale's language.
class UnsupportedLocaleError : public std::runtime_error {
 public:
  explicit UnsupportedLocaleError(const AppLocale& locale);
};

}  // namespace velmor::l10n
