/*
 * Runs the editor page's tests against a real workspace: the constructor wires a provider
 * container to a database under the fixture's folder and opens one project, show() places the page
 * in the themed window, and until() pumps the executor and the Qt loop together. View settings
 * load through a repository that waits on a gate, so a test can call holdSettings() before the
 * first load and releaseSettings() after looking at the page in between.
 */
#include "editor_test_support.hpp"

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/persistence/settings/view_settings_repositories.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>

namespace velmor::features::editor::testing {

namespace fs = std::filesystem;

namespace {

// The settings database's repository, whose loads first wait for the fixture's gate.
class GatedViewSettings final : public persistence::ProjectViewSettingsRepository {
 public:
  GatedViewSettings(persistence::AppDatabase& database, std::function<async::SharedFuture<>()> gate)
      : real_(database), gate_(std::move(gate)) {}
  async::Task<persistence::ProjectViewSettingsData> load(std::string projectId) override {
    // Asked for on each load, not at construction, so a gate set after the provider built this
    // repository still holds the next load.
    const async::SharedFuture<> open = gate_();
    co_await open;
    co_return co_await real_.load(std::move(projectId));
  }
  // Saves skip the gate and reach the database even while loads are held.
  async::Task<void> save(std::string projectId, persistence::ProjectViewSettingsData value) override {
    return real_.save(std::move(projectId), std::move(value));
  }

 private:
  persistence::DatabaseProjectViewSettingsRepository real_;
  std::function<async::SharedFuture<>()> gate_;
};

}  // namespace

QApplication& application() {
  // QApplication keeps references to argc and argv, so both must outlive it and are static.
  static int argc = 1;
  static char name[] = "velmor_features_editor_tests";
  static char* argv[] = {name, nullptr};
  // Made once per process on the first call and never deleted; the fonts follow because Qt's font
  // database needs the application.
  static QApplication* app = [] {
    auto* made = new QApplication(argc, argv);
    ui::registerKitFonts();
    ui::registerIconFonts();
    return made;
  }();
  return *app;
}

EditorFixture::EditorFixture(bool engine) : base(engine) {
  application();
  fs::create_directories(base.folder / "settings");
  std::vector<providers::Override> overrides = workspace::projectsOverrides();
  overrides.push_back(persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
    auto database = std::make_shared<persistence::AppDatabase>(
        ref.container().executor(), persistence::appDatabaseFileOpener(base.folder / "settings"));
    // The callback shares ownership, so the database stays alive until disposal closes it.
    ref.onDispose([database] { database->closeNow(); });
    return database;
  }));
  overrides.push_back(persistence::projectViewSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
    const auto database = ref.watch(persistence::appDatabaseProvider);
    return std::shared_ptr<persistence::ProjectViewSettingsRepository>(std::make_shared<GatedViewSettings>(
        *database, [this] { return settingsGate ? settingsGate->future() : async::SharedFuture<>::ready(); }));
  }));
  overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&base.messenger->appEnd()));
  container = std::make_unique<providers::ProviderContainer>(base.executor, std::move(overrides));
  // Both locations are saved to completion before the projects notifier is first requested.
  base.run(container->read(persistence::projectLocationSettingsRepositoryProvider)
               ->save((base.folder / "Projects").string()));
  base.run(container->read(persistence::resourceLocationSettingsRepositoryProvider)
               ->save((base.folder / "resources").string()));
  made = base.makeProject("Film");
  auto& projects = container->notifier(workspace::projectsProvider);
  (void)base.run(projects.loadedState());
  // A failed open is recorded but construction goes on, since gtest's ASSERT macros cannot be used
  // in a constructor.
  EXPECT_TRUE(base.run(projects.open(made.path.string(), {.expectedId = made.id})));
  window = std::make_unique<ui::ThemeScope>(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
      base.executor);
  ui::FrameClock::installOn(*window, clock);
  (void)new l10n::LocalizationScope(window.get(), l10n::AppLocale("en"));
}

EditorFixture::~EditorFixture() {
  // The page refers to the container, so the window goes first and pending deleteLater() objects
  // are flushed while the container still exists. The executor then runs whatever work the
  // disposal left behind.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  container.reset();
  base.executor.runUntilIdle();
}

bool EditorFixture::until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Each pass gives the executor up to 20 ms, then lets Qt handle its events, since either side
  // may be waiting for the other.
  while (std::chrono::steady_clock::now() < end) {
    (void)base.executor.runUntil(done, std::chrono::milliseconds(20));
    QApplication::processEvents();
    // processEvents() leaves deferred deletions pending when no event loop is running, so they are
    // sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) return true;
  }
  return done();
}

void EditorFixture::holdSettings() { settingsGate = std::make_unique<async::Completer<>>(); }

void EditorFixture::releaseSettings() {
  // Does nothing without a gate or after an earlier release; a completed gate stays in place and
  // lets later loads through.
  if (settingsGate && !settingsGate->isCompleted()) settingsGate->complete();
}

workspace::ProjectViewSettings& EditorFixture::settings() {
  auto& notifier = container->notifier(workspace::projectViewSettingsProvider(made.id));
  // While the settings are held this waits out the full 30 seconds, records a failure and still
  // returns the notifier.
  EXPECT_TRUE(until([&] { return settingsLoaded(); }));
  return notifier;
}

bool EditorFixture::settingsLoaded() {
  return container->read(workspace::projectViewSettingsProvider(made.id)).value.has_value();
}

EditorWorkspace* EditorFixture::show(int width, int height, EditorInputs inputs) {
  // Empty inputs stand for the fixture's own project; with timelinePending set they pass
  // unchanged, so the page can be shown without a project id.
  if (inputs.projectId.empty() && !inputs.timelinePending) inputs = {made.id, "timeline-1", false, false};
  window->resize(width, height);
  workspace = new EditorWorkspace(*container, inputs, {}, window.get());
  workspace->setGeometry(0, 0, width, height);
  window->show();
  (void)QTest::qWaitForWindowExposed(window.get());
  QApplication::processEvents();
  return workspace;
}

QWidget* EditorFixture::named(const char* name) const {
  for (QWidget* w : window->findChildren<QWidget*>(QString::fromLatin1(name))) {
    // Tests visibility relative to the window, so hidden ancestors count but the window's own
    // state does not.
    if (w->isVisibleTo(window.get())) return w;
  }
  return nullptr;
}

int EditorFixture::widthOf(const char* name) const {
  QWidget* w = named(name);
  // -1 tells a widget that is not shown from one of zero width.
  return w != nullptr ? w->width() : -1;
}

}  // namespace velmor::features::editor::testing
