#pragma once
// The texts of the locale in force at a widget; English outside every localisation scope.

#include <velmor/l10n/l10n.hpp>

namespace velmor::features::projects {

[[nodiscard]] inline const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

}  // namespace velmor::features::projects
