#pragma once
// previewErrorMessage: the one sentence the preview panel shows for a failure of the preview: on
// the failure cover of a running timeline preview, for a failed source preview and in the notice
// of a failed seek. The first matching kind wins: an application failure shows its own sentence;
// the editor's media failures, the plan compiler's failures and the engine's refusals by their
// codes; a program fault (a bad argument, range, index or state, a logic error, a JSON value of
// the wrong type) the invalid-data sentence; a failure held as text that text; anything else the
// generic sentence.

#include <exception>

#include <QtCore/QString>

#include <velmor/l10n/app_localizations.hpp>

namespace velmor::features::preview {

[[nodiscard]] QString previewErrorMessage(const std::exception_ptr& failure, const l10n::AppLocalizations& l10n);

}  // namespace velmor::features::preview
