#pragma once
// The catalogue by key index, for tools and checks that walk every key; views use the accessors.

#include <cstddef>
#include <optional>
#include <string_view>

#include <velmor/l10n/app_localizations.hpp>

namespace velmor::l10n {

// Keys are indexed in name order, 0 to AppLocalizations::kKeyCount - 1.
[[nodiscard]] std::string_view catalogKeyName(std::size_t index) noexcept;
[[nodiscard]] std::optional<std::size_t> catalogKeyIndex(std::string_view name) noexcept;
// The key's text with its arguments shown as "{name}".
[[nodiscard]] QString catalogTemplate(const AppLocalizations& l10n, std::size_t index);

}  // namespace velmor::l10n
