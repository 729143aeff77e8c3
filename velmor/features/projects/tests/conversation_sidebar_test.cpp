// The conversation lists and selections over a real conversation tree and the real projects
// notifier: the snapshot's groups and trash, the saved selection deciding first and again on
// re-activation while a draft stays, a draft promoted with its composer text, trashing the
// selected conversation, a failing reload that keeps the lists, and an unusable folder.
#include <velmor/features/projects/conversation_sidebar.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/projects_world.hpp"
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/composer_document.hpp>
#include <velmor/features/projects/conversation_selection.hpp>
#include <velmor/workspace/workspace_navigation.hpp>
#include <velmor_agent/storage/journal.hpp>

namespace velmor::features::projects {
namespace {

namespace fs = std::filesystem;
namespace ia = integrations::agent;
using testing::await;
using testing::ProjectsWorld;
using testing::spinUntil;

// Declaration order is initialisation order: `w` has to exist before the projects are made in it,
// and Alpha is made last because the latest project is the active one.
struct SidebarFixture {
  ProjectsWorld w;
  workspace::RecentProject b = w.makeProject("Beta");
  workspace::RecentProject a = w.makeProject("Alpha");  // active, first in the recent list

  ConversationSidebar& sidebar() { return w.container->notifier(conversationSidebarProvider); }
  // Dereferences without a check, so call it only after start() has seen a snapshot. Read it
  // afresh after a change instead of keeping the reference.
  const ConversationSnapshot& snapshot() { return *sidebar().snapshot(); }
  // The listener does nothing itself; kept in `watching`, it holds the subscription for the length
  // of the test. A failed ASSERT here leaves only this helper, not the calling test.
  void start() {
    w.watching.push_back(w.container->listen(conversationSidebarProvider, [](const auto*, const auto&) {}));
    ASSERT_TRUE(spinUntil([&] { return sidebar().snapshot() != nullptr && !sidebar().state().isLoading; }));
  }
  ConversationSelection& selection(const std::string& projectId) {
    return w.container->notifier(conversationSelectionProvider({projectId}));
  }
  // Selections are separate for each project id, so a test that switches projects watches each one
  // it reads.
  void watchSelection(const std::string& projectId) {
    w.watching.push_back(
        w.container->listen(conversationSelectionProvider({projectId}), [](const auto*, const auto&) {}));
  }
  bool activate(const workspace::RecentProject& project) {
    return await(w.projects().open(project.path, {.expectedId = project.id}));
  }
};

// Null gives an empty list, so a project without a group and one with an empty group look the same
// to the callers.
std::vector<std::string> titles(const std::vector<ConversationMetadata>* list) {
  std::vector<std::string> all;
  if (list != nullptr) {
    for (const auto& m : *list) all.push_back(m.title);
  }
  return all;
}

TEST(ConversationSidebarTest, ListsEveryRecentProjectNewestFirstWithTheActiveProjectsTrashAndChoice) {
  SidebarFixture f;
  f.w.storeConversation(f.a.id, "Older", 30);
  // The smaller number is the more recent conversation: 5 sorts before 30, although "Older" was
  // stored first.
  const auto newer = f.w.storeConversation(f.a.id, "Newer", 5);
  f.w.storeConversation(f.a.id, "Binned", 10, /*trashed=*/true);
  f.w.storeConversation(f.b.id, "Beta talk", 1);
  f.start();
  const ConversationSnapshot& s = f.snapshot();
  EXPECT_EQ(s.projectId, f.a.id);
  ASSERT_EQ(s.groups.size(), 2U);
  EXPECT_EQ(s.groups[0].first, f.a.id) << "in the recent list's order";
  EXPECT_EQ(titles(s.group(f.a.id)), (std::vector<std::string>{"Newer", "Older"}));
  EXPECT_EQ(titles(s.group(f.b.id)), std::vector<std::string>{"Beta talk"});
  EXPECT_EQ(titles(&s.trashed), std::vector<std::string>{"Binned"});
  EXPECT_EQ(s.selectedId, newer.id) << "without a saved choice, the newest";
  EXPECT_FALSE(s.reloadFailed);

  // Another active project shows at once with an empty trash, then its own context.
  ASSERT_TRUE(f.activate(f.b));
  EXPECT_EQ(f.snapshot().projectId, f.b.id);
  ASSERT_TRUE(spinUntil([&] { return f.snapshot().selectedId.has_value(); }));
  // Beta has nothing in its trash, so an empty list here shows that Alpha's "Binned" was not
  // carried over.
  EXPECT_TRUE(f.snapshot().trashed.empty());
  EXPECT_EQ(f.snapshot().groups.size(), 2U) << "the lists stay";
}

TEST(ConversationSelectionTest, TheSavedChoiceDecidesFirstAndAgainOnReturnWhileADraftStays) {
  SidebarFixture f;
  const auto older = f.w.storeConversation(f.a.id, "Older", 30);
  const auto newer = f.w.storeConversation(f.a.id, "Newer", 5);
  // Saved before the start, and deliberately not the newest: without a saved choice "Newer" would
  // be selected, so getting "Older" can only come from the stored one.
  await(f.w.seedRepository().select(f.a.id, older.id));
  f.start();
  f.watchSelection(f.a.id);
  f.watchSelection(f.b.id);
  ASSERT_TRUE(spinUntil([&] { return f.selection(f.a.id).state().initialized; }));
  EXPECT_EQ(f.selection(f.a.id).state().selectedId, older.id) << "state.json decides";

  // Beta keeps a draft across the switches; Alpha reads its saved choice anew on return.
  ASSERT_TRUE(f.activate(f.b));
  ASSERT_TRUE(spinUntil([&] { return f.selection(f.b.id).state().initialized; }));
  f.selection(f.b.id).newConversation();
  const std::string betaDraft = f.selection(f.b.id).state().draftKey;
  // Alpha's stored choice changes while Beta is active and without going through Alpha's
  // selection, which still holds "Older". Only a new read on return can yield "Newer".
  await(f.w.seedRepository().select(f.a.id, newer.id));
  ASSERT_TRUE(f.activate(f.a));
  ASSERT_TRUE(spinUntil([&] { return f.selection(f.a.id).state().selectedId == newer.id; }));
  ASSERT_TRUE(f.activate(f.b));
  // Beta's conversation list is empty here, so the kept draft key is the real proof: a newly
  // started draft would have another one.
  EXPECT_FALSE(f.selection(f.b.id).state().selectedId);
  EXPECT_EQ(f.selection(f.b.id).state().draftKey, betaDraft);
}

TEST(ConversationSidebarTest, ANewConversationFromTheDraftTakesItsPlaceWithTheTypedText) {
  SidebarFixture f;
  f.w.storeConversation(f.a.id, "Older", 30);
  f.start();
  f.watchSelection(f.a.id);
  ASSERT_TRUE(spinUntil([&] { return f.selection(f.a.id).state().initialized; }));
  f.selection(f.a.id).newConversation();
  const std::string draft = f.selection(f.a.id).state().draftKey;
  const auto store = f.w.container->read(assistant::agentComposerStoreProvider);
  assistant::ComposerValue typed;
  typed.text = QStringLiteral("Trim the silence");
  // No conversation id addresses the composer of the project's draft; the same text is looked up
  // under the new conversation's id below.
  store->input(f.a.id, std::nullopt)->setValue(typed);

  const auto started = f.w.storeConversation(f.a.id, "Trim the silence", 0);
  // The key passed equals the selection's current draft key, which is what lets the stored
  // conversation take over the selection as well as the listing.
  await(f.sidebar().updateListing(started, draft));
  EXPECT_EQ(titles(f.snapshot().group(f.a.id)).front(), "Trim the silence");
  EXPECT_EQ(f.selection(f.a.id).state().selectedId, started.id);
  EXPECT_EQ(store->input(f.a.id, started.id)->text(), QStringLiteral("Trim the silence"));
  // The choice also reaches the project's state file, so it is there for the next time the
  // selection is read.
  EXPECT_NE(f.w.stateFile(f.a.id).find(started.id), std::string::npos) << "remembered";

  // Another draft key (an earlier draft) only updates the listing.
  const auto other = f.w.storeConversation(f.a.id, "Elsewhere", 0);
  await(f.sidebar().updateListing(other, "some-old-draft"));
  EXPECT_EQ(titles(f.snapshot().group(f.a.id)).front(), "Elsewhere");
  // "Elsewhere" now leads the list, yet the selection does not follow it, because the key given is
  // not that of the current draft.
  EXPECT_EQ(f.selection(f.a.id).state().selectedId, started.id);
}

TEST(ConversationSidebarTest, TrashingTheSelectedConversationForgetsItAndStartsADraft) {
  SidebarFixture f;
  const auto chosen = f.w.storeConversation(f.a.id, "Chosen", 5);
  f.start();
  f.watchSelection(f.a.id);
  // Nothing was saved as a choice; the conversation is selected because it is the only one and so
  // the newest.
  ASSERT_TRUE(spinUntil([&] { return f.selection(f.a.id).state().selectedId == chosen.id; }));
  const std::string draftBefore = f.selection(f.a.id).state().draftKey;
  await(f.sidebar().trash(chosen));
  // The comparison is exact: the file stays in place with an explicit null instead of being
  // deleted.
  EXPECT_EQ(f.w.stateFile(f.a.id), R"({"version":1,"conversationId":null})");
  EXPECT_FALSE(f.selection(f.a.id).state().selectedId);
  // A different key shows that trashing began a new draft and did not go back to the earlier one.
  EXPECT_NE(f.selection(f.a.id).state().draftKey, draftBefore);
  EXPECT_TRUE(titles(f.snapshot().group(f.a.id)).empty());
  EXPECT_EQ(titles(&f.snapshot().trashed), std::vector<std::string>{"Chosen"});

  await(f.sidebar().restore(chosen));
  EXPECT_EQ(titles(f.snapshot().group(f.a.id)), std::vector<std::string>{"Chosen"});
  EXPECT_TRUE(f.snapshot().trashed.empty());
}

TEST(ConversationSidebarTest, AFailedReloadKeepsTheListsAndSaysSoUntilOneSucceeds) {
  SidebarFixture f;
  f.w.storeConversation(f.a.id, "Kept", 5);
  f.start();
  // The project's folder turns into a file: its listing cannot be read.
  const fs::path folder = f.w.conversationsFolder() / velmor::agent::base64UrlWithoutPadding(f.a.id);
  const fs::path aside = f.w.folder.path() / "aside";
  // Moved aside rather than deleted, so the same conversation can be put back for the second half.
  // The braces below close the file before the reload looks at the path.
  fs::rename(folder, aside);
  { std::ofstream(folder) << "not a folder"; }
  await(f.sidebar().reload());
  EXPECT_TRUE(f.snapshot().reloadFailed);
  EXPECT_EQ(titles(f.snapshot().group(f.a.id)), std::vector<std::string>{"Kept"});

  // The file has to go first, as a directory cannot be renamed over a regular file.
  fs::remove(folder);
  fs::rename(aside, folder);
  await(f.sidebar().reload());
  EXPECT_FALSE(f.snapshot().reloadFailed);
}

TEST(ConversationSidebarTest, AReloadThatASwitchOvertookIsDropped) {
  // The repository's second making waits for the test: a reload after the invalidation is slow.
  auto builds = std::make_shared<int>(0);
  auto gate = std::make_shared<async::Completer<>>();
  ProjectsWorld::Options options;
  options.overrides.push_back(ia::conversationRepositoryProvider.overrideWith(
      [builds, gate](providers::Ref& ref) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
        // Counts the makings: the first gives 1 and is not held, the second gives 2 and waits for
        // the gate. The counter is shared because the override keeps its own copy of the pointer.
        const bool held = ++*builds > 1;
        // The coroutine takes its values as parameters, which are kept in its frame. Captures
        // would belong to this temporary lambda, which is gone after the return statement while
        // the coroutine may still be suspended.
        return
            [](std::shared_ptr<ia::ConversationLocation> location, async::Executor& executor,
               std::optional<async::SharedFuture<>> open) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
              if (open) co_await *open;
              auto loading = location->load();
              co_return std::make_shared<ia::ConversationRepository>(executor, co_await std::move(loading));
            }(ref.read(ia::conversationLocationProvider), ref.container().executor(),
                                                          held ? std::optional(gate->future()) : std::nullopt);
      }));
  ProjectsWorld w(std::move(options));
  const auto b = w.makeProject("Beta");
  const auto a = w.makeProject("Alpha");
  w.storeConversation(b.id, "Beta binned", 4, /*trashed=*/true);
  auto& sidebar = w.container->notifier(conversationSidebarProvider);
  w.watching.push_back(w.container->listen(conversationSidebarProvider, [](const auto*, const auto&) {}));
  ASSERT_TRUE(spinUntil([&] { return sidebar.snapshot() != nullptr; }));
  ASSERT_EQ(sidebar.snapshot()->projectId, a.id);

  // The next use of the repository makes it anew, which is the making held by the gate. The first
  // lists above were read through the one that was not held.
  w.container->invalidate(ia::conversationRepositoryProvider);
  auto reloading = async::SharedFuture<>::from(sidebar.reload());  // for Alpha, held
  ASSERT_TRUE(await(w.projects().open(b.path, {.expectedId = b.id})));
  // Opened only after the switch to Beta is complete, so Alpha's reload is certain to finish while
  // another project is active.
  gate->complete();
  ASSERT_TRUE(spinUntil([&] { return reloading.isCompleted(); }));
  // Alpha has no trashed conversation, so a filled trash can only be Beta's and marks its context
  // as loaded.
  ASSERT_TRUE(spinUntil([&] { return !sidebar.snapshot()->trashed.empty(); }));
  // Gives a late result time to land; checked at once, the snapshot could still be overwritten
  // afterwards.
  settle();
  EXPECT_EQ(sidebar.snapshot()->projectId, b.id) << "Alpha's late reload changed nothing";
  EXPECT_EQ(sidebar.snapshot()->trashed.front().title, "Beta binned");
}

TEST(ConversationSidebarTest, TheNavigationWaitsForTheFirstListsAndAnUnusableFolderFailsThem) {
  // The parent folder does not exist either, so the conversation location is unusable from the
  // first load.
  ProjectsWorld w({.conversationLocation = "/nonexistent/velmor-conversations"});
  w.makeProject("Alpha");
  w.watching.push_back(w.container->listen(workspace::workspaceNavigationProvider, [](const auto*, const auto&) {}));
  ASSERT_TRUE(spinUntil([&] { return w.container->read(workspace::workspaceNavigationProvider).ready; }))
      << "ready after the sidebar settled, even as a failure";
  const auto& value = w.container->read(conversationSidebarProvider);
  EXPECT_TRUE(value.hasError());
  // The failure is a settled state and not an error shown while another attempt runs.
  EXPECT_FALSE(value.isLoading);
}

}  // namespace
}  // namespace velmor::features::projects
