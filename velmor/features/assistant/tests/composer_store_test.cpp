/*
 * These tests cover how composer drafts and attachments are kept per project and conversation, and
 * how media files are imported into them. The store hands out one text document and one attachment
 * controller for a key, moves them when a draft becomes a conversation and disposes controllers it
 * drops. A controller asks the picker for files, passes them to the project and attaches the
 * resulting assets. Picks and imports are held open by the fixture and the test projects, so a
 * test can act while one is in flight and then let it finish.
 */
#include <gtest/gtest.h>

#include "support/assistant_test_support.hpp"
#include <velmor/features/assistant/agent_composer_store.hpp>

namespace velmor::features::assistant {
namespace {

using integrations::platform::LocalMediaFile;
using testing::TestProjects;

// Project "p" is the active one and starts with asset m1, whose file is /media/clip.mp4. The
// members are initialised in declaration order: the store's factory receives projects and a
// callback that uses picks, so both are declared before the store and destroyed after it.
struct ComposerStoreFixture : ::testing::Test {
  ComposerStoreFixture()
      : projects(std::make_shared<TestProjects>(
            AssistantProjectState{"p", {}, {testing::asset("m1", "Clip", "video", "file:///media/clip.mp4")}, false})),
        store(composerControllerFactory(projects, [this] { return pickNext(); }, [] { return true; })) {}

  // Each call adds a completer and waits on its future, so the pick stays open until the test
  // completes it. The future is taken before the wait, which binds the call to its own completer
  // even if more are added later.
  async::Task<ComposerFiles> pickNext() {
    picks.emplace_back();
    auto picked = picks.back().future();
    co_return co_await picked;
  }

  std::shared_ptr<TestProjects> projects;
  // Appending to a deque leaves references to its existing elements valid, so earlier completers
  // are not moved when another pick starts.
  std::deque<async::Completer<ComposerFiles>> picks;
  AgentComposerStore store;
};

TEST_F(ComposerStoreFixture, ADraftTypedWithoutAProjectMovesIntoTheFirstProjectsDraft) {
  auto orphan = store.input(std::nullopt, std::nullopt);
  orphan->setValue({QStringLiteral("hello"), ComposerSelection::collapsed(5), {}});
  // The project receives the very same document object, not a copy of the text, so a view bound to
  // it stays connected.
  EXPECT_EQ(store.input(std::string("p"), std::nullopt), orphan);
  EXPECT_EQ(store.input(std::string("p"), std::nullopt)->text(), QStringLiteral("hello"));
  EXPECT_NE(store.input(std::nullopt, std::nullopt), orphan) << "the no-project draft starts anew";
  // Project p already has a draft, so asking for it next must leave this new text alone. It waits
  // for q, the next project without a draft.
  store.input(std::nullopt, std::nullopt)->setValue({QStringLiteral("later"), ComposerSelection::collapsed(5), {}});
  (void)store.input(std::string("p"), std::nullopt);
  EXPECT_EQ(store.input(std::string("q"), std::nullopt)->text(), QStringLiteral("later"));
  EXPECT_EQ(store.input(std::string("p"), std::nullopt)->text(), QStringLiteral("hello")) << "p keeps its own";
  EXPECT_EQ(store.input(std::string("p"), std::string("c1")), store.input(std::string("p"), std::string("c1")));
}

TEST_F(ComposerStoreFixture, PromotingADraftMovesItsTextAndAttachmentsToTheConversation) {
  const std::optional<std::string> p = "p";
  auto draft = store.input(p, std::nullopt);
  draft->setValue({QStringLiteral("cut it"), ComposerSelection::collapsed(6), {}});
  auto controller = store.composer(p, "draft-1");
  controller->attach(projects->state()->assets.front());
  // The target conversation gets a controller beforehand, so the promotion has something to
  // replace and must dispose it.
  auto stale = store.composer(p, "c1");
  store.promoteDraft(p, "draft-1", "c1");
  EXPECT_EQ(store.input(p, std::string("c1")), draft);
  EXPECT_EQ(store.composer(p, "c1"), controller);
  EXPECT_EQ(controller->attachments().size(), 1u);
  EXPECT_TRUE(stale->disposed()) << "the controller it replaced";
  EXPECT_EQ(store.input(p, std::nullopt)->text(), QString()) << "the next draft starts empty";
  EXPECT_NE(store.composer(p, "draft-1"), controller);

  // Without a project draft, the shared draft becomes the conversation's and is replaced.
  store.promoteDraft(std::string("q"), "draft-2", "c2");
  auto promoted = store.input(std::string("q"), std::string("c2"));
  // If the first promotion left its document behind as the shared draft, c3 would receive the same
  // object as c2.
  store.promoteDraft(std::string("q"), "draft-3", "c3");
  EXPECT_NE(store.input(std::string("q"), std::string("c3")), promoted);
  // Removal disposes the conversation's controller and forgets its document, so a later request
  // for the same id starts from a new one.
  store.removeConversation(p, "c1");
  EXPECT_TRUE(controller->disposed());
  EXPECT_NE(store.input(p, std::string("c1")), draft);
}

TEST_F(ComposerStoreFixture, APickWhileAnImportRunsGivesNothingAndDuplicatesAreNotAttached) {
  auto controller = store.composer(std::string("p"), "c1");
  controller->attach(projects->state()->assets.front());
  controller->attach(projects->state()->assets.front());
  ASSERT_EQ(controller->attachments().size(), 1u);
  // The picker has not answered, so the call is suspended and the controller counts as importing.
  auto first = controller->pickAttachments();
  EXPECT_TRUE(controller->importing());
  // The second call ends at once with no value. The picks count of 1 shows that the picker was not
  // opened again.
  auto second = controller->pickAttachments();
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.result(), std::nullopt);
  EXPECT_EQ(picks.size(), 1u);
  // The first path is the file of m1, so that asset is reused; the second becomes imported-1. The
  // result and the feedback count both files, while the attachments gain only the new one because
  // m1 was already there. Completing the future resumes the waiting call before complete()
  // returns.
  picks.front().complete(ComposerFiles{LocalMediaFile{"/media/clip.mp4"}, LocalMediaFile{"/media/new.mp4"}});
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.result()->selected.size(), 2u);
  EXPECT_FALSE(controller->importing());
  std::vector<QString> ids;
  for (const auto& a : controller->attachments()) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<QString>{"m1", "imported-1"})) << "the reused asset once";
  EXPECT_EQ(projects->feedback, (std::vector<std::string>{"result 2"}));
}

TEST_F(ComposerStoreFixture, AConversationDeletedDuringItsImportGetsNothing) {
  auto controller = store.composer(std::string("p"), "c1");
  int told = 0;
  controller->addListener([&] { ++told; });
  // The import now stays in flight until release(), which leaves room to delete the conversation
  // in between.
  projects->hold();
  auto run = controller->importAttachments({LocalMediaFile{"/media/late.mp4"}});
  ASSERT_FALSE(run.done());
  // Starting the import may itself have notified, so the comparison uses the count from just
  // before the removal.
  const int before = told;
  store.removeConversation(std::string("p"), "c1");
  projects->release();
  ASSERT_TRUE(run.done());
  EXPECT_TRUE(controller->attachments().empty());
  EXPECT_EQ(told, before) << "no listener after disposal";
  EXPECT_TRUE(projects->feedback.empty());
  // A disposed controller also turns down a new import, with an immediate empty result.
  auto refused = controller->importAttachments({LocalMediaFile{"/media/again.mp4"}});
  EXPECT_EQ(refused.result(), std::nullopt);
}

// A refusal gives an empty result, whereas a failed import throws out of the task. Only the
// failure leaves a feedback entry.
TEST_F(ComposerStoreFixture, ImportsAreRefusedWhileTheProjectCannotTakeThemAndFailuresAreRecorded) {
  auto controller = store.composer(std::string("p"), "c1");
  projects->setLoading("p", true);
  EXPECT_EQ(controller->importAttachments({LocalMediaFile{"/media/a.mp4"}}).result(), std::nullopt);
  projects->setLoading("p", false);
  auto busy = projects->state();
  busy->projectBusy = true;
  projects->setState(busy);
  EXPECT_EQ(controller->importAttachments({LocalMediaFile{"/media/a.mp4"}}).result(), std::nullopt);
  EXPECT_EQ(store.composer(std::string("q"), "c1")->importAttachments({LocalMediaFile{"/media/a.mp4"}}).result(),
            std::nullopt)
      << "not the active project";
  busy->projectBusy = false;
  projects->setState(busy);
  projects->failNext();
  // The error is recorded as feedback and still reaches the caller through result(). The importing
  // flag is cleared on this path too; otherwise later picks would be refused.
  auto failing = controller->importAttachments({LocalMediaFile{"/media/a.mp4"}});
  EXPECT_THROW((void)failing.result(), std::runtime_error);
  EXPECT_EQ(projects->feedback, (std::vector<std::string>{"failure import failed"}));
  EXPECT_FALSE(controller->importing());
  // Of the attempts above, just the failing one got as far as the project.
  EXPECT_TRUE(projects->imports.size() == 1u);

  int told = 0;
  controller->addListener([&] { ++told; });
  controller->remove(QStringLiteral("absent"));
  EXPECT_EQ(told, 1) << "remove notifies also when nothing matched";
  // This call raises the count to 2. The one after dispose() reaches no listener, so the count
  // stays there while the flag remains set.
  controller->useDraftModel();
  controller->dispose();
  controller->useDraftModel();
  EXPECT_TRUE(controller->usingDraftModel());
  EXPECT_EQ(told, 2);
}

}  // namespace
}  // namespace velmor::features::assistant
