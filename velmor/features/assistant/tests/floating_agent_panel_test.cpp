// The floating assistant panel with real QTest drags, clicks and keys: how a released drag of the
// grab strip settles, what opens the conversation, what a closed region keeps out of reach, its
// attach button while the project is busy (beside the docked panel's), and its title.
#include <velmor/features/assistant/floating_agent_panel.hpp>

#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/conversation_test_support.hpp"
#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_message_list.hpp>
#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/integrations/agent/agent_runtime_factory.hpp>
#include <velmor/shared/resize_handle.hpp>

namespace velmor::features::assistant {
namespace {

using testing::ChatWorld;
using testing::Protocol;

// Plays the panel's owner. The panel reports toggles and docking through callbacks, and this view
// keeps the open flag, counts the calls and hands back a fresh config after a toggle, so a test
// sees the full round trip.
struct FloatingView {
  explicit FloatingView(ChatWorld& world, bool open, AgentConversationSelection selection = {std::nullopt, "d1", true},
                        bool settle = true)
      : c(world),
        store(world.container.read(agentComposerStoreProvider)),
        open_(open),
        selection_(std::move(selection)) {
    window.resize(520, 600);
    panel = new FloatingAgentPanel(world.container, config(), &window);
    // The region's largest height is worked out from this maximum, 560 less the bottom reserve.
    panel->setMaximumHeight(560);
    panel->setGeometry(0, 0, 520, 560);
    window.show();
    // Without settling, the constructor returns before waiting for the runtime to load, which lets
    // a test see what the panel shows until then.
    if (!settle) return;
    (void)c.w.pump([&] { return !c.container.read(integrations::agent::agentRuntimeProvider).isLoading; });
    QCoreApplication::processEvents();
  }
  FloatingAgentPanel::Config config() {
    FloatingAgentPanel::Config config;
    config.projectState = state;
    config.selection = selection_;
    config.input = store->input(state.activeProjectId, selection_.selectedId);
    // A draft has no selected id, so its composer is kept under the draft key, "d1" by default,
    // while the input is looked up with the empty id.
    config.composer = store->composer(state.activeProjectId, selection_.selectedId.value_or(selection_.draftKey));
    config.conversationOpen = open_;
    // The flag must flip before the config is rebuilt, or the panel would be told its old state.
    // The callback captures this, so the view must stay where it was built.
    config.onToggleConversation = [this] {
      ++toggles;
      open_ = !open_;
      panel->setConfig(this->config());
    };
    config.onDock = [this] { ++docks; };
    return config;
  }
  void setState(AssistantProjectState next) {
    state = std::move(next);
    panel->setConfig(config());
  }
  // The reveal animation has settled.
  bool settled() {
    // False means the wait ran out, so callers assert on it before they read the final reveal.
    return c.w.pump([&] { return panel->revealAnimation()->state() == QAbstractAnimation::Stopped; });
  }
  // A press on the grab strip, a move of `dy` and a release.
  void drag(int dy) {
    QWidget* handle = panel->resizeHandle();
    const QPoint from = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, from);
    // A negative dy moves up and raises the reveal, a positive one lowers it, and 0 makes a tap.
    // The move event is built by hand with the left button held, as in a real drag.
    const QPoint to = from + QPoint(0, dy);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(handle->mapToGlobal(to)), Qt::NoButton, Qt::LeftButton,
                     {});
    QCoreApplication::sendEvent(handle, &move);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, to);
  }
  [[nodiscard]] const ChatState& chat() { return c.state(*panel->chatKey()); }

  ChatWorld& c;
  std::shared_ptr<AgentComposerStore> store;
  AssistantProjectState state = ChatWorld::projectState();
  bool open_;
  AgentConversationSelection selection_;
  int toggles = 0;
  int docks = 0;
  // Declared after the state the callbacks touch, so the window and its child panel are destroyed
  // before it.
  QWidget window;
  FloatingAgentPanel* panel = nullptr;
};

TEST(FloatingAgentPanelTest, AReleasedDragSettlesOpenFromThirtyFivePercentOn) {
  struct Case {
    bool open;
    double releasedAt;
    bool opensAfter;
  };
  for (const Case& k :
       {Case{false, 0.40, true}, Case{false, 0.30, false}, Case{true, 0.30, false}, Case{true, 0.50, true}}) {
    ChatWorld c({});
    FloatingView view(c, k.open);
    const int maximum = view.panel->maximumRegionHeight();
    ASSERT_EQ(maximum, 560 - FloatingAgentPanel::kBottomReserve);
    const double start = k.open ? 1.0 : 0.0;
    // Screen y grows downwards, hence the minus. From closed to 0.40 the pointer moves up by 0.4
    // of the maximum; from open to 0.30 it is -(0.30 - 1) = 0.7 of it, downwards. Rounding to
    // whole pixels is why the reveal is compared with a tolerance.
    view.drag(static_cast<int>(std::lround(-(k.releasedAt - start) * maximum)));
    EXPECT_NEAR(view.panel->reveal(), k.releasedAt, 0.01) << "the drag itself sets the reveal";
    ASSERT_TRUE(view.settled());
    EXPECT_EQ(view.panel->config().conversationOpen, k.opensAfter) << k.open << " " << k.releasedAt;
    EXPECT_EQ(view.panel->reveal(), k.opensAfter ? 1.0 : 0.0);
    EXPECT_EQ(view.panel->region()->height(), k.opensAfter ? maximum : 0);
    // A drag that settles where it began reports nothing: closed released at 0.30 and open
    // released at 0.50 expect 0 toggles, the other two expect 1.
    EXPECT_EQ(view.toggles, k.open == k.opensAfter ? 0 : 1);
  }
}

TEST(FloatingAgentPanelTest, ATapOnTheStripOrTheFieldAndSendingOpenTheConversation) {
  ChatWorld c({testing::textReply(Protocol::chat, {"On it."})});
  FloatingView view(c, false);
  EXPECT_FALSE(view.panel->regionContent()->isVisible()) << "at 0 the content is hidden";
  EXPECT_EQ(view.panel->height(), 560);
  EXPECT_EQ(view.panel->heightForWidth(520), view.panel->region()->height() + 44) << "as low as its content";

  view.drag(0);  // a tap
  ASSERT_TRUE(view.settled());
  EXPECT_TRUE(view.panel->config().conversationOpen);
  EXPECT_EQ(view.panel->reveal(), 1.0);
  view.panel->collapseButton()->click();
  ASSERT_TRUE(view.settled());
  EXPECT_FALSE(view.panel->config().conversationOpen);

  // In a scrolling text widget the viewport receives the mouse, so the click goes there and not to
  // the field.
  QTest::mouseClick(view.panel->field()->viewport(), Qt::LeftButton);
  EXPECT_TRUE(view.panel->config().conversationOpen) << "a tap on the field while closed";
  view.panel->collapseButton()->click();
  ASSERT_TRUE(view.settled());

  view.panel->field()->setFocus();
  QTest::keyClicks(view.panel->field(), QStringLiteral("Add a title"));
  QTest::keyClick(view.panel->field(), Qt::Key_Return);
  EXPECT_TRUE(view.panel->config().conversationOpen) << "sending while closed";
  ASSERT_TRUE(c.w.pump([&] { return !view.chat().busy && view.chat().messages.size() == 2; }));
  // The reply's block may appear later than its message, so it gets a wait of its own.
  ASSERT_TRUE(c.w.pump([&] { return view.panel->messageList()->block(1) != nullptr; }));
  EXPECT_TRUE(view.panel->messageList()->block(1)->elapsedText().startsWith("Took "));
}

TEST(FloatingAgentPanelTest, AClosedRegionIsOutOfReachOfTabAndPointerButLooksTheSame) {
  ChatWorld c({});
  FloatingView view(c, true);
  ASSERT_TRUE(view.panel->contentReachable());
  view.panel->dockButton()->click();
  EXPECT_EQ(view.docks, 1);

  // Closing: during the animation the content still shows, but takes nothing.
  view.panel->collapseButton()->click();
  // Catches the closing animation midway; at 0 the content would be hidden and the checks below
  // would prove nothing.
  ASSERT_TRUE(c.w.pump([&] { return view.panel->reveal() < 0.9 && view.panel->reveal() > 0; }));
  EXPECT_FALSE(view.panel->contentReachable());
  EXPECT_TRUE(view.panel->regionContent()->isVisible());
  EXPECT_TRUE(view.panel->dockButton()->isEnabled()) << "not greyed out";
  QWidget* dock = view.panel->dockButton();
  // Through the window, as a real press is routed.
  const auto press = [&] {
    // Qt picks the receiver by position here. A click sent to the button itself would bypass that
    // and miss what the closed region keeps out.
    QTest::mouseClick(view.window.windowHandle(), Qt::LeftButton, {}, dock->mapTo(&view.window, dock->rect().center()));
  };
  press();
  EXPECT_EQ(view.docks, 1) << "the press went nowhere";
  view.panel->field()->setFocus();
  // Twelve presses bound the walk. The focus widget is fetched again each time, since a Tab may
  // move it.
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_FALSE(view.panel->regionContent()->isAncestorOf(QApplication::focusWidget()))
        << QApplication::focusWidget()->objectName().toStdString();
  }
  ASSERT_TRUE(view.settled());
  EXPECT_FALSE(view.panel->regionContent()->isVisible());

  // Open again, everything is back.
  view.panel->field()->setFocus();
  view.drag(0);
  ASSERT_TRUE(view.settled());
  EXPECT_TRUE(view.panel->contentReachable());
  // The count goes from 1 to 2, so the press swallowed earlier was not delivered late.
  press();
  EXPECT_EQ(view.docks, 2);
  bool reached = false;
  for (int i = 0; i < 12 && !reached; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached = view.panel->regionContent()->isAncestorOf(QApplication::focusWidget());
  }
  EXPECT_TRUE(reached);
}

TEST(FloatingAgentPanelTest, AttachingWaitsForABusyProjectWhileTheDockedPanelDoesNot) {
  ChatWorld c({});
  FloatingView view(c, false);
  EXPECT_TRUE(view.panel->attachButton()->isEnabled());
  AssistantProjectState busy = ChatWorld::projectState();
  busy.projectBusy = true;
  // The floating panel gets its project state through the config, while the docked one below is
  // handed no such state beside the container, so both places are made busy.
  c.projects->setState(busy);
  view.setState(busy);
  EXPECT_FALSE(view.panel->attachButton()->isEnabled());

  const std::shared_ptr<AgentComposerStore> store = c.container.read(agentComposerStoreProvider);
  AgentChatPanel docked(c.container, {.projectId = "p1",
                                      .timelineId = "t1",
                                      .input = store->input(std::string("p1"), std::nullopt),
                                      .composer = store->composer(std::string("p1"), "d1"),
                                      .draftKey = "d1"});
  EXPECT_TRUE(docked.attachButton()->isEnabled());
}

TEST(FloatingAgentPanelTest, TheTitleIsTheListedOneUntilTheChatHasItsOwnAndNewConversationForADraft) {
  ChatWorld c({});
  auto navigation = std::make_shared<testing::TestNavigation>();
  // The override goes in when a world is built, so the navigation needs a second world; the first
  // serves the draft at the end.
  ChatWorld listedWorld({}, {agentConversationNavigationProvider.overrideWithValue(
                                std::shared_ptr<AgentConversationNavigation>(navigation))});
  const ConversationMetadata begun =
      listedWorld.w.finish(listedWorld.w.repository->begin("p1", "Stored title", "prov", "m1", "t1"));
  // The listed title differs from the stored one, which shows the source the panel uses at each
  // moment.
  navigation->lists["p1"] = {testing::listed(begun.id, "Listed title")};
  FloatingView view(listedWorld, true, {begun.id, "d1", true}, false);
  EXPECT_EQ(view.panel->title(), "Listed title") << "before the chat has the metadata";
  ASSERT_TRUE(listedWorld.w.pump([&] { return view.panel->chatView().conversation.has_value(); }));
  EXPECT_EQ(view.panel->title(), "Stored title");

  FloatingView draft(c, true);
  EXPECT_EQ(draft.panel->title(), "New conversation");
  ASSERT_NE(draft.panel->titleTrigger(), nullptr);
  EXPECT_EQ(draft.panel->titleTrigger()->objectName(), "agent-floating-title");
}

}  // namespace
}  // namespace velmor::features::assistant
