// The project sidebar over real conversation folders and projects, with real clicks: the header
// without a project, choosing a conversation (here and in another project), the delete
// confirmation and a failing delete, the relink dialog without and with candidates, and an unusable
// conversations folder.
#include <velmor/features/projects/project_sidebar.hpp>

#include <algorithm>
#include <filesystem>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "support/projects_world.hpp"
#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/features/projects/conversation_selection.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::projects {
namespace {

namespace fs = std::filesystem;
using testing::await;
using testing::click;
using testing::labelText;
using testing::ProjectsWorld;
using testing::settle;
using testing::shown;
using testing::spinUntil;
using workspace::WorkspaceMode;

// Joins a world of real projects and conversations to one sidebar, and records in `modes` each
// workspace mode the sidebar asks for. Tests fill the world first and then call show(), since
// `sidebar` is null until then; the inputs' callback captures `this`, so the fixture has to stay
// in place while the sidebar can still call it.
struct SidebarWidgetFixture {
  ProjectsWorld w;
  ProjectSidebar* sidebar = nullptr;
  std::vector<WorkspaceMode> modes;

  explicit SidebarWidgetFixture(ProjectsWorld::Options options = {}) : w(std::move(options)) {}
  void show() {
    w.watching.push_back(w.container->listen(conversationSidebarProvider, [](const auto*, const auto&) {}));
    // Waits for loading to end, not for a value, so the test with an unusable folder can use
    // show() as well. The sidebar is built only afterwards, from a settled conversation list.
    ASSERT_TRUE(spinUntil([&] { return !w.container->read(conversationSidebarProvider).isLoading; }));
    sidebar = new ProjectSidebar(*w.container, inputs(), nullptr);
    w.show(sidebar, {320, 640});
  }
  // Takes the project state as it is at the time of the call. Mode and library selection keep
  // their defaults, and a test that needs others changes them before handing the inputs over.
  ProjectSidebarInputs inputs() {
    ProjectSidebarInputs in;
    in.projectState = w.state();
    in.onModeChanged = [this](WorkspaceMode mode) { modes.push_back(mode); };
    return in;
  }
  [[nodiscard]] QString title() const { return QString::fromStdString(sidebar->header()->title()); }
  // True only if the button could be clicked and the sidebar then reports an open history; the
  // member of the same name on the sidebar just returns that panel.
  bool openHistory() { return click(QStringLiteral("project-chat-history")) && sidebar->openHistory() != nullptr; }
};

TEST(ProjectSidebarTest, WithoutAProjectTheHeaderOffersANewChatAndAnEmptyHistory) {
  SidebarWidgetFixture f;
  f.show();
  EXPECT_EQ(f.title(), QStringLiteral("New chat"));
  EXPECT_FALSE(shown(QStringLiteral("project-chat-more"))->isEnabled()) << "no actions without a conversation";
  ASSERT_TRUE(f.openHistory());
  // With nothing to list, the history has neither a search field nor a trash entry, only the line
  // that says so.
  EXPECT_EQ(f.sidebar->openHistory()->searchField(), nullptr);
  EXPECT_EQ(shown(QStringLiteral("project-chat-trash")), nullptr);
  EXPECT_EQ(labelText(QStringLiteral("project-chat-empty")), QStringLiteral("No conversations yet"));
}

TEST(ProjectSidebarTest, ChoosingAConversationRemembersItAndReturnsToTheAgent) {
  SidebarWidgetFixture f;
  const auto other = f.w.makeProject("Other");
  const auto otherTalk = f.w.storeConversation(other.id, "Other talk", 1);
  // Made last, so it is the project that is open when the sidebar appears; the header therefore
  // takes its title from Home and not from Other.
  const auto home = f.w.makeProject("Home");
  // The number acts as an age: of 30 and 5, the header first shows the conversation stored with 5.
  const auto older = f.w.storeConversation(home.id, "Older", 30);
  f.w.storeConversation(home.id, "Newer", 5);
  f.show();
  ASSERT_TRUE(spinUntil([&] { return f.title() == QStringLiteral("Newer"); }));

  ASSERT_TRUE(f.openHistory());
  ASSERT_TRUE(click(QString::fromStdString("sidebar-conversation-" + older.id)));
  ASSERT_TRUE(spinUntil([&] { return f.title() == QStringLiteral("Older"); }));
  // The choice has to reach the project's state file, not only memory, so the test looks for the
  // conversation's id in the file's text.
  EXPECT_NE(f.w.stateFile(home.id).find(older.id), std::string::npos);
  EXPECT_EQ(f.modes, std::vector<WorkspaceMode>{WorkspaceMode::agent});

  // A conversation of another project opens that project first.
  auto choosing = f.sidebar->selectConversation(otherTalk);
  await(std::move(choosing));
  EXPECT_EQ(f.w.state().activeProject->id, other.id);
  // The selection is kept per project, so it is read through the provider for the other project's
  // id.
  EXPECT_EQ(f.w.container->notifier(conversationSelectionProvider({other.id})).state().selectedId, otherTalk.id);
  // One report from the click in the history and one from this choice.
  EXPECT_EQ(f.modes.size(), 2U);
}

TEST(ProjectSidebarTest, ANewerChoiceANewConversationAnotherModeOrTheLibraryEndsAJourney) {
  SidebarWidgetFixture f;
  const auto other = f.w.makeProject("Other");
  const auto otherTalk = f.w.storeConversation(other.id, "Other talk", 1);
  const auto home = f.w.makeProject("Home");
  const auto homeTalk = f.w.storeConversation(home.id, "Home talk", 3);
  f.w.storeConversation(home.id, "Latest", 1);
  f.show();
  // Starts the trip to the other project and interrupts it at once, with no wait in between, so
  // the interruption meets a choice still under way. It then tells whether Home is still the
  // active project; each call relies on the one before having left Home open.
  const auto journeyEnded = [&](const std::function<void()>& interrupt) {
    auto travelling = async::SharedFuture<>::from(f.sidebar->selectConversation(otherTalk));
    interrupt();
    EXPECT_TRUE(spinUntil([&] { return travelling.isCompleted(); }));
    // The wait after completion gives a project switch that arrives late the chance to show itself
    // before the active project is read.
    settle();
    return f.w.state().activeProject->id == home.id;
  };
  EXPECT_TRUE(journeyEnded([&] { f.sidebar->newConversation(); })) << "a new conversation";
  EXPECT_TRUE(journeyEnded([&] {
    ProjectSidebarInputs in = f.inputs();
    in.mode = WorkspaceMode::cut;
    f.sidebar->setInputs(std::move(in));
  })) << "another mode";
  EXPECT_TRUE(journeyEnded([&] {
    ProjectSidebarInputs in = f.inputs();
    // The mode is already `cut` from the step before, so the library selection is the only new
    // thing in these inputs.
    in.mode = WorkspaceMode::cut;
    in.librarySelected = true;
    f.sidebar->setInputs(std::move(in));
  })) << "the library chosen";
  // An ended journey must not report a mode either; otherwise the user would be pulled back to the
  // agent after choosing something else.
  EXPECT_TRUE(f.modes.empty());
  // The newer choice is detached and runs on by itself. It also stays in Home, so the active
  // project alone cannot show that it arrived; the title and the single mode report below do.
  EXPECT_TRUE(journeyEnded([&] { f.sidebar->selectConversation(homeTalk).detach(); })) << "a newer choice";
  ASSERT_TRUE(spinUntil([&] { return f.title() == QStringLiteral("Home talk"); }));
  EXPECT_EQ(f.modes, std::vector<WorkspaceMode>{WorkspaceMode::agent}) << "only the newer journey arrived";
}

TEST(ProjectSidebarTest, TheDeleteConfirmationQuotesTheTitleAndOnlyConfirmingDeletes) {
  SidebarWidgetFixture f;
  const auto home = f.w.makeProject("Home");
  const auto binned = f.w.storeConversation(home.id, "Rough cut notes", 10, /*trashed=*/true);
  f.show();
  ASSERT_TRUE(f.openHistory());
  EXPECT_EQ(labelText(QStringLiteral("project-chat-trash-title")), QStringLiteral("Trash"));
  // The button's object name carries the conversation's id, so the click can only reach this
  // entry.
  const QString remove = QString::fromStdString("project-chat-delete-" + binned.id);
  ASSERT_TRUE(click(remove));
  ASSERT_TRUE(spinUntil([] { return shown(QStringLiteral("delete-conversation-message")) != nullptr; }));
  EXPECT_EQ(labelText(QStringLiteral("delete-conversation-message")),
            QStringLiteral("Permanently delete “Rough cut notes” and all its messages? This cannot be undone. "
                           "Local project files will not be affected."));
  auto* confirm = dynamic_cast<ui::AppStyledButton*>(shown(QStringLiteral("delete-confirm")));
  ASSERT_NE(confirm, nullptr);
  // The expected colours come from the theme at the button itself, so the test does not depend on
  // particular colour values.
  const ui::ColorScheme& scheme = ui::AppTheme::of(confirm).scheme;
  EXPECT_EQ(confirm->resolvedBackground(), scheme.error) << "filled in the error colour";
  EXPECT_EQ(confirm->resolvedForeground(), scheme.onError);
  ASSERT_TRUE(click(QStringLiteral("delete-cancel")));
  EXPECT_EQ(f.w.container->read(conversationSidebarProvider).value->trashed.size(), 1U);

  settle();
  // The history may or may not still be open after the dialog was cancelled, so it is opened again
  // only if the delete button is no longer on screen.
  if (shown(remove) == nullptr) {
    ASSERT_TRUE(f.openHistory());
  }
  // Counts files and folders whose path contains the id, so anything inside a folder named after
  // the conversation counts too.
  const auto storedUnder = [&](const std::string& id) {
    int found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(f.w.conversationsFolder())) {
      found += entry.path().string().find(id) != std::string::npos ? 1 : 0;
    }
    return found;
  };
  // Without this check, the zero expected after the deletion would also be met by a search that
  // never finds anything.
  ASSERT_GT(storedUnder(binned.id), 0);
  ASSERT_TRUE(click(remove));
  ASSERT_TRUE(click(QStringLiteral("delete-confirm")));
  // The list must empty first: the deletion runs asynchronously, and looking at the disk right
  // after the click could come too early.
  ASSERT_TRUE(spinUntil([&] { return f.w.container->read(conversationSidebarProvider).value->trashed.empty(); }));
  EXPECT_EQ(storedUnder(binned.id), 0) << "nothing of it is left on disk";
}

TEST(ProjectSidebarTest, AFailingDeleteSaysSoAndTheConversationStaysListed) {
  // While armed, replacing a file of the tree fails: clearing the deleted one's remembered choice does.
  namespace ia = integrations::agent;
  // Stays false while the world is filled and the sidebar loads, since those steps may replace
  // files too. The test and the repository's hook share the flag, so it can be switched on later
  // without rebuilding anything.
  auto failing = std::make_shared<bool>(false);
  ProjectsWorld::Options options;
  options.overrides.push_back(ia::conversationRepositoryProvider.overrideWith(
      [failing](providers::Ref& ref) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
        // The outer lambda is no coroutine: it reads everything from `ref` at once and passes it
        // as arguments to an inner coroutine without captures. Arguments live in the coroutine's
        // frame across the `co_await`, while captures would live in a closure that may be gone by
        // then.
        return [](std::shared_ptr<ia::ConversationLocation> location, async::Executor& executor,
                  std::shared_ptr<bool> armed) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
          auto loading = location->load();
          const fs::path root = co_await std::move(loading);
          // The hook runs before a file is renamed into place, so throwing here makes that
          // replacement fail as a full disk would.
          ia::ConversationFileHooks hooks{.beforeRename = [armed](const fs::path&) {
            if (*armed) throw std::runtime_error("disk full");
          }};
          co_return std::make_shared<ia::ConversationRepository>(executor, root, ia::ConversationRepository::Clock{},
                                                                 std::move(hooks));
        }(ref.read(ia::conversationLocationProvider), ref.container().executor(), failing);
      }));
  SidebarWidgetFixture f(std::move(options));
  const auto home = f.w.makeProject("Home");
  const auto kept = f.w.storeConversation(home.id, "Keep me", 5);
  f.show();
  ASSERT_TRUE(spinUntil([&] { return f.title() == QStringLiteral("Keep me"); }));
  *failing = true;
  ASSERT_TRUE(click(QStringLiteral("project-chat-more")));
  ASSERT_TRUE(click(QStringLiteral("conversation-delete")));
  ASSERT_TRUE(click(QStringLiteral("delete-confirm")));
  // The failure becomes visible only as a notice, so the test waits for one instead of for a
  // change in the list.
  ASSERT_TRUE(spinUntil([&] { return !f.w.notice().isEmpty(); }));
  EXPECT_EQ(f.w.notice(), QStringLiteral("Operation failed. Please try again."));
  EXPECT_FALSE(f.w.host->current()->details);
  // The conversation is still in its project's group, and the header still shows it.
  EXPECT_EQ(f.w.container->read(conversationSidebarProvider).value->group(home.id)->size(), 1U);
  EXPECT_EQ(f.title(), QStringLiteral("Keep me"));
  (void)kept;
}

TEST(ProjectSidebarTest, RelinkingOffersTheEnabledProvidersWithTheModelAndRebindsToTheChosenOne) {
  SidebarWidgetFixture f;
  const auto home = f.w.makeProject("Home");
  const auto talk = f.w.storeConversation(home.id, "Talk", 5);
  f.show();
  ASSERT_TRUE(spinUntil([&] { return f.title() == QStringLiteral("Talk"); }));
  ASSERT_TRUE(click(QStringLiteral("project-chat-more")));
  ASSERT_TRUE(click(QStringLiteral("conversation-relink")));
  ASSERT_TRUE(spinUntil([] { return shown(QStringLiteral("relink-provider-required")) != nullptr; }));
  EXPECT_EQ(labelText(QStringLiteral("relink-provider-required")),
            QStringLiteral("Add a provider before enabling the assistant."));
  QWidget* options = shown(QStringLiteral("relink-provider-options"));
  // The prefix ends in "p" so that it does not match the dialog's own parts, whose names go on
  // with "options" and "required".
  for (QWidget* child : options->findChildren<QWidget*>()) {
    EXPECT_FALSE(child->objectName().startsWith(QStringLiteral("relink-provider-p"))) << "no option";
  }
  QTest::keyClick(options, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([] { return shown(QStringLiteral("relink-provider-options")) == nullptr; }));
  // Reads the provider's value afresh on each call, so it can be used for spinning. `front()` is
  // enough because the project holds a single conversation.
  const auto providerOf = [&] {
    return f.w.container->read(conversationSidebarProvider).value->group(home.id)->front().providerId;
  };
  // Closing with Escape must leave the binding as it was.
  EXPECT_EQ(providerOf(), talk.providerId);

  // Providers added after the settings loaded: only an enabled one with the conversation's model.
  auto& agent = f.w.container->notifier(integrations::agent::agentSettingsProvider);
  // Adds a provider and returns its id. The call passes no id, so the new entry is found by its
  // name, which must be unique among the providers; disabling is a separate step that needs this
  // id.
  const auto add = [&](const std::string& name, const std::string& model, bool enabled) {
    testing::await(agent.upsertProvider(
        {.baseUrl = "http://127.0.0.1:9/v1", .models = {{model, 32768, std::nullopt}}, .name = name}));
    const auto& providers = f.w.container->read(integrations::agent::agentSettingsProvider).value->providers;
    const std::string id =
        std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.name == name; })->id;
    if (!enabled) testing::await(agent.setProviderEnabled(id, false));
    return id;
  };
  // Each of the other two fails exactly one condition: "Elsewhere" is enabled but has a different
  // model, and "Switched off" has the model but is disabled. Only "Studio" meets both.
  const std::string offered = add("Studio", talk.modelId, true);
  const std::string otherModel = add("Elsewhere", "m2", true);
  const std::string disabled = add("Switched off", talk.modelId, false);
  ASSERT_TRUE(click(QStringLiteral("project-chat-more")));
  ASSERT_TRUE(click(QStringLiteral("conversation-relink")));
  ASSERT_TRUE(spinUntil([] { return shown(QStringLiteral("relink-provider-options")) != nullptr; }));
  EXPECT_EQ(shown(QStringLiteral("relink-provider-required")), nullptr);
  EXPECT_EQ(shown(QString::fromStdString("relink-provider-" + otherModel)), nullptr);
  EXPECT_EQ(shown(QString::fromStdString("relink-provider-" + disabled)), nullptr);
  ASSERT_TRUE(click(QString::fromStdString("relink-provider-" + offered)));
  // The new binding is read from the conversation list, so the choice must have got through to the
  // stored data the sidebar shows, not just closed the dialog.
  ASSERT_TRUE(spinUntil([&] { return providerOf() == offered; }));
}

TEST(ProjectSidebarTest, AnUnusableConversationsFolderShowsTheRestoreMessageInTheHistory) {
  // A relative path is refused as a conversations folder, so loading fails although the project
  // itself exists.
  SidebarWidgetFixture f({.conversationLocation = "relative/not-absolute"});
  f.w.makeProject("Home");
  f.show();
  ASSERT_TRUE(f.openHistory());
  EXPECT_EQ(labelText(QStringLiteral("project-chat-message")),
            QStringLiteral("Could not restore the Agent session. Try again later."));
  // Without conversations to read, the header falls back to the title it has when there is no
  // project, and a new chat can still be started.
  EXPECT_EQ(f.title(), QStringLiteral("New chat"));
  EXPECT_TRUE(shown(QStringLiteral("project-chat-new"))->isEnabled()) << "the header still works";
}

}  // namespace
}  // namespace velmor::features::projects
