/*
 * Builds the application's root widget and keeps its theme and language in step with the settings.
 * The constructor fills gaps in the environment, subscribes to the settings, the device kind and
 * the system appearance, then puts the router view in a notice host inside a theme scope. A change
 * from those subscriptions runs rebuild, which reads the current values afresh and passes on what
 * differs from the last result. The destructor takes the pages down before the subscriptions they
 * rely on.
 */
#include <velmor/app/velmor_app.hpp>

#include <velmor/app/app_lifecycle.hpp>
#include <velmor/app/app_router.hpp>
#include <velmor/app/editor_theme.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/l10n/system_locales.hpp>
#include <velmor/settings/app_language.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::app {

using integrations::platform::DeviceExperience;
using integrations::platform::deviceExperienceProvider;
using settings::AppAppearance;
using settings::AppLanguage;

namespace {

// A setting's value, or `fallback` while it loads or after it failed.
template <class E>
E settingOr(const providers::AsyncValue<E>& value, E fallback) {
  // The error is checked first, so a value still present beside an error is not used.
  if (value.hasError() || !value.value) return fallback;
  return *value.value;
}

}  // namespace

VelmorApp::VelmorApp(providers::ProviderContainer& container, AppEnvironment environment, QWidget* parent)
    : QWidget(parent), container_(container), environment_(std::move(environment)) {
  setObjectName(QStringLiteral("velmor-app"));
  // The defaults go in before anything else: rebuild calls systemAppearance and preferredLocales,
  // and the notice host below takes the clipboard.
  if (!environment_.systemAppearance) environment_.systemAppearance = desktopSystemAppearance();
  if (!environment_.preferredLocales) environment_.preferredLocales = [] { return l10n::systemPreferredLocales(); };
  async::Executor& executor = container_.executor();
  if (!environment_.clipboard) environment_.clipboard = shared::systemNoticeClipboard(executor);

  // Kept watched for the run; a selection that never changes, so they never rebuild the root.
  watches_.push_back(
      container_.listenSelect(applicationMcpConnectionProvider, [](const auto&) { return 0; }, [](const int&) {}));
  watches_.push_back(
      container_.listenSelect(appUpdateLifecycleProvider, [](const auto&) { return 0; }, [](const int&) {}));
  // The payload is ignored because rebuild reads the settings itself, so one callback serves
  // providers of different types.
  const auto changed = [this](const auto*, const auto&) { rebuild(true); };
  watches_.push_back(container_.listen(settings::appearanceSettingsProvider, changed));
  watches_.push_back(container_.listen(settings::paletteSettingsProvider, changed));
  watches_.push_back(container_.listen(deviceExperienceProvider(), changed));
  watches_.push_back(container_.listen(settings::languageSettingsProvider, changed));
  appearanceListener_ = environment_.systemAppearance->addListener([this] { rebuild(true); });

  themeScope_ = new ui::ThemeScope(ui::ThemeData{}, executor, this);
  themeScope_->setObjectName(QStringLiteral("app-theme"));
  locale_ = l10n::AppLocale("en");
  // Starts from the same locale as locale_: rebuild compares against locale_ and leaves the scope
  // alone when the two match.
  localization_ = new l10n::LocalizationScope(this, locale_);
  // Needs both scopes above, and runs before the router view exists so that the pages are first
  // built under the chosen theme and language.
  rebuild(false);
  router_ = new RouterView(container_.read(appRouterProvider), nullptr);
  notices_ = new shared::ErrorNotificationHost(router_, executor, environment_.clipboard, themeScope_);
  notices_->setObjectName(QStringLiteral("app-notices"));
}

VelmorApp::~VelmorApp() {
  // The callback captures this widget, so it must be gone before the theme scope it would write to
  // is deleted.
  environment_.systemAppearance->removeListener(appearanceListener_);
  // The pages watch providers: they go while the subscriptions still hold.
  delete themeScope_;
  watches_.clear();
}

void VelmorApp::rebuild(bool animate) {
  const AppAppearance appearance =
      settingOr(container_.read(settings::appearanceSettingsProvider), AppAppearance::system);
  const ui::AppPalette palette =
      settingOr(container_.read(settings::paletteSettingsProvider), ui::AppPalette::graphite);
  const bool desktop = container_.read(deviceExperienceProvider()) == DeviceExperience::desktop;
  const AppLanguage language = settingOr(container_.read(settings::languageSettingsProvider), AppLanguage::system);

  // The system's preference counts under AppAppearance::system alone: an explicit choice other
  // than penDark gives light even on a dark system.
  dark_ = appearance == AppAppearance::penDark ||
          (appearance == AppAppearance::system && environment_.systemAppearance->prefersDark());
  ui::ThemeData theme = EditorTheme::forPalette(palette, dark_ ? ui::Brightness::dark : ui::Brightness::light);
  if (desktop) theme = EditorTheme::desktop(std::move(theme));
  // Compared with the last theme asked for, so a change of language, for example, does not hand
  // the same theme over again.
  if (!(theme == target_)) {
    target_ = theme;
    themeScope_->setTheme(std::move(theme), animate);
  }

  const auto explicitLocale = settings::appLanguageLocale(language);
  const l10n::AppLocale locale =
      explicitLocale ? *explicitLocale
                     : settings::resolveAppLocale(environment_.preferredLocales(), settings::appSupportedLocales());
  if (!(locale == locale_)) {
    locale_ = locale;
    localization_->setLocale(locale_);
  }
  // Copied, changed and stored back so that the other kit texts survive. This must follow
  // setLocale to pick up the new language.
  ui::KitTexts texts = ui::kitTexts();
  texts.close = localization_->l10n().closeAction().toStdString();
  ui::setKitTexts(std::move(texts));
}

void VelmorApp::resizeEvent(QResizeEvent*) {
  themeScope_->setGeometry(rect());
  if (notices_ != nullptr) notices_->setGeometry(themeScope_->rect());
}

void VelmorApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Left out just when the widget is a window of its own that still has a parent.
  if (window() != this || parentWidget() == nullptr) window()->setWindowTitle(QString::fromLatin1(kTitle));
}

}  // namespace velmor::app
