#pragma once
// A locale as the catalogue compares it: language, optional script and region, always canonical
// (lower-case language with deprecated codes replaced, title-case script, upper-case region).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The catalogue has no texts for the locale's language.
class UnsupportedLocaleError : public std::runtime_error {
 public:
  explicit UnsupportedLocaleError(const AppLocale& locale);
};

}  // namespace velmor::l10n
