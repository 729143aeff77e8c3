#include <velmor/l10n/l10n.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QHash>
#include <QtCore/QLibraryInfo>
#include <QtCore/QTranslator>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace velmor::l10n {
namespace {

// Scopes by the widget they sit on; the lookup walks parents, never children.
QHash<const QWidget*, LocalizationScope*>& scopes() {
  static QHash<const QWidget*, LocalizationScope*> registry;
  return registry;
}

// The toolkit's own texts (standard buttons, dialogs) come from its translation files.
QString toolkitTranslationName(const AppLocale& locale) {
  const std::string& language = locale.language();
  if (language == "zh") return locale.script() == "Hant" ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN");
  if (language == "pt") return QStringLiteral("pt_BR");
  return QString::fromStdString(language);
}

// One translator for the process, installed once and reloaded in place. The toolkit answers every
// (re)load with a LanguageChange posted to the application, which it later fans out to every window;
// the scope delivers the change to its own tree synchronously instead, so that event is dropped and
// only the windows outside the scope get a posted one. Each widget retranslates exactly once.
void loadToolkitTranslations(const AppLocale& locale, const QWidget* scopeWindow) {
  static QTranslator* translator = nullptr;
  static QString loaded;
  const QString name = toolkitTranslationName(locale);
  if (translator != nullptr && name == loaded) return;
  if (translator == nullptr) {
    translator = new QTranslator(QCoreApplication::instance());
    QCoreApplication::installTranslator(translator);
  }
  loaded = name;
  // A locale without a file leaves the translator empty: the toolkit's English.
  (void)translator->load(QStringLiteral("qtbase_") + name, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::LanguageChange);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window != scopeWindow && window->windowType() != Qt::Desktop) {
      QCoreApplication::postEvent(window, new QEvent(QEvent::LanguageChange));
    }
  }
}

}  // namespace

LocalizationScope::LocalizationScope(QWidget* widget, const AppLocale& locale)
    : QObject(widget), widget_(widget), locale_(locale), catalogue_(&lookupAppLocalizations(locale)) {
  scopes().insert(widget_, this);
  if (QCoreApplication::instance() != nullptr) loadToolkitTranslations(locale_, widget_->window());
}

LocalizationScope::~LocalizationScope() {
  const auto it = scopes().constFind(widget_);
  if (it != scopes().constEnd() && it.value() == this) scopes().erase(it);
}

void LocalizationScope::setLocale(const AppLocale& locale) {
  const AppLocalizations& next = lookupAppLocalizations(locale);
  catalogue_ = &next;
  locale_ = locale;
  if (QCoreApplication::instance() != nullptr) loadToolkitTranslations(locale_, widget_->window());
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(widget_, &change);
}

LocalizationScope* LocalizationScope::of(const QWidget* widget) noexcept {
  const auto& registry = scopes();
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const auto it = registry.constFind(w);
    if (it != registry.constEnd()) return it.value();
  }
  return nullptr;
}

MissingLocalizationScope::MissingLocalizationScope()
    : std::logic_error("LocalizedContext::l10n: no LocalizationScope above this widget") {}

const AppLocalizations* LocalizedContext::of(const QWidget* widget) noexcept {
  const LocalizationScope* scope = LocalizationScope::of(widget);
  return scope != nullptr ? &scope->l10n() : nullptr;
}

const AppLocalizations& LocalizedContext::l10n(const QWidget* widget) {
  const AppLocalizations* l10n = of(widget);
  if (l10n == nullptr) throw MissingLocalizationScope();
  return *l10n;
}

}  // namespace velmor::l10n
