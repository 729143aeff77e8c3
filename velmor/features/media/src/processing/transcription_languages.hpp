#pragma once
// The options of the caption dialog's two language menus: "auto" (source) or "none"
// (translation) first, then zh, en, ja, ko (and yue in the source menu only), then every other
// language of the translation model's table in its order. A language chosen in one menu is
// disabled in the other; each is found by its code, its own name and its English name.

#include <string>
#include <string_view>
#include <vector>

#include <velmor/l10n/app_localizations.hpp>
#include <velmor_ui/select_option.hpp>

namespace velmor::features::media::detail {

[[nodiscard]] std::vector<ui::AppSelectOption<std::string>> sourceLanguageOptions(const l10n::AppLocalizations& texts,
                                                                                  std::string_view translation);
[[nodiscard]] std::vector<ui::AppSelectOption<std::string>> translationLanguageOptions(
    const l10n::AppLocalizations& texts, std::string_view source);

// The language's name for itself, in its own script; empty for a code without one.
[[nodiscard]] std::string_view nativeLanguageName(std::string_view code) noexcept;

}  // namespace velmor::features::media::detail
