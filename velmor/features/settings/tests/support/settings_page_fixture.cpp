/*
 * Runs settings widgets against a database in a temporary folder and drives them with real Qt
 * events. The fixture builds a provider container and a themed root; show() puts a view in that
 * root, and the lookup, waiting and clicking helpers then work on what is visible. The waits spin
 * the Qt loop on the calling thread, since queued work advances only while it turns. The
 * application and the private secret service are created once per process and shared by the
 * fixtures.
 */
#include "settings_page_fixture.hpp"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <fixture/secret_service_session.hpp>

#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/select.hpp>

namespace velmor::features::settings::testing {

// QApplication keeps references to argc and argv for its whole life, so they are static like the
// application itself. Later calls find it already made.
void settingsApplication() {
  static int argc = 1;
  static char name[] = "settings_page_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

bool spinSettingsUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  // The condition is tested before the clock, so one that already holds returns true without
  // turning the loop.
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Ten rounds with a 5 ms wait in each make this at least about 50 ms, whether or not anything was
// pending.
void settleSettings() {
  for (int i = 0; i < 10; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
}

bool settingsSecretService() {
  // The initialiser runs once and its result is kept, a null one too: a machine without a keyring
  // is not probed again.
  static const std::unique_ptr<credentials::testing::PrivateSecretSession> session = [] {
    std::unique_ptr<credentials::testing::PrivateSecretSession> started;
    if (!credentials::testing::privateKeyringAvailable()) return started;
    settingsApplication();
    started = std::make_unique<credentials::testing::PrivateSecretSession>(true);
    async_qt::QtExecutor executor;
    const auto store = credentials::secretServiceCredentialStore(executor);
    // The keyring takes a moment to claim its name on the bus.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // A credential store error means "not ready yet" and is retried after 100 ms, so 50 attempts
      // wait about 5 s in total. Other exceptions, such as the timeout from awaitSettings, are not
      // caught here.
      try {
        (void)awaitSettings(store->read("velmor-probe"));
        break;
      } catch (const credentials::CredentialStoreError&) {
        QTest::qWait(100);
      }
    }
    return started;
  }();
  return session != nullptr;
}

ui::ThemeData settingsTheme(bool dark, bool desktop) {
  ui::ThemeData theme =
      ui::AppTheme::forPalette(ui::AppPalette::graphite, dark ? ui::Brightness::dark : ui::Brightness::light);
  return desktop ? ui::AppTheme::desktopWorkspaceTheme(std::move(theme)) : theme;
}

// databaseFolder is derived from folder, which therefore has to stay declared before it. The
// database override is added after the test's own and captures this, so the fixture must stay
// where it was built.
SettingsPageFixture::SettingsPageFixture(std::vector<providers::Override> overrides, bool dark, bool desktop,
                                         bool manualAnimations)
    : databaseFolder(folder.path() / "Velmor") {
  settingsApplication();
  overrides.push_back(persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
    auto database = std::make_shared<persistence::AppDatabase>(ref.container().executor(),
                                                               persistence::appDatabaseFileOpener(databaseFolder));
    // The callback's copy keeps the database alive until the provider is disposed, and closes it
    // then.
    ref.onDispose([database] { database->closeNow(); });
    return database;
  }));
  container = std::make_unique<providers::ProviderContainer>(executor, std::move(overrides));
  root = std::make_unique<ui::ThemeScope>(settingsTheme(dark, desktop),
                                          manualAnimations ? static_cast<async::Executor&>(animations) : executor);
  clock = std::make_unique<ui::FrameClock>(ui::widgetFrameSource(*root));
  ui::FrameClock::installOn(*root, *clock);
}

// The widgets go first, while the clock installed on the root and the container behind the views
// still exist. The executor and the temporary folder are members and outlive all three.
SettingsPageFixture::~SettingsPageFixture() {
  root.reset();
  clock.reset();
  container.reset();
}

void SettingsPageFixture::show(QWidget* view, QSize size) {
  host = new shared::ErrorNotificationHost(view, executor, {}, root.get());
  root->resize(size);
  host->setGeometry(0, 0, size.width(), size.height());
  root->show();
  host->show();
  (void)QTest::qWaitForWindowExposed(root.get());
  settleSettings();
}

// Keys are Qt object names, and several widgets can share one, so the first visible match is
// taken. isVisible() also needs visible ancestors: before show() this finds nothing.
QWidget* SettingsPageFixture::find(const QString& key) const {
  for (QWidget* widget : root->findChildren<QWidget*>(key)) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

QStringList SettingsPageFixture::texts(const QWidget* under) const {
  QStringList all;
  const QWidget* base = under != nullptr ? under : root.get();
  for (auto* label : base->findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().isEmpty()) all << label->text();
  }
  return all;
}

bool SettingsPageFixture::waitForText(const QString& text, const QWidget* under) {
  return spinSettingsUntil([&] { return texts(under).contains(text); });
}

bool SettingsPageFixture::waitForNoText(const QString& text, const QWidget* under) {
  return spinSettingsUntil([&] { return !texts(under).contains(text); });
}

// True tells that the widget was found and sent a click, not that it reacted: a disabled one gives
// true as well.
bool SettingsPageFixture::click(const QString& key) {
  QWidget* target = find(key);
  if (target == nullptr) return false;
  QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
  return true;
}

bool SettingsPageFixture::choose(QWidget* select, const QString& label) {
  auto* base = dynamic_cast<ui::detail::SelectBase*>(select);
  if (base == nullptr || base->dropdown() == nullptr) return false;
  QTest::mouseClick(base->dropdown()->trigger(), Qt::LeftButton);
  settleSettings();
  // The kit's widgets carry no meta-object of their own: found by their C++ type.
  for (QWidget* widget : QApplication::allWidgets()) {
    auto* item = dynamic_cast<ui::AppMenuItem*>(widget);
    if (item != nullptr && item->isVisible() && QString::fromStdString(item->config().label) == label) {
      QTest::mouseClick(item, Qt::LeftButton);
      settleSettings();
      return true;
    }
  }
  return false;
}

bool SettingsPageFixture::opens(QWidget* select) {
  auto* base = dynamic_cast<ui::detail::SelectBase*>(select);
  if (base == nullptr || base->dropdown() == nullptr) return false;
  // A field makes a new select whenever its setting or operation changes, which can happen while
  // the click settles: the select clicked is then gone, and did not open.
  const QPointer<QWidget> clicked(select);
  QTest::mouseClick(base->dropdown()->trigger(), Qt::LeftButton);
  settleSettings();
  // base points into the same object as select, so it may be used again only after this check.
  if (clicked.isNull()) return false;
  const bool open = base->dropdown()->isOpen();
  if (open) {
    // Closes the menu again, so that it does not cover what the test clicks next.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settleSettings();
  }
  return open;
}

// Anything that is not a select, null included, gives an empty string.
QString SettingsPageFixture::triggerText(QWidget* select) {
  auto* base = dynamic_cast<ui::detail::SelectBase*>(select);
  return base != nullptr ? base->triggerText() : QString();
}

}  // namespace velmor::features::settings::testing
