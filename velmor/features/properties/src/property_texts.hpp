#pragma once
// The inspector's texts for a widget: its localisation scope's, or English before one is above it
// (a view built apart and placed later re-reads them on the language change its new scope sends).

#include <string>

#include <QtCore/QString>

#include <velmor/features/properties/property_number_input.hpp>
#include <velmor/l10n/l10n.hpp>

namespace velmor::features::properties::detail {

[[nodiscard]] inline const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

[[nodiscard]] inline std::string utf8(const QString& text) { return text.toStdString(); }

[[nodiscard]] inline std::optional<std::string> inputErrorText(const QWidget* widget, PropertyInputError error) {
  switch (error) {
    case PropertyInputError::none:
      return std::nullopt;
    case PropertyInputError::invalidValue:
      return utf8(textsOf(widget).invalidNumber());
    case PropertyInputError::notApplied:
      return utf8(textsOf(widget).notApplied());
  }
  return std::nullopt;
}

}  // namespace velmor::features::properties::detail
