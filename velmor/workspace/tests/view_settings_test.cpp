/*
 * Checks when the workspace and project view settings write to the database, what they load back
 * and what a failed load or write leaves behind. The notifiers run in a provider container whose
 * database lies in the test's folder and whose repositories count each write before passing it on.
 * `start` puts a new container over the same file, as a restart of the application would, and the
 * new repositories count from 0. So a test reads `writes` to see which saves were skipped, and
 * starts again to see what was really stored.
 */
#include <velmor/workspace/view_settings.hpp>

#include <fstream>

#include <fixture/settings_test_support.hpp>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_base/json.hpp>

namespace velmor::workspace {
namespace {

namespace fs = std::filesystem;
using persistence::AppDatabase;
using persistence::testing::awaitTask;

// The real repositories over the test's file, counting the writes that reach them; `failNext`
// makes the next write fail before it reaches the database.
template <class Interface, class Real>
class CountingRepository : public Interface {
 public:
  // `database_` is declared before `real_`, so it is already set when `real_` is built from it.
  // The parameter has been moved from by then and must not be used. Holding the shared pointer
  // keeps the database object alive as long as the repository.
  explicit CountingRepository(std::shared_ptr<AppDatabase> database)
      : database_(std::move(database)), real_(*database_) {}
  int writes = 0;
  bool failNext = false;

 protected:
  // Takes its arguments by value, because the coroutine may run on after the caller's own
  // variables are gone.
  template <class... A>
  async::Task<void> write(A... args) {
    // exchange clears the flag while reading it, so one write fails and the next goes through. The
    // throw comes before the count, so a failure made here is not in `writes`.
    if (std::exchange(failNext, false)) throw std::runtime_error("disk full");
    ++writes;
    co_await real_.save(std::move(args)...);
  }
  std::shared_ptr<AppDatabase> database_;
  Real real_;
};

// Only saves pass through `write`; loads go straight to the real repository and are not counted.
class CountingWorkspaceRepository final
    : public CountingRepository<persistence::WorkspaceViewSettingsRepository,
                                persistence::DatabaseWorkspaceViewSettingsRepository> {
 public:
  using CountingRepository::CountingRepository;
  async::Task<WorkspaceViewSettingsData> load() override { return real_.load(); }
  async::Task<void> save(WorkspaceViewSettingsData value) override { return write(std::move(value)); }
};

class CountingProjectRepository final : public CountingRepository<persistence::ProjectViewSettingsRepository,
                                                                  persistence::DatabaseProjectViewSettingsRepository> {
 public:
  using CountingRepository::CountingRepository;
  async::Task<ProjectViewSettingsData> load(std::string id) override { return real_.load(std::move(id)); }
  async::Task<void> save(std::string id, ProjectViewSettingsData value) override {
    return write(std::move(id), std::move(value));
  }
};

// The folder is declared first and so removed last, after the container and the executor that may
// still use its files.
struct ViewSettingsFixture {
  persistence::testing::SettingsTemporaryFolder folder;
  async::ManualExecutor executor;
  std::shared_ptr<diagnostics::AppDiagnostics> diagnostics;
  std::shared_ptr<CountingWorkspaceRepository> workspaceRepository;
  std::shared_ptr<CountingProjectRepository> projectRepository;
  std::unique_ptr<providers::ProviderContainer> container;
  std::vector<providers::Subscription> watches;

  // Diagnostics are set up before the first container, so that a failure while loading settings
  // can already be recorded.
  ViewSettingsFixture() {
    diagnostics::AppDiagnosticsOptions options;
    options.applicationSupportFolder = [this] { return folder.path() / "support"; };
    diagnostics = diagnostics::AppDiagnostics::initialize(executor, options);
    start();
  }
  ~ViewSettingsFixture() {
    // The subscriptions belong to the container and go first. Dropping the container closes the
    // database, and the final run finishes what is still queued. The diagnostics instance is
    // shared beyond this fixture, so it is reset for the next test.
    watches.clear();
    container.reset();
    diagnostics::AppDiagnostics::resetInstance();
    executor.runUntilIdle();
  }

  // A new run over the same file.
  void start() {
    // The old container has to be gone, and its database closed, before a new one opens the same
    // file. `workspaceRepository` and `projectRepository` are set only when their override runs;
    // until then they still point to the previous run's, so call workspace() or project() before
    // reading `writes`.
    watches.clear();
    container.reset();
    container = std::make_unique<providers::ProviderContainer>(
        executor, std::vector<providers::Override>{
                      persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
                        auto database = std::make_shared<AppDatabase>(
                            ref.container().executor(), persistence::appDatabaseFileOpener(folder.path() / "Velmor"));
                        // The repositories hold the database too, and the fixture's pointers can
                        // keep them alive past the container. Closing it here does not wait for
                        // the last owner to go.
                        ref.onDispose([database] { database->closeNow(); });
                        return database;
                      }),
                      persistence::workspaceViewSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
                        workspaceRepository =
                            std::make_shared<CountingWorkspaceRepository>(ref.watch(persistence::appDatabaseProvider));
                        return std::shared_ptr<persistence::WorkspaceViewSettingsRepository>(workspaceRepository);
                      }),
                      persistence::projectViewSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
                        projectRepository =
                            std::make_shared<CountingProjectRepository>(ref.watch(persistence::appDatabaseProvider));
                        return std::shared_ptr<persistence::ProjectViewSettingsRepository>(projectRepository);
                      })});
  }

  WorkspaceViewSettings& workspace() {
    // The subscription stays in `watches` until the next start or the end of the fixture, so the
    // provider has a listener for the whole run.
    watches.push_back(container->listen(workspaceViewSettingsProvider, [](const auto*, const auto&) {}));
    auto& notifier = container->notifier(workspaceViewSettingsProvider);
    awaitTask(executor, awaitLoaded(notifier.loaded()));
    return notifier;
  }
  ProjectViewSettings& project(const std::string& id) {
    auto& notifier = container->notifier(projectViewSettingsProvider(id));
    // The value must be loaded before a test touches it: setters and save throw a logic_error
    // until then.
    awaitTask(executor, awaitLoaded(notifier.loaded()));
    return notifier;
  }
  template <class T>
  static async::Task<void> awaitLoaded(async::SharedFuture<T> loaded) {
    // Turns a shared future of any type into a task that awaitTask can drive. The value is
    // dropped, but a failure is rethrown, which lets finish report a failed save.
    co_await loaded;
  }
  void finish(async::SharedFuture<> write) { awaitTask(executor, awaitLoaded(std::move(write))); }

  void sql(std::string statement) {
    auto database = container->read(persistence::appDatabaseProvider);
    persistence::testing::awaitCall(executor,
                                    database->run([statement](const sqlite::Database& db) { db.execute(statement); }));
  }
  std::vector<std::string> settingsFailures() {
    // Records reach the file asynchronously, so they are flushed before it is read.
    auto flushed = diagnostics->store().flush();
    executor.runUntil([&] { return flushed.isCompleted(); });
    std::vector<std::string> operations;
    std::ifstream in(diagnostics->store().folder() / "events-0.jsonl");
    // The file holds one JSON object per line. Records of other components are skipped, so
    // unrelated events do not disturb the comparison.
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      if (record.value("component", "") == "settings") operations.push_back(record.value("operation", ""));
    }
    return operations;
  }
};

TEST(WorkspaceViewSettingsTest, AFreshStartWritesOnItsFirstSaveAndAnEqualValueOnce) {
  ViewSettingsFixture f;
  WorkspaceViewSettings& settings = f.workspace();
  EXPECT_EQ(settings.current(), WorkspaceViewSettingsData{});
  f.finish(settings.save());
  EXPECT_EQ(f.workspaceRepository->writes, 1) << "nothing stored yet: the untouched default is written";
  f.finish(settings.save());
  EXPECT_EQ(f.workspaceRepository->writes, 1) << "the same value again";

  // The new id makes the second write; the save after it has no argument, keeps "p1" and writes
  // nothing, so the count is 2.
  f.finish(settings.save(std::optional<std::string>("p1")));
  f.finish(settings.save());
  EXPECT_EQ(settings.current().activeProjectId, std::optional<std::string>("p1")) << "kept without an id";
  EXPECT_EQ(f.workspaceRepository->writes, 2);
  // An explicit nullopt is not the same as no argument: it clears the id, which is a change and so
  // the third write.
  f.finish(settings.save(std::nullopt));
  EXPECT_EQ(settings.current().activeProjectId, std::nullopt) << "a given absent id clears it";
  EXPECT_EQ(f.workspaceRepository->writes, 3);

  settings.setSidebarWidth(300);
  settings.setSidebarCollapsed(true);
  EXPECT_EQ(f.workspaceRepository->writes, 3) << "setters write nothing";
  f.finish(settings.save());

  f.start();
  WorkspaceViewSettings& again = f.workspace();
  EXPECT_TRUE(again.current().hasSavedState);
  EXPECT_EQ(again.current().sidebarWidth, std::optional<double>(300));
  EXPECT_TRUE(again.current().sidebarCollapsed);
  f.finish(again.save());
  EXPECT_EQ(f.workspaceRepository->writes, 0) << "a stored value saved untouched writes nothing";
}

TEST(WorkspaceViewSettingsTest, AStoredModeOfAnotherNameLoadsTheDefaultAndIsRecorded) {
  ViewSettingsFixture f;
  // Inserted before workspace() is called, so the row is there when the settings load. The other
  // columns are valid, but one unknown mode makes the whole row give way to the default: neither
  // "p1" nor the width 250 is kept.
  f.sql(R"(INSERT INTO workspace_view_configurations (id, mode, active_project_id, sidebar_collapsed, sidebar_width)
           VALUES (0, 'edit', 'p1', 1, 250))");
  WorkspaceViewSettings& settings = f.workspace();
  EXPECT_EQ(settings.current(), WorkspaceViewSettingsData{});
  EXPECT_EQ(f.settingsFailures(), std::vector<std::string>{"loadWorkspaceView"});
}

TEST(WorkspaceViewSettingsTest, AFailedWriteIsWrittenAgainByTheNextSave) {
  ViewSettingsFixture f;
  WorkspaceViewSettings& settings = f.workspace();
  settings.setMode(WorkspaceMode::cut);
  f.workspaceRepository->failNext = true;
  auto failed = settings.save();
  EXPECT_THROW(f.finish(failed), std::runtime_error);
  EXPECT_EQ(settings.current().mode, WorkspaceMode::cut) << "the value stays in memory";
  // The value has not changed since the failed save, yet it must be written: a value counts as
  // stored only once its write succeeded. `writes` is 1 because the failed attempt was not
  // counted.
  f.finish(settings.save());
  EXPECT_EQ(f.workspaceRepository->writes, 1);
  f.start();
  EXPECT_EQ(f.workspace().current().mode, WorkspaceMode::cut);
}

TEST(ProjectViewSettingsTest, AnUntouchedDefaultWritesNothingAndManyChangesOneRow) {
  ViewSettingsFixture f;
  ProjectViewSettings& settings = f.project("p1");
  // Differs from the workspace settings, where the first save writes even the untouched default.
  f.finish(settings.save());
  EXPECT_EQ(f.projectRepository->writes, 0);

  // The setters only change memory, so ten changes followed by two saves give one write, holding
  // the last height, 200 + 10 = 210.
  for (int i = 1; i <= 10; ++i) settings.setTimelineHeight(200 + i);
  f.finish(settings.save());
  f.finish(settings.save());
  EXPECT_EQ(f.projectRepository->writes, 1);
  f.start();
  EXPECT_EQ(f.project("p1").current().timelineHeight, std::optional<double>(210));
  EXPECT_EQ(f.project("p2").current(), ProjectViewSettingsData{}) << "each project has its own row";
}

TEST(ProjectViewSettingsTest, SettersAndSaveNeedALoadedValue) {
  ViewSettingsFixture f;
  // Takes the notifier directly, because project() would wait for the load and the two throws
  // could not be seen.
  ProjectViewSettings& settings = f.container->notifier(projectViewSettingsProvider("p1"));
  EXPECT_THROW(settings.setPropertiesOpen(true), std::logic_error);
  EXPECT_THROW((void)settings.save(), std::logic_error);
  // After the wait inside project(), the same settings accept a save. This also lets the load end
  // before the fixture is torn down.
  f.finish(f.project("p1").save());
}

TEST(ViewSettingsWritesTest, SettleWaitsForEveryPendingSave) {
  ViewSettingsFixture f;
  WorkspaceViewSettings& workspace = f.workspace();
  ProjectViewSettings& project = f.project("p1");
  workspace.setSidebarWidth(260);
  project.setMediaWidth(300);
  // Both saves are started but not driven, so they are still pending when `writes` is asked.
  // settle may end only after the two of them, one from each kind of settings.
  auto first = workspace.save();
  auto second = project.save();
  auto writes = f.container->read(viewSettingsWritesProvider);
  EXPECT_TRUE(writes->pending());
  awaitTask(f.executor, writes->settle());
  EXPECT_TRUE(first.isCompleted());
  EXPECT_TRUE(second.isCompleted());
  EXPECT_FALSE(writes->pending());
}

}  // namespace
}  // namespace velmor::workspace
