/*
 * Starts and ends the application on a virtual clock, so delays, fades and debounced saves can be
 * checked to the millisecond without waiting for them. The fixture feeds the messenger's jobs into
 * the same executor, leaves device information calls unanswered and swaps in repositories that a
 * test can hold back. A test sets the fixture's inputs first, then calls start() or
 * startAndShow(), and only after that may it use the root or the scope. The exit tests change
 * state, request the exit, turn the executor until the answer comes and then look at what was
 * stored or released.
 */
#include <chrono>
#include <thread>

#include <QtCore/QCoreApplication>
#include <gtest/gtest.h>

#include "support/app_test_support.hpp"
#include <velmor/app/app_router.hpp>
#include <velmor/app/app_runtime.hpp>
#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/persistence/app_database.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/persistence/settings/view_settings_repositories.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor/shared/provider_scope.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_ui/view_context.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using settings::AppAppearance;

// An appearance setting whose load ends when the test says so.
class GatedAppearanceRepository final : public persistence::AppearanceSettingsRepository {
 public:
  // Suspends until the test completes the gate. A test that never does so keeps the setting
  // loading throughout, which is the state in which the system's preference decides.
  async::Task<AppAppearance> load() override {
    auto loaded = gate.future();
    co_return co_await loaded;
  }
  async::Task<void> save(AppAppearance) override { co_return; }
  async::Completer<AppAppearance> gate;
};

// A workspace view whose writes wait for the test.
class GatedWorkspaceRepository final : public persistence::WorkspaceViewSettingsRepository {
 public:
  async::Task<workspace::WorkspaceViewSettingsData> load() override {
    co_return workspace::WorkspaceViewSettingsData{};
  }
  // The count goes up only after the gate opens, so writes stays 0 for a save that has been asked
  // for but is still held.
  async::Task<void> save(workspace::WorkspaceViewSettingsData) override {
    auto released = gate.future();
    co_await released;
    ++writes;
  }
  async::Completer<> gate;
  int writes = 0;
};

// The entry over a virtual clock: the window plug-in's device information never answers.
struct StartFixture {
  // A QWidget can't be constructed before the QApplication, and members are built in declaration
  // order, so this has to stay ahead of view. The constructor's body would be too late.
  testing::ApplicationFirst applicationFirst;
  testing::AppTestFolder folder;
  async::ManualExecutor executor;
  // Messages are posted as jobs on the executor, so they arrive only when a test turns it, in step
  // with the virtual time.
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  ui_engine::MethodChannel deviceInfo{messenger->platformEnd(), "velmor_native/device_info"};
  // Keeps the result objects of the calls alive, so that the calls stay open; dropping them in the
  // handler would end them early.
  std::vector<std::unique_ptr<ui_engine::MethodResult>> unanswered;
  QWidget view;
  testing::TestAppHost host{messenger->appEnd(), &view};
  std::shared_ptr<FixedSystemAppearance> system = std::make_shared<FixedSystemAppearance>(false);
  std::shared_ptr<GatedAppearanceRepository> appearance = std::make_shared<GatedAppearanceRepository>();
  std::vector<l10n::AppLocale> preferred{l10n::AppLocale("en")};
  // Has to be filled before start(), which copies it into the options; later additions have no
  // effect on the runtime.
  std::vector<providers::Override> extra;
  std::unique_ptr<AppRuntime> runtime;
  std::optional<async::Task<void>> started;

  StartFixture() {
    testing::ensureApplication();
    deviceInfo.SetMethodCallHandler([this](const ui_engine::MethodCall&, std::unique_ptr<ui_engine::MethodResult> r) {
      unanswered.push_back(std::move(r));
    });
    view.resize(1100, 700);
    view.show();
  }
  // The runtime goes first, while the messenger it talks over still works. The held results are
  // released before the shutdown for the same reason, and the last turn of the executor runs the
  // jobs that all this posted.
  ~StartFixture() {
    runtime.reset();
    unanswered.clear();
    messenger->shutdown();
    executor.runUntilIdle();
  }

  // Runs what is ready at the current virtual time and stops there. The start task is still
  // pending afterwards, because the two second limit needs advance().
  void start() {
    AppEntryOptions options;
    options.environment.systemAppearance = system;
    options.environment.preferredLocales = [this] { return preferred; };
    options.overrides = {folder.settingsDatabase(),
                         persistence::appearanceSettingsRepositoryProvider.overrideWith(
                             [this](providers::Ref&) -> std::shared_ptr<persistence::AppearanceSettingsRepository> {
                               return appearance;
                             })};
    for (auto& o : extra) options.overrides.push_back(o);
    runtime = std::make_unique<AppRuntime>(host, executor, std::move(options));
    started.emplace(runtime->start());
    executor.runUntilIdle();
  }
  // Past the two seconds the application information may take.
  void startAndShow() {
    start();
    executor.advance(2s);
    ASSERT_NE(runtime->root(), nullptr);
  }
  std::vector<std::string> records() {
    // The condition is never true, so each call turns the executor for the full 20 ms, giving the
    // diagnostics time to be written.
    return folder.diagnosticRecords([this] { executor.runUntil([] { return false; }, 20ms); });
  }
  const ui::ThemeData& shown() const { return runtime->root()->themeScope().theme(); }
  // A project "Film" with its first timeline, open and active.
  void createProject() {
    auto& container = runtime->scope()->container();
    // Both locations are saved before the project is created, so that projects and resources land
    // in the test's own folder, which goes away with the fixture.
    const std::string location = (folder.path() / "Projects").string();
    auto storing = container.read(persistence::projectLocationSettingsRepositoryProvider)->save(location);
    executor.runUntil([&] { return storing.done(); });
    auto resources = container.read(persistence::resourceLocationSettingsRepositoryProvider)
                         ->save((folder.path() / "Resources").string());
    executor.runUntil([&] { return resources.done(); });
    auto creating = container.notifier(workspace::projectsProvider).createProject("Film", "Timeline 1");
    executor.runUntil([&] { return creating.done(); }, 30s);
    // A fatal check leaves only this helper, not the test that called it. Callers therefore wrap
    // it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(creating.result());
  }
  // Started and shown, with the project "Film" open and its timeline's entry watched (so it lives)
  // until `watching` goes, and that session's active sequence.
  struct WatchedTimeline {
    workspace::TimelineKey key;
    std::optional<providers::Subscription> watching;
    std::shared_ptr<workspace::EditorTimelineSession> session;
    std::optional<timeline::SequenceId> sequence;
  };
  void openWatchedTimeline(WatchedTimeline& watched) {
    ASSERT_NO_FATAL_FAILURE(startAndShow());
    ASSERT_NO_FATAL_FAILURE(createProject());
    auto& container = runtime->scope()->container();
    auto& projects = container.notifier(workspace::projectsProvider);
    watched.key = {projects.current()->activeProject->id, projects.current()->timeline->id()};
    const auto& provider = workspace::editorTimelineProvider(watched.key);
    // The callback does nothing; it is the subscription itself that matters. It is taken before
    // the wait, so that the entry stays alive while it loads.
    watched.watching.emplace(container.listen(provider, [](const auto*, const auto&) {}));
    executor.runUntil([&] { return !container.read(provider).isLoading; }, 30s);
    ASSERT_TRUE(container.read(provider).value);
    watched.session = *container.read(provider).value;
    watched.sequence = watched.session->activeSequenceId();
    ASSERT_TRUE(watched.sequence);
  }
  // The stored view state of a timeline, read as the next start reads it: over its own connection.
  persistence::TimelineViewState storedViewState(const workspace::TimelineKey& key) {
    // Going through a second connection instead of the runtime's shows what has reached the file
    // and not what the application holds in memory. The connection is closed before returning,
    // with the result already taken out.
    persistence::AppDatabase reopened(executor, persistence::appDatabaseFileOpener(folder.path() / "settings"));
    auto loading = persistence::DatabaseTimelineViewSettingsRepository(reopened).load(key.projectId, key.timelineId);
    executor.runUntil([&] { return loading.done(); });
    persistence::TimelineViewState state = loading.result();
    auto closing = reopened.close();
    executor.runUntil([&] { return closing.done(); });
    return state;
  }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(AppStartTest, ASilentWindowPlugInDelaysTheFirstViewByTwoSecondsWithAWarning) {
  StartFixture f;
  f.start();
  EXPECT_EQ(f.runtime->root(), nullptr);
  // 1999 ms and then 1 ms meet the limit exactly: a view that came early fails the first check,
  // one that came late fails the second.
  f.executor.advance(1999ms);
  EXPECT_EQ(f.runtime->root(), nullptr) << "no view before the application information ends";
  EXPECT_FALSE(f.started->done());
  f.executor.advance(1ms);
  ASSERT_NE(f.runtime->root(), nullptr);
  EXPECT_TRUE(f.started->done());
  EXPECT_EQ(f.runtime->scope()->parentWidget(), &f.view);
  const auto records = f.records();
  EXPECT_TRUE(contains(records, "app/start/info"));
  EXPECT_TRUE(contains(records, "diagnostics/applicationInfo/warning"));
  EXPECT_EQ(f.runtime->root()->routerView().router().location().path, "/");
}

TEST(AppStartTest, ALoadingAppearanceFollowsTheSystemAndPenDarkFadesInOver200Ms) {
  StartFixture f;
  f.system->setPrefersDark(true);
  f.startAndShow();
  VelmorApp& root = *f.runtime->root();
  EXPECT_TRUE(root.dark()) << "the setting still loads: the system's preference";
  // The page shows its frame once the saved workspace is back: the loads end on the virtual
  // clock, the page places its content on the next turn of the event loop.
  DesktopWindowFrame* frame = nullptr;
  // This deadline is on the real clock, since the Qt event loop doesn't follow the virtual one.
  // Each round turns both, because a load that ends on the executor may need a Qt event before its
  // result is visible, and the other way round.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (frame == nullptr && std::chrono::steady_clock::now() < deadline) {
    f.executor.runUntilIdle();
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(1ms);
    frame = root.findChild<DesktopWindowFrame*>(QStringLiteral("desktop-window-frame"));
  }
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->theme().scheme.isDark()) << "the page's frame, built before it was placed, follows the root";
  f.system->setPrefersDark(false);
  // 300 ms is longer than the 200 ms fade, so the light theme has fully arrived and can serve as
  // the starting colour of the next fade.
  f.executor.advance(300ms);
  EXPECT_FALSE(root.dark());
  const ui::Argb light = f.shown().scheme.surface;

  f.appearance->gate.complete(AppAppearance::penDark);
  f.executor.runUntilIdle();
  ASSERT_TRUE(root.dark());
  // targetTheme() is where the fade ends, while shown() reads the theme of the moment; the two
  // differ until the fade is over.
  const ui::Argb dark = root.targetTheme().scheme.surface;
  // With equal colours the checks on the fade would pass without any fade taking place.
  ASSERT_NE(light, dark);
  EXPECT_EQ(f.shown().scheme.surface, light) << "the fade starts from the theme shown";
  f.executor.advance(100ms);
  const ui::Argb midway = f.shown().scheme.surface;
  // Compares the three low bytes of the colour one by one. The tolerance is a tenth of the
  // distance plus 1: from 250 to 30 the middle is 140, and values within 23 of it pass.
  for (int shift : {0, 8, 16}) {
    const double from = (light >> shift) & 0xFF;
    const double to = (dark >> shift) & 0xFF;
    const double now = (midway >> shift) & 0xFF;
    EXPECT_NEAR(now, (from + to) / 2, std::abs(to - from) * 0.1 + 1) << "channel " << shift;
  }
  f.executor.advance(100ms);
  EXPECT_EQ(f.shown().scheme.surface, dark);
  EXPECT_FALSE(root.themeScope().animating());
}

TEST(AppStartTest, TheSystemLanguagePreferringTaiwaneseChineseGivesTraditionalTexts) {
  StartFixture f;
  // The locale names a region but no script, and the expected locale names a script but no region:
  // the choice has to go by what Taiwan writes, and must not fall through to the English entry.
  f.preferred = {l10n::AppLocale("zh", "", "TW"), l10n::AppLocale("en")};
  f.startAndShow();
  VelmorApp& root = *f.runtime->root();
  EXPECT_EQ(root.locale(), l10n::AppLocale("zh", "Hant"));
  const auto& texts = l10n::LocalizedContext::l10n(&root.routerView());
  EXPECT_EQ(texts.backToProjects(), l10n::lookupAppLocalizations(l10n::AppLocale("zh", "Hant")).backToProjects());
  EXPECT_NE(texts.backToProjects(), QStringLiteral("Back to editing"));
  // Together with the line above this rules out both a fall back to English and the Simplified
  // texts.
  EXPECT_NE(texts.navigationHome(), l10n::lookupAppLocalizations(l10n::AppLocale("zh", "Hans")).navigationHome());
}

TEST(AppExitTest, RequestExitWithASavePendingAnswersAfterIt) {
  StartFixture f;
  auto views = std::make_shared<GatedWorkspaceRepository>();
  f.extra.push_back(persistence::workspaceViewSettingsRepositoryProvider.overrideWith(
      [views](providers::Ref&) -> std::shared_ptr<persistence::WorkspaceViewSettingsRepository> { return views; }));
  f.startAndShow();
  auto& container = f.runtime->scope()->container();
  auto& settings = container.notifier(workspace::workspaceViewSettingsProvider);
  // The stored view has to be loaded before it is changed, so that the width set next isn't
  // replaced by the loaded one.
  f.executor.runUntil([&] { return settings.loaded().isCompleted(); });
  settings.setSidebarWidth(280);
  auto save = settings.save();

  auto answered = f.host.requestExit();
  // A second of virtual time passes with the gate shut, which shows that the exit doesn't give up
  // on the save within that time.
  f.executor.advance(1s);
  EXPECT_FALSE(*answered) << "the save is still under way";
  views->gate.complete();
  f.executor.runUntil([&] { return *answered; });
  EXPECT_TRUE(*answered);
  EXPECT_TRUE(save.isCompleted());
  // The explicit save and the exit's own flush end in a single write, not two.
  EXPECT_EQ(views->writes, 1);
}

TEST(AppExitTest, RequestExitClosesTheProjectWorkspaceFirst) {
  StartFixture f;
  f.startAndShow();
  ASSERT_NO_FATAL_FAILURE(f.createProject());
  auto& projects = f.runtime->scope()->container().notifier(workspace::projectsProvider);
  // The path is copied out now, since the exit closes the project and its state can't be asked
  // afterwards.
  const std::filesystem::path folder = projects.current()->activeProject->path;

  auto answered = f.host.requestExit();
  f.executor.runUntil([&] { return *answered; }, 30s);
  ASSERT_TRUE(*answered);
  // The project's lock is free again: the workspace closed it.
  auto reopening = project::ProjectFile::open(f.executor, folder);
  f.executor.runUntil([&] { return reopening.done(); }, 30s);
  auto file = reopening.result();
  EXPECT_EQ(file->info().name, "Film");
  // Releases the lock that this test took itself, before the fixture removes the folder.
  auto closed = file->close();
  f.executor.runUntil([&] { return closed.isCompleted(); }, 30s);
}

// The playhead moves, and the window closes before the save's debounce ends (the clock stands
// still): the exit answers only once the move is in the settings file. A timeline whose entry went
// (a project's close) just before the exit has its last save written too.
TEST(AppExitTest, EveryPlayheadMoveIsInTheSettingsFileWhenTheExitAnswers) {
  StartFixture f;
  StartFixture::WatchedTimeline watched;
  ASSERT_NO_FATAL_FAILURE(f.openWatchedTimeline(watched));
  const timeline::SequenceId sequence = *watched.sequence;
  // The product is 4,233,600,000, above the signed 32-bit maximum of 2,147,483,647, so it needs
  // 64-bit arithmetic and would also show a tick cut short in storage.
  constexpr std::int64_t kPlayhead = 3 * 1'411'200'000LL;
  watched.session->view(sequence).seekTo(kPlayhead);
  f.executor.advance(100ms);

  auto answered = f.host.requestExit();
  f.executor.runUntil([&] { return *answered; }, 30s);
  ASSERT_TRUE(*answered);
  const persistence::TimelineViewState stored = f.storedViewState(watched.key);
  EXPECT_EQ(stored.activeSequenceId, sequence);
  // Checked as a fatal assertion because at() below throws when the sequence has no entry.
  ASSERT_TRUE(stored.sequences.contains(sequence)) << "the debounced save was dropped";
  EXPECT_EQ(stored.sequences.at(sequence).playheadTick, kPlayhead);
  EXPECT_FALSE(f.runtime->scope()->container().read(workspace::viewSettingsWritesProvider)->pending());
}

TEST(AppExitTest, ATimelineLeftJustBeforeTheExitHasItsLastMoveStored) {
  StartFixture f;
  StartFixture::WatchedTimeline watched;
  ASSERT_NO_FATAL_FAILURE(f.openWatchedTimeline(watched));
  const timeline::SequenceId sequence = *watched.sequence;
  constexpr std::int64_t kPlayhead = 5 * 1'411'200'000LL;
  watched.session->view(sequence).seekTo(kPlayhead);
  // The entry's disposal (posted as the last view leaves) closes the binding without waiting.
  watched.watching.reset();
  // The disposal has to run before the exit is requested; otherwise this would be the case of the
  // test above, with the entry still alive. The session pointer in watched doesn't keep the entry,
  // only the subscription did.
  f.executor.runUntilIdle();
  auto answered = f.host.requestExit();
  f.executor.runUntil([&] { return *answered; }, 30s);
  ASSERT_TRUE(*answered);
  const persistence::TimelineViewState stored = f.storedViewState(watched.key);
  ASSERT_TRUE(stored.sequences.contains(sequence));
  EXPECT_EQ(stored.sequences.at(sequence).playheadTick, kPlayhead);
}

}  // namespace
}  // namespace velmor::app
