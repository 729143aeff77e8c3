#pragma once
// The names of transcription and translation language codes in the locale in force.

#include <QtCore/qstringview.h>

#include <velmor/l10n/app_localizations.hpp>

namespace velmor::l10n {

struct LocalizedSubtitleLanguages {
  // "auto" and "none" and the 101 codes of the catalogue, matched exactly (case-sensitive, whole
  // code); any other code is returned as it is.
  [[nodiscard]] static QString subtitleLanguageName(const AppLocalizations& l10n, QStringView code);
};

}  // namespace velmor::l10n
