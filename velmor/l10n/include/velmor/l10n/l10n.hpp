#pragma once
// How views reach their texts. A LocalizationScope sits on a top-level widget and holds the
// catalogue of the locale in force; LocalizedContext::l10n(widget) finds the nearest scope up the
// widget's parents. Views re-read their texts on QEvent::LanguageChange, which setLocale sends
// through the scope's widget tree before it returns. UI thread only.

#include <stdexcept>

#include <QtCore/qobject.h>

#include <velmor/l10n/app_localizations.hpp>

class QWidget;

namespace velmor::l10n {

class LocalizationScope final : public QObject {
 public:
  // Owned by the widget (it becomes the scope's parent); throws UnsupportedLocaleError.
  LocalizationScope(QWidget* widget, const AppLocale& locale);
  ~LocalizationScope() override;

  [[nodiscard]] const AppLocale& locale() const noexcept { return locale_; }
  [[nodiscard]] const AppLocalizations& l10n() const noexcept { return *catalogue_; }

  // Swaps the catalogue and the toolkit's own translations, then sends LanguageChange through the
  // widget and its descendants, synchronously. An unsupported locale throws UnsupportedLocaleError
  // and changes nothing.
  void setLocale(const AppLocale& locale);

  // The nearest scope on the widget or above it, or null.
  [[nodiscard]] static LocalizationScope* of(const QWidget* widget) noexcept;

 private:
  QWidget* widget_;
  AppLocale locale_;
  const AppLocalizations* catalogue_;
};

// Reading texts from a view outside every scope is a programming error.
class MissingLocalizationScope : public std::logic_error {
 public:
  MissingLocalizationScope();
};

struct LocalizedContext {
  // The catalogue of the nearest scope, or null outside every scope.
  [[nodiscard]] static const AppLocalizations* of(const QWidget* widget) noexcept;
  // The same with its presence checked: throws MissingLocalizationScope outside every scope.
  [[nodiscard]] static const AppLocalizations& l10n(const QWidget* widget);
};

}  // namespace velmor::l10n
