#include <velmor/l10n/l10n.hpp>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QLibraryInfo>
#include <QtCore/QPointer>
#include <QtCore/QTranslator>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace velmor::l10n {
namespace {

// Scopes by the widget they sit on: a handful (one per top-level window), so a flat list; the lookup
// walks parents, never children.
using ScopeEntry = std::pair<const QWidget*, LocalizationScope*>;
std::vector<ScopeEntry>& scopes() {
  static std::vector<ScopeEntry> registry;
  return registry;
}

// The toolkit's own texts (standard buttons, dialogs) come from its translation files.
QString toolkitTranslationName(const AppLocale& locale) {
  const std::string& language = locale.language();
  if (language == "zh") return locale.script() == "Hant" ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN");
  if (language == "pt") return QStringLiteral("pt_BR");
  return QString::fromStdString(language);
}

// The toolkit's texts go through one translator installed for the life of the process; it hands
// each lookup to the translation of the language in force, each loaded once. Switching is a pointer
// swap: unlike loading or installing a translator it posts no LanguageChange to every window, so
// the scope's synchronous delivery is the only one its widgets see.
class ToolkitTranslator final : public QTranslator {
 public:
  using QTranslator::QTranslator;

  QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override {
    return current_ != nullptr ? current_->translate(context, sourceText, disambiguation, n) : QString();
  }
  [[nodiscard]] bool isEmpty() const override { return current_ == nullptr || current_->isEmpty(); }

  // True when the language changed.
  bool select(const QString& name) {
    auto& translation = loaded_[name];
    if (!translation) {
      translation = std::make_unique<QTranslator>();
      // A language without a file stays empty: the toolkit's English.
      (void)translation->load(QStringLiteral("qtbase_") + name, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }
    if (current_ == translation.get()) return false;
    current_ = translation.get();
    return true;
  }

 private:
  std::map<QString, std::unique_ptr<QTranslator>> loaded_;
  const QTranslator* current_ = nullptr;
};

void loadToolkitTranslations(const AppLocale& locale, const QWidget* scopeWindow) {
  // Owned by the application; a later application gets a translator of its own.
  static QPointer<ToolkitTranslator> translator;
  if (translator.isNull()) {
    translator = new ToolkitTranslator(QCoreApplication::instance());
    QCoreApplication::installTranslator(translator);
  }
  if (!translator->select(toolkitTranslationName(locale))) return;
  // Windows outside the scope show toolkit texts too.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window != scopeWindow && window->windowType() != Qt::Desktop) {
      QCoreApplication::postEvent(window, new QEvent(QEvent::LanguageChange));
    }
  }
}

}  // namespace

LocalizationScope::LocalizationScope(QWidget* widget, const AppLocale& locale)
    : QObject(widget), widget_(widget), locale_(locale), catalogue_(&lookupAppLocalizations(locale)) {
  scopes().emplace_back(widget_, this);
  if (QCoreApplication::instance() != nullptr) loadToolkitTranslations(locale_, widget_->window());
}

LocalizationScope::~LocalizationScope() {
  auto& registry = scopes();
  std::erase_if(registry, [this](const ScopeEntry& entry) { return entry.second == this; });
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
    for (const auto& [owner, scope] : registry) {
      if (owner == w) return scope;
    }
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
