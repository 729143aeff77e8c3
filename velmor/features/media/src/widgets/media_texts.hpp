#pragma once
// The media views' texts for a widget: its localisation scope's, or English before one is above it
// (a view built apart and placed later re-reads them on the language change its new scope sends).

#include <string>
#include <string_view>

#include <QtCore/QString>

#include <velmor/l10n/l10n.hpp>

namespace velmor::features::media::detail {

[[nodiscard]] inline const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

[[nodiscard]] inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace velmor::features::media::detail
