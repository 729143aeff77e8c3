/*
 * Sets up a complete projects environment for a test and drives its asynchronous work from the
 * test's own thread. Tasks make progress while spinUntil or settle runs the Qt loop, so helpers
 * that wait for a result go through one of them. The world's constructor makes the folders, then
 * the provider container over them, then stores the settings, and last builds the themed root with
 * its clock; the destructor takes this down in an order of its own. Test data comes either through
 * the container's projects notifier or from separate stores writing to the same folders.
 */
#include "projects_world.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <kestrune/kestrune.hpp>
#include <kestrune/kestrune_plugin.hpp>

#include <velmor/features/projects/conversation_sidebar.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_agent/storage/journal.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_shell/file_dialog.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::features::projects::testing {

// The first call makes the application and later calls do nothing. QApplication keeps references
// to argc and argv, so these are static and live as long as it does.
void projectsApplication() {
  static int argc = 1;
  static char name[] = "projects_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

// The condition is tested before the time, so one that already holds returns true without running
// any events.
bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Each turn also waits 5 ms with the loop running, so short timers can fire: the default 10 turns
// take at least 50 ms.
void settle(int turns) {
  for (int i = 0; i < turns; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
}

// Returns the first match, and allWidgets() promises no order, so a key should be on one visible
// widget at a time.
QWidget* shown(const QString& key) {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->objectName() == key && widget->isVisible()) return widget;
  }
  return nullptr;
}

// A missing widget and one that is not a QLabel both give the empty text.
QString labelText(const QString& key) {
  auto* label = dynamic_cast<QLabel*>(shown(key));
  return label != nullptr ? label->text() : QString();
}

bool click(const QString& key) {
  if (!spinUntil([&] { return shown(key) != nullptr; })) return false;
  QWidget* target = shown(key);
  QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
  settle(3);
  return true;
}

FolderPicks::FolderPicks() {
  kestrune::registerKestrune(&host_);
  kestrune::setKestruneMessenger(&host_.appEnd());
  kestrune::KestrunePlatform::setInstance(nullptr);
}

// Resets the process-wide settings before host_ is destroyed, since the messenger set in the
// constructor is part of it.
FolderPicks::~FolderPicks() {
  shell::testing::setFileDialogScript({});
  kestrune::KestrunePlatform::setInstance(nullptr);
  kestrune::setKestruneMessenger(nullptr);
}

// The script outlives this call, so it holds a copy of the path and shares the counter. Cancelled
// dialogs are counted too.
void FolderPicks::choose(const fs::path& folder) {
  shell::testing::setFileDialogScript([folder, shown = shown_](QFileDialog& dialog) {
    ++*shown;
    if (folder.empty()) return dialog.reject();
    dialog.setDirectory(QString::fromStdString(folder.string()));
    // QFileDialog::accept is protected, so it is called by name as a slot.
    QMetaObject::invokeMethod(&dialog, "accept");
  });
}

ProjectsWorld::ProjectsWorld(Options options)
    : messenger(
          ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); })) {
  projectsApplication();
  const fs::path base = folder.path();
  fs::create_directories(base / "Velmor");
  fs::create_directories(projectsFolder());
  fs::create_directories(conversationsFolder());
  std::vector<providers::Override> overrides = workspace::projectsOverrides();
  for (auto& sidebar : conversationSidebarOverrides()) overrides.push_back(std::move(sidebar));
  // The container makes the database when it is first needed. The dispose handler shares
  // ownership, so the database still exists when it is closed.
  overrides.push_back(persistence::appDatabaseProvider.overrideWith([base](providers::Ref& ref) {
    auto database = std::make_shared<persistence::AppDatabase>(ref.container().executor(),
                                                               persistence::appDatabaseFileOpener(base / "Velmor"));
    ref.onDispose([database] { database->closeNow(); });
    return database;
  }));
  overrides.push_back(persistence::credentialStoreProvider.overrideWithValue(credentials));
  // Only a pointer is handed over, so the messenger has to outlive the container.
  overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&messenger->appEnd()));
  for (auto& extra : options.overrides) overrides.push_back(std::move(extra));
  container = std::make_unique<providers::ProviderContainer>(executor, std::move(overrides));
  (void)await(container->read(persistence::projectLocationSettingsRepositoryProvider)->save(projectsFolder().string()));
  (void)await(
      container->read(persistence::resourceLocationSettingsRepositoryProvider)->save((base / "Resources").string()));
  // The conversations' folder has no setter of its own: its row is written directly.
  std::string location = options.conversationLocation.value_or(conversationsFolder().string());
  // Doubles each quote for the SQL text below. In "/tmp/it's" the quote is at 7, a second goes in
  // before it, and the search resumes at 9; resuming at 8 would find the same quote again and
  // never end.
  for (std::size_t at = location.find('\''); at != std::string::npos; at = location.find('\'', at + 2)) {
    location.insert(at, 1, '\'');
  }
  const std::shared_ptr<persistence::AppDatabase> database = container->read(persistence::appDatabaseProvider);
  // await takes a Task, so a small coroutine wraps what run() returns.
  await([](auto call) -> async::Task<void> {
    co_await std::move(call);
  }(database->run([location](const sqlite::Database& db) {
          db.execute("INSERT OR REPLACE INTO conversation_location_configurations (id, directory) VALUES (0, '" +
                     location + "')");
        })));
  ui::ThemeData theme =
      ui::AppTheme::forPalette(ui::AppPalette::graphite, options.dark ? ui::Brightness::dark : ui::Brightness::light);
  root = std::make_unique<ui::ThemeScope>(ui::AppTheme::desktopWorkspaceTheme(std::move(theme)), executor);
  clock = std::make_unique<ui::FrameClock>(ui::widgetFrameSource(*root));
  ui::FrameClock::installOn(*root, *clock);
  // As the application does: views made before they are placed find a clock.
  ui::FrameClock::setDefault(clock.get());
}

// The order matters. The views go before the clock that serves them, and the subscriptions before
// the container. The workspace is closed while the container can still run it, settle gives jobs
// posted by the disposal a chance to run, and the messenger ends last because the container points
// to it. The executor and the temporary folder are members and go after this body.
ProjectsWorld::~ProjectsWorld() {
  seed.reset();
  root.reset();
  ui::FrameClock::setDefault(nullptr);
  clock.reset();
  watching.clear();
  if (container) {
    try {
      (void)await(container->notifier(workspace::projectsProvider).closeWorkspace());
    } catch (...) {
      // A test that left the workspace failing still removes its folders.
    }
  }
  container.reset();
  settle(2);
  messenger->shutdown();
}

// Waits for the first load on every call, so state() can dereference the current state.
workspace::Projects& ProjectsWorld::projects() {
  workspace::Projects& notifier = container->notifier(workspace::projectsProvider);
  (void)await(notifier.loadedState());
  return notifier;
}

const workspace::ProjectState& ProjectsWorld::state() { return *projects().current(); }

// Returns a copy: after a later rename it still has the old name, while its id and path can be
// used to reopen the project.
workspace::RecentProject ProjectsWorld::makeProject(const std::string& name) {
  if (!await(projects().createProject(name, "Timeline 1"))) throw std::runtime_error("no project " + name);
  return *state().activeProject;
}

std::string ProjectsWorld::storeProject(const fs::path& where, const std::string& name) {
  using namespace timeline;
  std::vector<TimelineDto> sequences;
  sequences.emplace_back(SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary-1"),
                         std::vector<StorylineDto>{StorylineDto(StorylineId("primary-1"), {}, TimeDomain::serial)},
                         std::vector<ElementDto>{});
  project::TimelineDocument first("timeline-1", "Timeline 1", std::move(sequences), SequenceId("sequence-1"));
  std::unique_ptr<project::ProjectFile> file =
      await(project::ProjectFile::create(executor, where, std::move(first), name));
  const std::string id = file->info().id;
  // Waits for the close, so the project is not still open here when a test opens it through the
  // workspace.
  await([](async::SharedFuture<> closing) -> async::Task<void> { co_await closing; }(file->close()));
  return id;
}

ia::ConversationRepository& ProjectsWorld::seedRepository() {
  if (!seed) seed = std::make_unique<ia::ConversationRepository>(executor, conversationsFolder());
  return *seed;
}

// The repository's clock stands still at one moment, so begin, update and trash all see the same
// time. The returned metadata is from before the trashing.
ia::ConversationMetadata ProjectsWorld::storeConversation(const std::string& projectId, const std::string& title,
                                                          int minutesAgo, bool trashed) {
  const auto at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                  std::chrono::minutes(minutesAgo);
  ia::ConversationRepository repository(executor, conversationsFolder(), [at] { return at; });
  ia::ConversationMetadata metadata = await(repository.begin(projectId, title, "prov", "m1", "timeline-1"));
  metadata.pending = false;
  metadata = await(repository.update(metadata));
  if (trashed) await(repository.trash(projectId, metadata.id));
  return metadata;
}

// The folder is named by the project id in unpadded base64url, not by the id itself. A file that
// cannot be opened reads as empty.
std::string ProjectsWorld::stateFile(const std::string& projectId) const {
  std::ifstream in(conversationsFolder() / velmor::agent::base64UrlWithoutPadding(projectId) / "state.json");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The root owns the host as its child. Both get their size by hand, so a test that resizes later
// sets both.
void ProjectsWorld::show(QWidget* view, QSize size) {
  host = new shared::ErrorNotificationHost(view, executor, {}, root.get());
  root->resize(size);
  host->setGeometry(0, 0, size.width(), size.height());
  root->show();
  host->show();
  (void)QTest::qWaitForWindowExposed(root.get());
  settle();
}

QString ProjectsWorld::notice() const {
  const shared::ErrorNotification* current = host != nullptr ? host->current() : nullptr;
  return current != nullptr ? current->text : QString();
}

}  // namespace velmor::features::projects::testing
