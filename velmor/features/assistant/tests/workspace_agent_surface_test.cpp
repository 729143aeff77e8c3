// The workspace surface over real turns: a draft that becomes a conversation gives the docked
// panel a new widget of the conversation's key, while the floating panel keeps its object and
// takes the conversation's input; a creation reported after the selection moved selects nothing.
#include <velmor/features/assistant/workspace_agent_surface.hpp>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "support/conversation_test_support.hpp"
#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_message_list.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/features/assistant/floating_agent_panel.hpp>
#include <velmor/integrations/agent/agent_runtime_factory.hpp>

namespace velmor::features::assistant {
namespace {

using testing::ChatWorld;
using testing::Protocol;

// Runs an assistant surface against a scripted chat reply and checks which panel it shows and what
// that panel is bound to. The world owns a provider container whose navigation is replaced by a
// test one; the tests read selections, recorded updates and conversation lists from that object,
// and the surface works through the same container. A test that runs a turn builds its surface on
// the host, shows the host, settles the runtime, then types through the visible panel's field and
// waits for the conversation to be selected. The surface must be declared after the world, so that
// it goes first.
struct SurfaceWorld {
  SurfaceWorld()
      : navigation(std::make_shared<testing::TestNavigation>()),
        c({testing::textReply(Protocol::chat, {"Done."})},
          {agentConversationNavigationProvider.overrideWithValue(
              std::shared_ptr<AgentConversationNavigation>(navigation))}) {
    // The store can only come from the finished container, while the container needs the
    // navigation to be built, so the two are joined here.
    navigation->setStore(c.container.read(agentComposerStoreProvider));
    host.resize(480, 600);
  }
  // The pump's result is dropped: if the runtime never finishes loading, a later assertion has to
  // show it.
  void settle() {
    (void)c.w.pump([&] { return !c.container.read(integrations::agent::agentRuntimeProvider).isLoading; });
    QCoreApplication::processEvents();
  }
  // Sends through the field of whichever panel shows and waits until the turn ended.
  void send(ComposerTextField* field, const ChatKey& key) {
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Make it shorter"));
    QTest::keyClick(field, Qt::Key_Return);
    // Idle alone would not prove a finished turn, since a draft that has not started is idle too;
    // a recorded update shows the conversation was created. Updates are not cleared here, so a
    // second send in the same world would find that half already met.
    ASSERT_TRUE(c.w.pump([&] { return !navigation->updates.empty() && !c.state(key).busy; }));
    // Callers dereference the selected id right after this returns.
    ASSERT_TRUE(c.w.pump([&] { return navigation->selection(std::string("p1")).selectedId.has_value(); }));
    QCoreApplication::processEvents();
  }

  // Declared before the chat world because members are initialised in declaration order and the
  // world's override copies this pointer.
  std::shared_ptr<testing::TestNavigation> navigation;
  ChatWorld c;
  QWidget host;
};

TEST(WorkspaceAgentSurfaceTest, ADraftBecomingAConversationReKeysTheDockedPanel) {
  SurfaceWorld s;
  WorkspaceAgentSurface surface(s.c.container, ChatWorld::projectState(), &s.host);
  surface.resize(s.host.size());
  s.host.show();
  s.settle();
  const std::string draftKey = surface.selection().draftKey;
  // A guarded pointer turns null when the panel is destroyed, which the later check relies on.
  QPointer<AgentChatPanel> draftPanel = surface.dockedPanel();
  ASSERT_TRUE(draftPanel);
  EXPECT_EQ(draftPanel->config().draftKey, draftKey);
  // Holding a share keeps the composer alive past its panel, so the later pointer comparison
  // cannot match a new object at a reused address.
  const std::shared_ptr<AgentComposerController> draftComposer = draftPanel->composer();

  s.send(draftPanel->field(), {"p1", std::nullopt, draftKey});
  const std::string id = *surface.selection().selectedId;
  EXPECT_EQ(s.navigation->updates.front(), std::make_pair(id, std::optional<std::string>(draftKey)));
  EXPECT_TRUE(draftPanel.isNull()) << "the draft's panel is gone";
  AgentChatPanel* panel = surface.dockedPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->config().conversationId, id);
  EXPECT_EQ(panel->config().draftKey, std::nullopt);
  EXPECT_EQ(panel->composer(), draftComposer) << "the conversation's composer (the draft's, moved)";
  // Two messages: the typed one and the scripted "Done."
  ASSERT_TRUE(s.c.w.pump([&] { return panel->messageList()->messageCount() == 2; }));
  ASSERT_TRUE(s.c.w.pump([&] { return panel->messageList()->distanceToEnd() == 0; })) << "at the end";
  EXPECT_EQ(s.navigation->lists["p1"].front().id, id) << "the conversation tops the history";

  // Another project state of the same key keeps the panel and passes the new timeline.
  AssistantProjectState other = ChatWorld::projectState();
  other.openTimelineId = std::nullopt;
  surface.setProjectState(other);
  EXPECT_EQ(surface.dockedPanel(), panel);
  EXPECT_FALSE(panel->sendButton()->isEnabled());
}

TEST(WorkspaceAgentSurfaceTest, TheFloatingPanelKeepsItsObjectAndTakesTheConversationsInput) {
  SurfaceWorld s;
  int docks = 0;
  // Declared ahead of its assignment because the toggle callback captures the variable by
  // reference and reads it only when called.
  AgentPanelPresentation* presentation = nullptr;
  presentation = new AgentPanelPresentation(&s.host, {true,
                                                      [&] {
                                                        // Works on a copy and hands it back through update;
                                                        // one toggle takes the open flag from true to false.
                                                        AgentPanelPresentation::Values v = presentation->values();
                                                        v.conversationOpen = !v.conversationOpen;
                                                        presentation->update(std::move(v));
                                                      },
                                                      [&] { ++docks; }});
  // The surface is not handed the presentation; the two share only the host as parent.
  WorkspaceAgentSurface surface(s.c.container, ChatWorld::projectState(), &s.host);
  surface.resize(s.host.size());
  s.host.show();
  s.settle();
  FloatingAgentPanel* floating = surface.floatingPanel();
  ASSERT_NE(floating, nullptr);
  EXPECT_EQ(surface.dockedPanel(), nullptr);
  const std::string draftKey = surface.selection().draftKey;

  s.send(floating->field(), {"p1", std::nullopt, draftKey});
  const std::string id = *surface.selection().selectedId;
  EXPECT_EQ(surface.floatingPanel(), floating) << "one floating panel while it floats";
  EXPECT_EQ(floating->config().selection.selectedId, id);
  const std::shared_ptr<AgentComposerStore> store = s.c.container.read(agentComposerStoreProvider);
  // Compared with the store's entries for the new id, so a panel still bound to the draft's
  // entries would fail.
  EXPECT_EQ(floating->config().input, store->input(std::string("p1"), id));
  EXPECT_EQ(floating->config().composer, store->composer(std::string("p1"), id));

  // The presentation's open flag reaches the panel; docking is the presentation's.
  presentation->toggleConversation();
  EXPECT_FALSE(floating->config().conversationOpen);
  floating->dockButton()->click();
  // The dock callback only counts, so the panel is expected to go on floating after the click.
  EXPECT_EQ(docks, 1) << "the presentation's dock action";
  EXPECT_EQ(surface.floatingPanel(), floating);
}

TEST(WorkspaceAgentSurfaceTest, ACreationAfterTheSelectionMovedToAnotherDraftSelectsNothing) {
  SurfaceWorld s;
  WorkspaceAgentSurface surface(s.c.container, ChatWorld::projectState(), &s.host);
  const std::string first = surface.selection().draftKey;
  // Copied while the first draft is selected; it stays callable whatever becomes of that panel,
  // and stands in for a creation reported late, with no turn run.
  const auto onCreated = surface.dockedPanel()->config().onCreated;
  s.navigation->newConversation();
  const std::string second = surface.selection().draftKey;
  // With equal keys the late report would belong to the current draft and the checks below would
  // prove nothing.
  ASSERT_NE(first, second);
  EXPECT_EQ(surface.dockedPanel()->config().draftKey, second);
  onCreated(testing::listed("c9", "Late"));
  // The update carries the draft the conversation came from, here the first, not the one selected
  // now.
  EXPECT_EQ(s.navigation->updates.back(), std::make_pair(std::string("c9"), std::optional<std::string>(first)));
  EXPECT_EQ(surface.selection().selectedId, std::nullopt);
  EXPECT_EQ(surface.selection().draftKey, second);
  EXPECT_EQ(s.navigation->lists["p1"].front().id, "c9") << "listed all the same";
}

}  // namespace
}  // namespace velmor::features::assistant
