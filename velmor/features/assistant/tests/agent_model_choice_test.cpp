// Model choice in both panels: which providers are offered, which model is current and whether a
// turn can use it, the two menus over a real settings database, a choice that fails to save, and
// a choice made without a project.
#include <velmor/features/assistant/agent_model_choice.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/conversation_test_support.hpp"
#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/features/assistant/floating_agent_panel.hpp>
#include <velmor/integrations/agent/agent_runtime_factory.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/menu.hpp>

namespace velmor::features::assistant {
namespace {

using testing::ChatWorld;
using testing::Protocol;

// Builds a provider with just the fields these tests vary. The id is copied into p.id rather than
// moved because the name is put together from it on the next line, so "a" gives "Provider a".
ia::AgentProviderSettings provider(std::string id, std::string apiType, bool enabled, std::vector<std::string> models) {
  ia::AgentProviderSettings p;
  p.id = id;
  p.name = "Provider " + id;
  p.apiType = std::move(apiType);
  p.enabled = enabled;
  for (std::string& m : models) p.models.push_back(ia::testing::model(std::move(m)));
  return p;
}

TEST(AgentModelStateTest, OnlyEnabledProvidersOfTheThreeTypesWithModelsAreOffered) {
  ia::AgentSettingsState settings;
  settings.enabled = true;
  // Each rejected provider fails for one reason of its own, so a wrong list points at the broken
  // check: b has no models, c is disabled and d has an API type that is not offered. The accepted
  // a, e and f cover the three offered types, and f shows that b, of the same type, is dropped for
  // its empty model list. The expected ids also fix the order as that of the settings.
  settings.providers = {
      provider("a", "openAiChatCompletions", true, {"a1"}),   provider("b", "openAiResponses", true, {}),
      provider("c", "anthropicMessages", false, {"c1"}),      provider("d", "geminiGenerate", true, {"d1"}),
      provider("e", "anthropicMessages", true, {"e1", "e2"}), provider("f", "openAiResponses", true, {"f1"})};
  std::vector<std::string> offered;
  for (const auto& p : usableAgentProviders(&settings)) offered.push_back(p.id);
  EXPECT_EQ(offered, (std::vector<std::string>{"a", "e", "f"}));
  // Settings that are not there yet come in as a null pointer and must give an empty list.
  EXPECT_TRUE(usableAgentProviders(nullptr).empty());
}

TEST(AgentModelStateTest, TheConversationsModelBindsThePanelUntilTheDraftChoseItsOwn) {
  ia::AgentSettingsState settings;
  settings.enabled = true;
  settings.providers = {provider("a", "openAiChatCompletions", true, {"a1", "a2"})};
  settings.selectedProviderId = "a";
  settings.selectedModelId = "a2";
  ConversationMetadata onA1 = testing::listed("c1", "One");
  onA1.providerId = "a";
  onA1.modelId = "a1";
  // Copied after onA1 is filled in, so the model is still a1 and the provider id is the sole
  // difference between the two conversations.
  ConversationMetadata onGone = onA1;
  onGone.providerId = "gone";

  // The first four fields after the name are inputs to agentModelState, the last three are the
  // expected result. The conversation pointers refer to locals of the test, which outlive the
  // loop.
  struct Case {
    const char* name;
    const ConversationMetadata* conversation;
    bool selected;
    bool usingDraftModel;
    bool runtime;
    const char* model;
    bool bound;
    bool available;
  };
  // The rows work best read in pairs. With no conversation, the model is a2 from the settings and
  // availability follows the runtime flag. With onA1 shown, its own a1 wins and is available even
  // though the runtime flag is false. A selected conversation without metadata still binds the
  // panel, so a2 is named but unavailable; setting usingDraftModel on that same row releases the
  // binding and makes a2 available. A missing provider keeps the name a1 but cannot be used.
  for (const Case& k : {
           Case{"draft", nullptr, false, false, true, "a2", false, true},
           Case{"draft without runtime", nullptr, false, false, false, "a2", false, false},
           Case{"shown conversation", &onA1, true, false, false, "a1", true, true},
           Case{"selected, not loaded", nullptr, true, false, true, "a2", true, false},
           Case{"selected, draft model chosen", nullptr, true, true, true, "a2", false, true},
           Case{"provider gone", &onGone, true, false, true, "a1", true, false},
       }) {
    const AgentModelState state =
        agentModelState({&settings, k.runtime, k.conversation, k.selected, k.usingDraftModel});
    EXPECT_EQ(state.modelId, k.model) << k.name;
    EXPECT_EQ(state.conversationBound, k.bound) << k.name;
    EXPECT_EQ(state.available, k.available) << k.name;
  }
  // A missing provider is written as "null", and "new" stands in when there is neither
  // conversation nor draft. When both are given, the conversation wins: "p", "c", "d" gives p-c,
  // not p-d.
  EXPECT_EQ(agentModelOperationKey(std::nullopt, std::nullopt, std::nullopt), "agent-model-null-new");
  EXPECT_EQ(agentModelOperationKey("p", "c", "d"), "agent-model-p-c");
  EXPECT_EQ(agentModelOperationKey("p", std::nullopt, "d"), "agent-model-p-d");
}

// The panels of one world, with the settings page's opener recorded.
struct MenuWorld {
  // The opener captures this while tabs is not yet constructed, so it must not be called before
  // the constructor has finished.
  explicit MenuWorld(std::vector<testing::ServerScript> scripts = {})
      : c(std::move(scripts),
          {agentSettingsPageProvider.overrideWithValue(
              std::make_shared<const AgentSettingsPageOpener>([this](int tab) { tabs.push_back(tab); }))}),
        store(c.container.read(agentComposerStoreProvider)) {
    window.resize(520, 640);
  }
  // Passing std::nullopt gives a panel without a project. The window owns the host, and the panel
  // is parented to the widget found under the host, so tests must not delete the returned pointer.
  AgentChatPanel* docked(std::optional<std::string> projectId = std::string("p1")) {
    auto* host = new shared::ErrorNotificationHost(new QWidget, c.w.f.executor, {}, &window);
    host->resize(window.size());
    AgentChatPanel::Config config{.projectId = projectId,
                                  .timelineId = "t1",
                                  .input = store->input(projectId, std::nullopt),
                                  .composer = store->composer(projectId, "d1"),
                                  .draftKey = "d1"};
    auto* panel = new AgentChatPanel(c.container, std::move(config), host->findChild<QWidget*>());
    panel->resize(window.size());
    hosts.push_back(host);
    window.show();
    settle();
    return panel;
  }
  // Uses project p1 and draft d1 like the default docked panel, so both panels show the same chat.
  // It sits directly in the window, without a notification host.
  FloatingAgentPanel* floating() {
    FloatingAgentPanel::Config config;
    config.projectState = ChatWorld::projectState();
    config.selection = {std::nullopt, "d1", true};
    config.input = store->input(std::string("p1"), std::nullopt);
    config.composer = store->composer(std::string("p1"), "d1");
    auto* panel = new FloatingAgentPanel(c.container, std::move(config), &window);
    panel->setGeometry(0, 0, 520, 560);
    window.show();
    settle();
    return panel;
  }
  // Waits until the runtime has stopped loading, then lets Qt deliver pending events. The pump
  // result is dropped, so a runtime that never finishes shows up in the test's later checks, not
  // here.
  void settle() {
    (void)c.w.pump([&] { return !c.container.read(ia::agentRuntimeProvider).isLoading; });
    QCoreApplication::processEvents();
  }
  // A fatal assertion in a helper returns from the helper alone: a null button is recorded as a
  // failure and not dereferenced, but the calling test goes on.
  void click(QWidget* button) {
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }
  // The open menu's item of that key.
  QWidget* item(const QString& key) {
    for (QWidget* w : QApplication::allWidgets()) {
      if (w->objectName() == key && w->isVisible()) return w;
    }
    return nullptr;
  }
  // Searching inside the open menus keeps out the docked trigger, whose name agent-model-picker
  // has the same prefix. The order is that of findChildren, and the tests compare it.
  std::vector<QString> openItems() {
    std::vector<QString> keys;
    for (ui::AnchoredMenu* menu : ui::OverlayLayer::of(&window).openMenus()) {
      for (QWidget* w : menu->findChildren<QWidget*>()) {
        if (w->objectName().startsWith("agent-model-") && w->isVisible()) keys.push_back(w->objectName());
      }
    }
    return keys;
  }
  // The change is written to the database behind the container's back, so the settings provider is
  // invalidated to have it read again before a panel is built.
  void disableProvider() {
    (void)c.settings.run(c.settings.service.setProviderEnabled(c.settings.stored(), "prov", false));
    c.container.invalidate(ia::agentSettingsProvider);
    settle();
  }

  // Member order matters: store is read from c's container, so c comes first. On destruction the
  // window, with the panels it owns, goes before store and c.
  ChatWorld c;
  std::vector<int> tabs;
  std::shared_ptr<AgentComposerStore> store;
  QWidget window;
  std::vector<shared::ErrorNotificationHost*> hosts;
};

TEST(AgentModelMenuTest, TheDockedPickerListsTheModelsAndChoosingOneMarksTheDraft) {
  MenuWorld m;
  AgentChatPanel* panel = m.docked();
  AgentModelPicker* picker = panel->modelPicker();
  ASSERT_EQ(picker->trigger()->objectName(), "agent-model-picker");
  m.click(picker->trigger());
  ASSERT_TRUE(picker->menuOpen());
  EXPECT_EQ(m.openItems(),
            (std::vector<QString>{"agent-model-prov-m1", "agent-model-prov-m2", "agent-model-configure"}));
  m.click(m.item("agent-model-prov-m2"));
  // The saved setting and the draft's mark are awaited separately, and the panel must also have
  // finished choosing before its model state is read.
  ASSERT_TRUE(m.c.w.pump([&] { return m.c.settings.stored().selectedModelId == "m2"; }));
  ASSERT_TRUE(m.c.w.pump([&] { return panel->composer()->usingDraftModel() && !panel->choosingModel(); }));
  EXPECT_EQ(panel->modelState().modelId, "m2");
}

TEST(AgentModelMenuTest, WithoutUsableProvidersTheDockedPanelOffersConfigureAndTheFloatingMenuOnlyThat) {
  MenuWorld m;
  m.disableProvider();
  AgentChatPanel* panel = m.docked();
  // With nothing to choose there is no menu at all, and the trigger under its other name opens the
  // settings page directly.
  EXPECT_EQ(panel->modelPicker()->menu(), nullptr);
  ASSERT_EQ(panel->modelPicker()->trigger()->objectName(), "agent-configure-model");
  m.click(panel->modelPicker()->trigger());
  EXPECT_EQ(m.tabs, std::vector<int>{1}) << "the settings page at its agent tab";

  FloatingAgentPanel* floating = m.floating();
  QAbstractButton* trigger = floating->modelButton()->trigger();
  EXPECT_EQ(trigger->toolTip(), "Configure models");
  m.click(trigger);
  ASSERT_TRUE(floating->modelButton()->menuOpen());
  EXPECT_EQ(m.openItems(), std::vector<QString>{"agent-model-configure"});
  m.click(m.item("agent-model-configure"));
  // tabs keeps adding up over the test, so the second 1 comes from the floating menu's item.
  EXPECT_EQ(m.tabs, (std::vector<int>{1, 1}));
}

TEST(AgentModelMenuTest, NeitherMenuOpensWhileATurnRuns) {
  testing::ServerScript stalled = testing::textReply(Protocol::chat, {"Working"});
  // The reply sends its text and then stays open, which keeps the turn busy until the stop button
  // is clicked at the end.
  stalled.end = testing::ScriptEnd::stall;
  MenuWorld m({stalled});
  AgentChatPanel* panel = m.docked();
  panel->field()->setFocus();
  QTest::keyClicks(panel->field(), QStringLiteral("Go"));
  QTest::keyClick(panel->field(), Qt::Key_Return);
  ASSERT_TRUE(m.c.w.pump([&] { return panel->chatView().busy; }));
  EXPECT_TRUE(panel->stopButton()->isVisible());
  m.click(panel->modelPicker()->trigger());
  EXPECT_FALSE(panel->modelPicker()->menuOpen());

  FloatingAgentPanel* floating = m.floating();
  ASSERT_TRUE(floating->chatView().busy) << "the same draft's chat";
  m.click(floating->modelButton()->trigger());
  EXPECT_FALSE(floating->modelButton()->menuOpen());
  m.click(panel->stopButton());
  ASSERT_TRUE(m.c.w.pump([&] { return !panel->chatView().busy; }));
}

TEST(AgentModelMenuTest, AChoiceThatCannotBeSavedIsReportedForEightSeconds) {
  MenuWorld m;
  AgentChatPanel* panel = m.docked();
  // Makes the real database refuse the save. It is installed after the panel has settled, so that
  // loading is done before inserts start to fail.
  m.c.settings.db.sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON agent_configurations BEGIN SELECT RAISE(ABORT, 'refused'); END");
  m.click(panel->modelPicker()->trigger());
  m.click(m.item("agent-model-prov-m2"));
  shared::ErrorNotificationHost* host = m.hosts.front();
  ASSERT_TRUE(m.c.w.pump([&] { return host->current() != nullptr; }));
  EXPECT_EQ(host->current()->text, "Could not save Agent settings.");
  EXPECT_TRUE(host->current()->isFailure) << "failures stay 8 s";
  EXPECT_EQ(shared::ErrorNotificationHost::kFailureTime, std::chrono::seconds(8));
  // A failed save must leave nothing half done: the draft is not marked and the stored model is
  // still m1.
  EXPECT_FALSE(panel->composer()->usingDraftModel());
  EXPECT_EQ(m.c.settings.stored().selectedModelId, "m1");
  m.click(panel->modelPicker()->trigger());
  EXPECT_TRUE(panel->modelPicker()->menuOpen()) << "the menu stays usable";
}

TEST(AgentModelMenuTest, AChoiceWithoutAProjectChangesOnlyTheSettings) {
  MenuWorld m;
  AgentChatPanel* panel = m.docked(std::nullopt);
  EXPECT_FALSE(panel->attachButton()->isEnabled());
  EXPECT_FALSE(panel->sendButton()->isEnabled());
  m.click(panel->modelPicker()->trigger());
  m.click(m.item("agent-model-prov-m2"));
  ASSERT_TRUE(m.c.w.pump([&] { return m.c.settings.stored().selectedModelId == "m2"; }));
  // No entry naming the chat controller means that the choice did not create a chat for a panel
  // that has no project.
  for (const std::string& entry : m.c.container.describeEntries()) {
    EXPECT_EQ(entry.find("chatControllerProvider"), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace velmor::features::assistant
