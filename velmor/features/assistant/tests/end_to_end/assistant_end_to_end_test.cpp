// The assistant end to end, offscreen, over the application's real parts: the projects of a real
// project folder made at test time, a real settings database, a private Secret Service holding the
// provider's key, the conversation tree on disk, the agent runtime speaking to a scripted local
// server, and the MCP endpoint on a loopback socket driven by the official SDK client (node). Only
// the conversation sidebar, which the editing page brings, is the tests' list in memory.
#include <filesystem>

#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "fixture/secret_service_session.hpp"
#include "support/assistant_test_support.hpp"
#include "support/conversation_test_support.hpp"
#include <velmor/app/application_workspace_binding.hpp>
#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/features/assistant/agent_message_list.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/composer_suggestion_surface.hpp>
#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/features/assistant/workspace_agent_surface.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor/integrations/mcp/local_mcp_bridge.hpp>
#include <velmor/integrations/mcp/mcp_settings.hpp>
#include <velmor/integrations/mcp/tool_registry.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/app_database.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_base/json.hpp>
#include <velmor_credentials/credential_store.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::features::assistant {
namespace {

namespace fs = std::filesystem;
namespace ia = integrations::agent;
namespace mcp = integrations::mcp;
using testing::Protocol;
using Json = nlohmann::ordered_json;

// Builds the application's provider container over a temporary folder and tears it down again.
// Qt's event loop and the manual executor both need turning by hand, so work started through the
// container advances inside pump or run. Members are destroyed in reverse order, which keeps the
// executor, the folder and the secret session alive until the container that uses them is gone.
struct EndToEnd {
  EndToEnd() {
    ::setenv("XDG_DATA_HOME", (fs::path(folder.path().toStdString()) / "data").c_str(), 1);
    std::vector<providers::Override> overrides = workspace::projectsOverrides();
    const fs::path settings = fs::path(folder.path().toStdString()) / "settings";
    // The lambda may run after this constructor's locals are gone, so it copies the path. The
    // dispose callback holds its own shared pointer, which keeps the database alive until closeNow
    // has run.
    overrides.push_back(persistence::appDatabaseProvider.overrideWith([settings](providers::Ref& ref) {
      auto database = std::make_shared<persistence::AppDatabase>(ref.container().executor(),
                                                                 persistence::appDatabaseFileOpener(settings));
      ref.onDispose([database] { database->closeNow(); });
      return database;
    }));
    overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&messenger->appEnd()));
    overrides.push_back(app::applicationWorkspaceOverride());
    overrides.push_back(app::composerProjectsOverride());
    overrides.push_back(app::updateConversationsOverride());
    overrides.push_back(app::editorAgentWorkspaceOverride());
    overrides.push_back(app::agentPanelMediaViewsOverride());
    overrides.push_back(agentConversationNavigationProvider.overrideWith(
        [this](providers::Ref&) -> std::shared_ptr<AgentConversationNavigation> { return navigation; }));
    container = std::make_unique<providers::ProviderContainer>(executor, std::move(overrides));
    // The navigation exists before the container and is handed out by the override above, but the
    // store it needs comes from the container, so the two are joined here.
    navigation->setStore(container->read(agentComposerStoreProvider));
    const fs::path root(folder.path().toStdString());
    run(container->read(persistence::projectLocationSettingsRepositoryProvider)->save((root / "Projects").string()));
    run(container->read(persistence::resourceLocationSettingsRepositoryProvider)->save((root / "Resources").string()));
    // The keyring has to answer before the test saves a provider with its API key.
    credentials::testing::PrivateSecretSession::waitForKeyring(executor,
                                                               *container->read(persistence::credentialStoreProvider));
  }
  ~EndToEnd() {
    // The container goes first, while the executor can still run what its disposal posts. The
    // predicate below never holds, so the executor gets the whole 200 ms; only then is the
    // messenger shut down, and the last call drains what that leaves behind.
    container.reset();
    executor.runUntil([] { return false; }, std::chrono::milliseconds(200));
    messenger->shutdown();
    executor.runUntilIdle();
  }
  // Turns the executor and Qt's events (sockets, timers, paints) until `done`.
  bool pump(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // turn. Each turn gives Qt up to 5 ms and then empties the executor, since a socket event may
    // post work there and that work may in turn await another event.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      executor.runUntilIdle();
    }
    return true;
  }
  template <class T>
  T run(async::Task<T> task) {
    // A timeout becomes an exception here, so the result is read only from a finished task.
    if (!pump([&] { return task.done(); })) throw std::runtime_error("the task did not finish");
    return task.result();
  }
  mcp::ApplicationWorkspace& tools() { return *container->read(mcp::applicationWorkspaceProvider); }

  credentials::testing::PrivateSecretSession secrets{true};
  QTemporaryDir folder;
  async::ManualExecutor executor;
  // A raw pointer, ended by shutdown in the destructor. Its jobs are posted to the executor, which
  // is declared above and so already exists.
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  std::shared_ptr<testing::TestNavigation> navigation = std::make_shared<testing::TestNavigation>();
  std::unique_ptr<providers::ProviderContainer> container;
};

TEST(AssistantEndToEnd, AReferencedTimelineIsEditedByTheAssistantBesideTheSdkClientOnTheSameSequence) {
  ASSERT_TRUE(fs::exists(fs::path(VELMOR_NODE_DIR) / "node_modules/@modelcontextprotocol/sdk"))
      << "the client SDK is not installed: run scripts/setup (npm ci in scripts/node)";
  if (!credentials::testing::privateKeyringAvailable()) GTEST_SKIP() << "no private keyring can run here";
  EndToEnd e;
  ASSERT_TRUE(e.run(e.tools().createProject("Film", "First")));
  auto& projects = e.container->notifier(workspace::projectsProvider);
  const std::string projectId = projects.current()->activeProject->id;
  const std::string timelineId = projects.current()->timeline->id();
  const auto session = e.run(projects.openTimelineSession(projectId, timelineId));
  // The scripted tool calls must name the sequence's workspace, so the session is opened and this
  // id built before the server gets its script.
  const std::string sequence = "sequence:" + session->activeSequenceId()->value();
  e.navigation->activeProject = projectId;

  // An older conversation of the project, which the new one goes above.
  const auto repository = e.run(providers::settledValue(*e.container, ia::conversationRepositoryProvider));
  ConversationMetadata older = e.run(repository->begin(projectId, "Older", "prov", "m1", timelineId));
  e.run(
      repository->store(older)->save(agent::SessionSnapshot(agent::SnapshotFields{
                                         .id = older.id,
                                         .history = {agent::AgentMessage(agent::MessageRole::user, "Trim the intro"),
                                                     agent::AgentMessage(agent::MessageRole::assistant, "Trimmed.")}}),
                                     std::nullopt));
  older = e.run(repository->publish(older));

  // One reply answers one request. The first two ask for tools, whose results travel in the
  // following request, and the text ends the turn, so a full run makes exactly three requests.
  agent::testing::LocalHttpServer server(std::vector<agent::testing::ServerScript>{
      testing::toolCallReply(Protocol::chat, "call-1", "timeline_query", Json{{"workspaceId", sequence}}),
      testing::toolCallReply(Protocol::chat, "call-2", "project_setCanvas",
                             Json{{"workspaceId", sequence}, {"width", 1280}, {"height", 720}}),
      testing::textReply(Protocol::chat, {"The canvas ", "is 1280 × 720."})});
  e.run(e.container->notifier(ia::agentSettingsProvider)
            .upsertProvider(ia::AgentProviderInput{.apiKey = "sk-test",
                                                   .apiType = ia::AgentApiType::openAiChatCompletions,
                                                   .baseUrl = server.baseUrl() + "/v1",
                                                   .id = "prov",
                                                   .models = {ia::testing::model("m1")},
                                                   .name = "Local"}));

  const std::shared_ptr<mcp::EditorToolAccess> access = e.container->read(mcp::applicationToolAccessProvider);
  // The second dispatcher is addressed by index when the client's environment is filled, so fewer
  // than two must stop the test here.
  ASSERT_GE(access->registry().dispatchers().size(), 2u) << "the open timeline's sequence workspace";
  const std::string token = mcp::generateMcpToken();
  // Port 0 lets the system pick a free port, which the client later learns from the bridge's
  // port().
  auto bridge = mcp::LocalMcpBridge::start(e.executor, access->server(), 0, token);

  // Declared after the container's owner, so the window and its child surface are destroyed first,
  // while the container they were built on still exists.
  QWidget window;
  window.resize(520, 720);
  auto* surface =
      new WorkspaceAgentSurface(*e.container, *e.container->read(composerProjectsProvider)->state(), &window);
  surface->resize(window.size());
  window.show();
  // The runtime loads asynchronously and the docked panel may not be there yet; typing has to wait
  // for both.
  ASSERT_TRUE(e.pump([&] {
    return !e.container->read(ia::agentRuntimeProvider).isLoading && surface->dockedPanel() != nullptr &&
           surface->dockedPanel()->sendButton() != nullptr;
  }));
  // A new panel takes the conversation once it exists: this one goes.
  QPointer<AgentChatPanel> draft = surface->dockedPanel();
  // This field belongs to the draft panel and dangles once that panel is replaced, so it is used
  // only up to the sending Enter.
  ComposerTextField* field = draft->field();
  field->setFocus();
  QTest::keyClicks(field, "Make @Fir");
  ASSERT_TRUE(draft->composerSurface()->menuOpen());
  // Enter has two meanings here: with the menu open it picks the option matching "Fir", and with
  // the menu closed, further down, it sends the message.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(field->toPlainText(), QStringLiteral("Make @First ")) << "Enter picked the timeline";
  QTest::keyClicks(field, "720p");
  QTest::keyClick(field, Qt::Key_Return);

  // The client starts while the turn runs, on the sequence workspace the assistant edits.
  QProcess node;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("VELMOR_MCP_PORT", QString::number(bridge->port()));
  environment.insert("VELMOR_MCP_TOKEN", QString::fromStdString(token));
  environment.insert("VELMOR_MCP_SEQUENCE", QString::fromStdString(access->registry().dispatchers()[1].first));
  node.setProcessEnvironment(environment);
  node.setProcessChannelMode(QProcess::MergedChannels);
  node.start("node", {VELMOR_ASSISTANT_CLIENT_SCRIPT, VELMOR_NODE_DIR});
  ASSERT_TRUE(node.waitForStarted(10000));

  // The null check comes first, so the message count is read from the replacement panel, fetched
  // anew on each pass. Two messages are the request and its reply. The text streamed after the
  // assertion is evaluated only on failure, so its readAll does not take the output needed below.
  ASSERT_TRUE(e.pump([&] {
    AgentChatPanel* panel = surface->dockedPanel();
    return draft.isNull() && !panel->chatView().busy && panel->messageList()->messageCount() == 2 &&
           node.state() == QProcess::NotRunning;
  })) << "the turn or the client did not finish: re-keyed "
      << draft.isNull() << ", " << surface->dockedPanel()->messageList()->messageCount() << " messages, client "
      << (node.state() == QProcess::NotRunning ? "ended" : "running") << ", selection "
      << e.navigation->selection(projectId) << "\n"
      << surface->dockedPanel()->chatView() << "\n"
      << node.readAll().toStdString();
  const std::string output = node.readAll().toStdString();
  EXPECT_EQ(node.exitCode(), 0) << output;

  // The panel: the user's bubble with the reference, the reply with its duration, no error.
  AgentChatPanel* panel = surface->dockedPanel();
  ASSERT_TRUE(panel->config().conversationId);
  EXPECT_FALSE(panel->chatView().error) << name(*panel->chatView().error);
  // The count can reach two before the second block has been built. The result is ignored because
  // the null checks below report a failure.
  e.pump([&] { return panel->messageList()->block(1) != nullptr; }, std::chrono::seconds(5));
  AgentMessageBlock* asked = panel->messageList()->block(0);
  AgentMessageBlock* answered = panel->messageList()->block(1);
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(asked->shownText(), QStringLiteral("Make First 720p")) << "the reference shows by its label";
  EXPECT_FALSE(asked->bubbleRect().isEmpty());
  EXPECT_EQ(answered->shownText(), QStringLiteral("The canvas is 1280 × 720."));
  EXPECT_TRUE(answered->elapsedText().startsWith(QStringLiteral("Took "))) << answered->elapsedText().toStdString();

  // The conversation tops the project's history, in the sidebar's list and on disk.
  const std::string conversationId = *panel->config().conversationId;
  ASSERT_FALSE(e.navigation->lists[projectId].empty());
  EXPECT_EQ(e.navigation->lists[projectId].front().id, conversationId);
  const std::vector<ConversationMetadata> stored = e.run(repository->list(projectId));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.front().id, conversationId);
  EXPECT_EQ(stored.back().id, older.id);

  // The model's calls reached the session and answered without error; the client's writes came
  // after the assistant's on the one sequence dispatcher, and its read shows both edits.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first request precedes any tool result, so the check starts at the second. Each ends with
  // a tool message whose content is itself JSON in a string, hence the two parses.
  for (const std::size_t i : {1U, 2U}) {
    const Json tool = Json::parse(requests[i].body)["messages"].back();
    EXPECT_FALSE(Json::parse(tool["content"].get<std::string>())["isError"].get<bool>()) << tool.dump();
  }
  // Finds the JSON printed after a label: for "read" found at 0 it starts at 0 + 4 + 2 = 6 and
  // runs to the line's end. Without a newline substr stops at the end of the output, and a missing
  // label gives null.
  const auto line = [&](const std::string& label) {
    const std::size_t at = output.find(label + ": ");
    if (at == std::string::npos) return Json();
    const std::size_t from = at + label.size() + 2;
    return Json::parse(output.substr(from, output.find('\n', from) - from));
  };
  // Null becomes 0 by 0, so a missing line fails the comparison with the client's output shown.
  const auto canvasOf = [](const Json& read) {
    return read.is_object() ? std::pair(read["canvas"].value("width", 0), read["canvas"].value("height", 0))
                            : std::pair(0, 0);
  };
  EXPECT_EQ(canvasOf(line("read")), std::pair(1920, 1080)) << output;
  EXPECT_EQ(canvasOf(line("undone")), std::pair(1280, 720))
      << "the assistant's edit lies under the client's in the one history: " << output;
  // Undoing the client's edit leaves the assistant's own step still to undo.
  EXPECT_EQ(line("undone").value("canUndo", false), true) << output;
  EXPECT_NE(output.find("client done"), std::string::npos) << output;

  // The bridge closes while the executor can still be turned, before the fixture's destructor
  // starts.
  e.run(bridge->close());
}

}  // namespace
}  // namespace velmor::features::assistant

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The platform is read when the application is constructed, so the variable is set before it;
  // the 0 keeps a value the caller already chose. Widgets also need this object first, which is
  // why the tests have their own main.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
