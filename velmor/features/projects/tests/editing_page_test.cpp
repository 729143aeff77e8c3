// The editing page over the real projects notifier, settings database and conversation folders,
// with real clicks where there is a control: the start-up view until the saved workspace is back,
// the surfaces and the rail, when the view state is written, the project actions (closing tabs,
// renaming, removing with undo, creating, opening and relocating folders) and their guard.
#include <velmor/features/projects/editing_page.hpp>

#include <filesystem>
#include <fstream>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "support/projects_world.hpp"
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/features/projects/project_sidebar.hpp>
#include <velmor/features/projects/project_tabs.hpp>
#include <velmor/features/projects/sidebar_navigation.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor/workspace/workspace_navigation.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::projects {
namespace {

namespace fs = std::filesystem;
namespace ia = integrations::agent;
using app::DesktopContent;
using testing::await;
using testing::click;
using testing::FolderPicks;
using testing::ProjectsWorld;
using testing::settle;
using testing::shown;
using testing::spinUntil;
using workspace::RecentProject;
using workspace::WorkspaceMode;

// `page` is null until show() has run, so projects meant to be there at start-up are made before
// it. The callback given to the page captures this fixture, which therefore has to outlive the
// page.
struct PageFixture {
  ProjectsWorld w;
  FolderPicks picks;
  EditingPage* page = nullptr;
  std::vector<std::optional<int>> settingsAsked;

  // The tabs follow the projects from the start, as they do for the application's run.
  explicit PageFixture(ProjectsWorld::Options options = {}) : w(std::move(options)) {
    // Watched before a test makes its projects, so each project made becomes a tab in turn; a
    // later first read would start with the active project alone.
    w.watching.push_back(w.container->listen(projectTabsProvider, [](const auto*, const auto&) {}));
  }
  // Pass false for `waitForWorkspace` to look at the start-up view; the shell is null until the
  // workspace is back.
  void show(QSize size = {1100, 700}, bool waitForWorkspace = true) {
    EditingPage::Config config;
    // Records the request and then carries it out, so tests can check both what was asked and the
    // surface that results. An empty `tab` means that no particular tab was named.
    config.showSettings = [this](std::optional<int> tab) {
      settingsAsked.push_back(tab);
      w.container->notifier(app::desktopContentProvider).showSettings(tab);
    };
    page = new EditingPage(*w.container, std::move(config));
    w.show(page, size);
    if (waitForWorkspace) {
      ASSERT_TRUE(spinUntil([&] { return page->shell() != nullptr; }));
    }
  }
  workspace::WorkspaceViewSettings& view() { return w.container->notifier(workspace::workspaceViewSettingsProvider); }
  // The stored row once every write has landed.
  persistence::WorkspaceViewSettingsData stored() {
    // Writes land later than the calls that cause them, so loading at once could return the
    // previous row. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(spinUntil([&] { return !w.container->read(workspace::viewSettingsWritesProvider)->pending(); }));
    return await(w.container->read(persistence::workspaceViewSettingsRepositoryProvider)->load());
  }
  std::vector<std::string> tabIds() {
    std::vector<std::string> ids;
    for (const auto& tab : w.container->read(projectTabsProvider)) ids.push_back(tab.id);
    return ids;
  }
  // "none" keeps comparisons with an id simple when no project is open.
  [[nodiscard]] std::string active() {
    const auto& s = w.state();
    return s.activeProject ? s.activeProject->id : "none";
  }
  // Answers the open name dialog with `name`.
  void answerName(const QString& name) {
    // The dialog may appear some turns after the action that opens it, so the field is waited for.
    ASSERT_TRUE(spinUntil([] { return shown(QStringLiteral("name-dialog-field")) != nullptr; }));
    auto* field = dynamic_cast<ui::AppTextField*>(shown(QStringLiteral("name-dialog-field")));
    // The field can already hold text, such as a refused name; it is cleared first, or the new
    // name would be added to it. Return then submits the dialog.
    field->lineEdit()->selectAll();
    QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);
    QTest::keyClicks(field->lineEdit(), name);
    QTest::keyClick(field->lineEdit(), Qt::Key_Return);
  }
};

TEST(EditingPageTest, ShowsTheStartUpViewUntilTheWorkspaceIsRestoredAndWritesNothingBefore) {
  // The conversations' repository waits for the test: the navigation waits for the sidebar.
  auto gate = std::make_shared<async::Completer<>>();
  ProjectsWorld::Options options;
  options.overrides.push_back(ia::conversationRepositoryProvider.overrideWith(
      [gate](providers::Ref& ref) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
        // As the coroutine waits at the gate, its inputs are parameters held in its own frame and
        // not captures of this short-lived lambda.
        return [](std::shared_ptr<ia::ConversationLocation> location, async::Executor& executor,
                  async::SharedFuture<> open) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
          co_await open;
          auto loading = location->load();
          co_return std::make_shared<ia::ConversationRepository>(executor, co_await std::move(loading));
        }(ref.read(ia::conversationLocationProvider), ref.container().executor(), gate->future());
      }));
  PageFixture f(std::move(options));
  f.w.makeProject("Home");
  // Waiting for the shell here would never succeed, because the gate is still closed.
  f.show({1100, 700}, false);
  ASSERT_TRUE(spinUntil([] { return shown(QStringLiteral("startup-loading")) != nullptr; }));
  EXPECT_FALSE(f.page->showsWorkspace());
  // Waits for the stored view settings first, so the missing write below is due to the page
  // holding back and not to settings that had not been loaded.
  ASSERT_TRUE(spinUntil([&] { return f.view().loaded().isCompleted(); }));
  f.page->setMode(WorkspaceMode::cut);
  // Leaves time for a wrongly started write to show itself before the row is read.
  settle();
  EXPECT_EQ(f.stored().mode, WorkspaceMode::agent) << "nothing is written before the workspace is back";

  gate->complete();
  ASSERT_TRUE(spinUntil([&] { return f.page->shell() != nullptr; }));
  EXPECT_NE(shown(QStringLiteral("workspace-content")), nullptr);
  ASSERT_TRUE(spinUntil([] { return shown(QStringLiteral("startup-loading")) == nullptr; })) << "faded out";
  // The same call as before the restore; this time it is stored, so the restored workspace is what
  // makes the difference.
  f.page->setMode(WorkspaceMode::cut);
  EXPECT_EQ(f.stored().mode, WorkspaceMode::cut);
}

// The start-up view fades out above the workspace: from the moment the workspace shows, a press
// on one of its controls, delivered to the window as a person's is, reaches that control.
TEST(EditingPageTest, TheWorkspaceTakesThePointerWhileTheStartUpViewFadesOut) {
  PageFixture f;
  f.show();
  QWidget* settings = shown(QStringLiteral("desktop-rail-settings"));
  ASSERT_NE(settings, nullptr);
  // The test needs the press to fall within the fade. On a slow machine the view may already be
  // gone, and then there is nothing to prove.
  if (shown(QStringLiteral("startup-loading")) == nullptr) GTEST_SKIP() << "the fade ended before the press";
  QWidget* window = settings->window();
  // The press goes to the native window at the button's mapped centre, so Qt itself finds the
  // widget under the pointer. Sent directly to the button, it would arrive even with the start-up
  // view covering it.
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, settings->mapTo(window, settings->rect().center()));
  settle();
  EXPECT_EQ(f.settingsAsked, std::vector<std::optional<int>>{std::nullopt});
}

// The header's controls are made under the bar, in the dark theme the page is shown in: none keeps
// the colours of a theme it was made apart from.
TEST(EditingPageTest, TheHeaderControlsTakeTheColoursOfTheThemeTheyShowIn) {
  PageFixture f({.dark = true});
  f.show();
  using Style = ui::ButtonStyle (*)(const ui::ThemeData&);
  // Lambdas without captures convert to the plain function pointer type, so both styles fit into
  // the same kind of pair in the loop below.
  const Style icon = [](const ui::ThemeData& t) { return ui::AppTheme::iconButtonStyle(t); };
  const Style header = [](const ui::ThemeData& t) { return ui::AppTheme::projectTabActionStyle(t); };
  for (const auto& [key, style] :
       {std::pair{"background-tasks-button", icon}, std::pair{"agent-minimize-button", header},
        std::pair{"project-sidebar-toggle", header}}) {
    auto* button = f.w.find<ui::AppStyledButton>(QString::fromLatin1(key));
    ASSERT_NE(button, nullptr) << key;
    const ui::ThemeData& theme = ui::AppTheme::of(button);
    // Checked before the colour: if the button and its theme were both light, the comparison below
    // would agree and prove nothing.
    ASSERT_EQ(theme.scheme.brightness, ui::Brightness::dark);
    // The expected colour is resolved for an empty set of states, that is for a button neither
    // hovered, pressed nor disabled.
    EXPECT_EQ(button->resolvedForeground(), style(theme).foreground->resolve({})) << key;
  }
}

TEST(EditingPageTest, TheRailShowsTheSettingsBuiltOnceAndHomeReturnsToTheExpandedAgent) {
  PageFixture f;
  f.show();
  EXPECT_EQ(shown(QStringLiteral("desktop-settings-surface")), nullptr) << "not built before it is shown";
  // Moves both values away from what the home button restores, so the checks on the stored row
  // cannot pass by default.
  f.view().setSidebarCollapsed(true);
  f.view().setMode(WorkspaceMode::cut);

  ASSERT_TRUE(click(QStringLiteral("desktop-rail-settings")));
  EXPECT_EQ(f.settingsAsked, std::vector<std::optional<int>>{std::nullopt});
  // Remembered to compare at the end: getting the same widget after two other surfaces means that
  // it was hidden and not built again.
  QWidget* settings = shown(QStringLiteral("desktop-settings-workspace"));
  ASSERT_NE(settings, nullptr);

  ASSERT_TRUE(click(QStringLiteral("desktop-rail-home")));
  EXPECT_EQ(f.w.container->read(app::desktopContentProvider).surface, DesktopContent::workspace);
  const auto row = f.stored();
  // Home does more than change the surface: it also expands the sidebar and returns the mode from
  // cut to agent, and both are written.
  EXPECT_FALSE(row.sidebarCollapsed);
  EXPECT_EQ(row.mode, WorkspaceMode::agent);

  ASSERT_TRUE(click(QStringLiteral("desktop-rail-workflow")));
  EXPECT_NE(shown(QStringLiteral("workflow-page")), nullptr);
  ASSERT_TRUE(click(QStringLiteral("desktop-rail-settings")));
  EXPECT_EQ(shown(QStringLiteral("desktop-settings-workspace")), settings) << "kept";
}

TEST(EditingPageTest, SidebarChoicesAndFloatingStoreTheSidebarExpanded) {
  PageFixture f;
  f.show();
  // Collapsed first, so that choosing a sidebar entry has something to expand.
  f.view().setSidebarCollapsed(true);
  f.page->selectSidebar(DesktopContent::library);
  EXPECT_EQ(f.w.container->read(app::desktopContentProvider).surface, DesktopContent::library);
  EXPECT_FALSE(f.stored().sidebarCollapsed);

  // Collapsed again, because the choice above expanded it and floating has to be seen doing so by
  // itself.
  f.view().setSidebarCollapsed(true);
  ASSERT_TRUE(click(QStringLiteral("agent-minimize-button")));
  EXPECT_TRUE(f.page->controller().agentFloating());
  EXPECT_FALSE(f.stored().sidebarCollapsed) << "docking shows the sidebar again";
  // With the assistant floating, the first press only docks it and leaves the sidebar expanded.
  // The second press, now docked, is the one that collapses it.
  ASSERT_TRUE(click(QStringLiteral("project-sidebar-toggle")));
  EXPECT_FALSE(f.page->controller().agentFloating()) << "the sidebar toggle docks first";

  ASSERT_TRUE(click(QStringLiteral("project-sidebar-toggle")));
  EXPECT_TRUE(f.stored().sidebarCollapsed);
}

TEST(EditingPageTest, CompactTheDockedAssistantMovesIntoTheDrawer) {
  PageFixture f;
  // 900 is wide enough for the docked layout, so the assistant starts in the sidebar.
  f.show({900, 600});
  QWidget* assistant = f.page->sidebar()->assistant();
  ASSERT_NE(assistant, nullptr);
  EXPECT_EQ(assistant->objectName(), QStringLiteral("workspace-agent-surface-placeholder"));
  // 587 is the last compact width; at 588 the sidebar has room again.
  f.w.root->resize(587, 600);
  f.w.host->setGeometry(0, 0, 587, 600);
  settle();
  EXPECT_TRUE(f.page->lastLayout().compact);
  // The same widget changes its place, so the assistant keeps its state through the resize. It is
  // in one sidebar at a time, which is why the other has to report null.
  EXPECT_EQ(f.page->drawerSidebar()->assistant(), assistant);
  EXPECT_EQ(f.page->sidebar()->assistant(), nullptr);
  ASSERT_TRUE(click(QStringLiteral("project-sidebar-toggle")));
  EXPECT_TRUE(f.page->shell()->drawerOpen());
  EXPECT_FALSE(f.stored().sidebarCollapsed) << "compact, the toggle only moves the drawer";
}

TEST(EditingPageTest, ClosingTabsMovesToTheRightThenTheLeftAndTheLastOneClosesTheProject) {
  PageFixture f;
  // C is made last and is active at the start; the tabs stand in the order of making.
  const RecentProject a = f.w.makeProject("A");
  const RecentProject b = f.w.makeProject("B");
  const RecentProject c = f.w.makeProject("C");
  f.show();
  ASSERT_TRUE(f.w.state().activeProject);
  await(f.page->openProject(b));
  ASSERT_TRUE(spinUntil([&] { return f.active() == b.id; }));
  // Opening a project that already has a tab leaves the tab in place. B is now active with a
  // neighbour on either side, so the next step shows which one is preferred.
  EXPECT_EQ(f.tabIds(), (std::vector<std::string>{a.id, b.id, c.id}));

  await(f.page->closeProjectTab(b));
  EXPECT_EQ(f.active(), c.id) << "the tab to the right";
  EXPECT_EQ(f.tabIds(), (std::vector<std::string>{a.id, c.id}));
  await(f.page->closeProjectTab(a));
  EXPECT_EQ(f.active(), c.id) << "an inactive tab only goes";
  EXPECT_EQ(f.tabIds(), std::vector<std::string>{c.id});
  // Closing a tab leaves the recent list alone: the three projects are still listed after two tabs
  // have gone.
  EXPECT_EQ(f.w.state().recent.size(), 3U);
  // C has no neighbour left to take over, so the project itself is closed and the active one
  // becomes none.
  await(f.page->closeProjectTab(c));
  EXPECT_EQ(f.active(), "none");
  EXPECT_TRUE(f.tabIds().empty());

  // The rightmost active tab hands over to its left neighbour.
  await(f.page->openProject(a));
  await(f.page->openProject(b));
  ASSERT_TRUE(spinUntil([&] { return f.active() == b.id; }));
  await(f.page->closeProjectTab(b));
  EXPECT_EQ(f.active(), a.id);
}

TEST(EditingPageTest, RenamingKeepsAnUnchangedNameAndTheTabTakesTheTrimmedOne) {
  PageFixture f;
  const RecentProject a = f.w.makeProject("Holiday");
  f.show();
  // The rename finishes only when its dialog is answered. It is held as a future so that the test
  // can go on and type; awaiting it here would never return.
  auto same = async::SharedFuture<bool>::from(f.page->renameProject(a));
  f.answerName(QStringLiteral("Holiday"));
  ASSERT_TRUE(spinUntil([&] { return same.isCompleted(); }));
  // Reads the result directly from the future, which is valid only once it has completed, hence
  // the wait before it. An unchanged name counts as no rename and gives false.
  EXPECT_FALSE(same.operator co_await().await_resume());

  auto renamed = async::SharedFuture<bool>::from(f.page->renameProject(a));
  f.answerName(QStringLiteral("  Summer trip "));
  ASSERT_TRUE(spinUntil([&] { return renamed.isCompleted(); }));
  // The spaces around the name are dropped: "  Summer trip " is stored as "Summer trip", and the
  // tab and the active project both show it.
  EXPECT_TRUE(renamed.operator co_await().await_resume());
  EXPECT_EQ(f.w.container->read(projectTabsProvider).front().name, "Summer trip");
  EXPECT_EQ(f.w.state().activeProject->name, "Summer trip");
}

TEST(EditingPageTest, RemovingARecentProjectOffersUndoBackToItsPlace) {
  PageFixture f;
  // Five projects leave the removed one, at index 2, with neighbours on both sides, so an undo
  // that put it back at either end would be noticed.
  for (const char* name : {"A", "B", "C", "D", "E"}) f.w.makeProject(name);
  f.show();
  // A copy, because the live list changes with the removal while the project's data is still
  // needed afterwards.
  const std::vector<RecentProject> before = f.w.state().recent;
  const RecentProject third = before[2];
  await(f.page->removeRecentProject(third));
  ASSERT_EQ(f.w.state().recent.size(), 4U);
  // followedTabs keeps a tab whose project is no longer in the recent list, so the count stays at
  // five.
  EXPECT_EQ(f.tabIds().size(), 5U) << "its tab stays open";
  ASSERT_TRUE(spinUntil([&] { return !f.w.notice().isEmpty(); }));
  EXPECT_EQ(f.w.notice(), QStringLiteral("Project removed. Local files and conversations are preserved."));
  ASSERT_EQ(f.w.host->current()->actionLabel, QStringLiteral("Undo"));
  EXPECT_TRUE(fs::is_directory(third.path)) << "nothing on disk is touched";
  // Calls the notice's action directly in place of a click; the restoring then runs on its own and
  // is waited for.
  f.w.host->current()->onAction();
  ASSERT_TRUE(spinUntil([&] { return f.w.state().recent.size() == 5U; }));
  EXPECT_EQ(f.w.state().recent[2].id, third.id);
}

TEST(EditingPageTest, NewProjectIsCreatedWithItsFirstTimelineAndWithoutALocationTheSettingsOpen) {
  // The stored location as it is, without the default the application puts in place of none.
  ProjectsWorld::Options options;
  options.overrides.push_back(persistence::projectLocationSettingsRepositoryProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<persistence::ProjectLocationSettingsRepository> {
        std::shared_ptr<persistence::AppDatabase> database = ref.watch(persistence::appDatabaseProvider);
        // The repository is built on a reference to the database. The deleter holds a shared
        // pointer to it, so the database lives until the repository has been deleted.
        return std::shared_ptr<persistence::ProjectLocationSettingsRepository>(
            new persistence::DatabaseProjectLocationSettingsRepository(*database),
            [database](persistence::ProjectLocationSettingsRepository* repository) { delete repository; });
      }));
  PageFixture f(std::move(options));
  f.w.makeProject("Taken");
  f.show();
  auto creating = async::SharedFuture<>::from(f.page->selectProject(true));
  // A project of this name exists, so the dialog stays open with an error. The next answer goes
  // into the same field.
  f.answerName(QStringLiteral("Taken"));
  auto* field = dynamic_cast<ui::AppTextField*>(shown(QStringLiteral("name-dialog-field")));
  ASSERT_TRUE(spinUntil([&] { return field->errorText().has_value(); })) << "the name check answers";
  f.answerName(QStringLiteral("Fresh"));
  ASSERT_TRUE(spinUntil([&] { return creating.isCompleted(); }));
  // The page creates a first timeline together with the project, so the new project opens with one
  // already in it.
  EXPECT_EQ(f.w.state().activeProject->name, "Fresh");
  ASSERT_EQ(f.w.state().timelines.size(), 1U);
  EXPECT_EQ(f.w.state().timelines[0].name, "Timeline 1");
  EXPECT_TRUE(f.settingsAsked.empty());

  // Without a project location creating fails and the settings open without a tab.
  await(f.w.container->read(persistence::projectLocationSettingsRepositoryProvider)->save(" "));
  auto failing = async::SharedFuture<>::from(f.page->selectProject(true));
  f.answerName(QStringLiteral("Nowhere"));
  ASSERT_TRUE(spinUntil([&] { return failing.isCompleted(); }));
  ASSERT_TRUE(f.w.state().error);
  EXPECT_EQ(f.w.state().error->code(), errors::AppErrorCode::chooseProjectLocation);
  // The list was empty after the successful creation, so this single request, without a tab, comes
  // from the failure.
  EXPECT_EQ(f.settingsAsked, std::vector<std::optional<int>>{std::nullopt});
  EXPECT_EQ(f.w.container->read(app::desktopContentProvider).surface, DesktopContent::settings);
}

TEST(EditingPageTest, OpeningAndRelocatingGoThroughTheFolderPicker) {
  PageFixture f;
  f.w.makeProject("Here");
  f.show();
  // An empty choice is a cancelled picker: the picker was shown once, and the open project stays.
  f.picks.choose({});
  await(f.page->selectProject(false));
  EXPECT_EQ(f.picks.shown(), 1);
  EXPECT_EQ(f.w.state().activeProject->name, "Here") << "cancelled";

  // A folder left by another run opens and joins the recent list.
  const fs::path shared = f.w.folder.path() / "Shared.velmor";
  const std::string sharedId = f.w.storeProject(shared, "Shared");
  f.picks.choose(shared);
  await(f.page->selectProject(false));
  EXPECT_EQ(f.active(), sharedId);
  // "Here" and "Shared" make two: opening from a folder adds to the list and replaces nothing.
  EXPECT_EQ(f.w.state().recent.size(), 2U);

  // A listed project whose folder went elsewhere opens from the new place under the same id.
  const fs::path before = f.w.folder.path() / "Before.velmor";
  const std::string movedId = f.w.storeProject(before, "Moved");
  // The entry still gives the old path and is marked as missing. Its id is the one stored in the
  // folder, and that has to match wherever the folder now lies.
  const RecentProject moved{movedId, "Moved", before.string(), workspace::ProjectAvailability::missing};
  const fs::path elsewhere = f.w.folder.path() / "Elsewhere.velmor";
  fs::rename(before, elsewhere);
  f.picks.choose(elsewhere);
  await(f.page->relocateProject(moved));
  // Counts the two picks above and this one, so relocating asked for a folder exactly once.
  EXPECT_EQ(f.picks.shown(), 3);
  EXPECT_EQ(f.active(), movedId);
  EXPECT_EQ(fs::path(f.w.state().activeProject->path), elsewhere);

  // A folder of another project fails as a mismatch, which the page's failure listener shows.
  const RecentProject other = f.w.makeProject("Other");
  f.picks.choose(other.path);
  await(f.page->relocateProject(moved));
  EXPECT_EQ(f.active(), other.id);
  ASSERT_TRUE(spinUntil([&] { return f.w.host->current() != nullptr && f.w.host->current()->isFailure; }));
}

TEST(EditingPageTest, ProjectActionsDoNothingWhileASwitchRuns) {
  PageFixture f;
  const RecentProject a = f.w.makeProject("A");
  const RecentProject b = f.w.makeProject("B");
  f.show();
  auto& navigation = f.w.container->notifier(workspace::workspaceNavigationProvider);
  // A leaves the tabs but stays in the recent list, which is the case where a picked project needs
  // a tab before it is open.
  f.w.container->notifier(projectTabsProvider).remove(a.id);
  // A recent project without a tab shows as the selected last tab before it opens.
  auto switching = async::SharedFuture<>::from(f.page->openProject(a));
  // These checks run without waiting: the selection and the extra tab are there as soon as
  // openProject() hands back its task, while B is still the active project.
  EXPECT_EQ(f.w.container->read(workspace::workspaceNavigationProvider).selectedProjectId, a.id);
  EXPECT_EQ(f.page->tabsBar()->inputs().selectedProjectId, a.id);
  ASSERT_EQ(f.page->tabsBar()->inputs().projects.size(), 2U);
  EXPECT_EQ(f.page->tabsBar()->inputs().projects.back().id, a.id);
  EXPECT_EQ(f.active(), b.id);
  // The guard takes hold only once the switch is under way, so the refusals are tested after this
  // flag is set.
  ASSERT_TRUE(spinUntil([&] { return navigation.state().switchingProject; }));
  EXPECT_TRUE(f.page->switchRegion()->blocking());
  auto renaming = f.page->renameProject(b);
  // Being done at once, with no turn of the event loop, shows that no dialog was opened and
  // nothing was queued for later.
  EXPECT_TRUE(renaming.done()) << "refused without a dialog";
  EXPECT_FALSE(renaming.result());
  auto closing = f.page->closeProjectTab(b);
  EXPECT_TRUE(closing.done());
  ASSERT_TRUE(spinUntil([&] { return switching.isCompleted(); }));
  EXPECT_EQ(f.active(), a.id);
  // B's tab is still there, so the close was refused and not merely postponed. A's tab is appended
  // at the end and does not return to its former first place.
  EXPECT_EQ(f.tabIds(), (std::vector<std::string>{b.id, a.id}));
  EXPECT_FALSE(f.page->switchRegion()->blocking());
}

TEST(EditingPageTest, AnOvertakenSwitchKeepsTheClosedTab) {
  PageFixture f;
  const RecentProject a = f.w.makeProject("A");
  const RecentProject b = f.w.makeProject("B");
  const RecentProject c = f.w.makeProject("C");
  f.show();
  // Closing C hands over to B, but A is picked before B opens: C's tab stays.
  auto closing = async::SharedFuture<>::from(f.page->closeProjectTab(c));
  auto picking = async::SharedFuture<>::from(f.page->openProject(a));
  // Either action may finish first, so both are waited for before the tabs are read.
  ASSERT_TRUE(spinUntil([&] { return closing.isCompleted() && picking.isCompleted(); }));
  ASSERT_TRUE(spinUntil([&] { return f.active() == a.id; }));
  // C's tab goes only if the handover to its neighbour succeeds. The pick of A overtook that, so
  // the three tabs remain although C is no longer active.
  EXPECT_EQ(f.tabIds(), (std::vector<std::string>{a.id, b.id, c.id}));
}

}  // namespace
}  // namespace velmor::features::projects
