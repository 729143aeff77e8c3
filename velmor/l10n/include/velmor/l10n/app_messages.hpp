#pragma once
// One localised sentence per failure: chosen by the code alone, except that a refused download
// shows its HTTP status and a `diagnostic` failure shows its own detail (else `operationFailed`).

#include <exception>

#include <velmor/errors/app_failure.hpp>
#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor/l10n/app_localizations.hpp>

namespace velmor::l10n {

struct LocalizedAppMessages {
  [[nodiscard]] static QString failureMessage(const AppLocalizations& l10n, const errors::AppFailure& failure);
  // Any caught error, converted with appFailureFromError first.
  [[nodiscard]] static QString errorMessage(const AppLocalizations& l10n, const std::exception_ptr& error);
  template <class E>
  [[nodiscard]] static QString errorMessage(const AppLocalizations& l10n, const E& error) {
    return failureMessage(l10n, errors::appFailureFromError(error));
  }
};

}  // namespace velmor::l10n
