#pragma once
// The assistant's turns over real parts: an editing session of a project folder, the conversation
// tree in a temporary folder, the model runtime of a provider built by the runtime factory, and a
// local HTTP server on 127.0.0.1 that answers each model request with a script in the provider's
// own protocol. The driver turns the session's executor and Qt's socket events together.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_test_support.hpp"
#include "support/assistant_test_support.hpp"
#include "support/editor_binding_support.hpp"
#include "support/local_http_server.hpp"
#include "support/session_fixture.hpp"
#include <velmor/features/assistant/agent_conversation_service.hpp>
#include <velmor/features/assistant/chat_controller.hpp>

namespace velmor::features::assistant::testing {

using agent::testing::ScriptEnd;
using agent::testing::ServerScript;
using native_bridge::DiagnosticEvent;
namespace ia = integrations::agent;

enum class Protocol { chat, responses, messages };
[[nodiscard]] const char* apiTypeName(Protocol protocol);

// A streamed reply of these text pieces, each sent on its own after a short pause.
[[nodiscard]] ServerScript textReply(Protocol protocol, const std::vector<std::string>& pieces);
// A reply that asks for one tool call.
[[nodiscard]] ServerScript toolCallReply(Protocol protocol, const std::string& callId, const std::string& tool,
                                         const nlohmann::ordered_json& arguments);
// A plain error answer.
[[nodiscard]] ServerScript statusReply(int status, std::string body = R"({"error":{"message":"no"}})");

// How the runtime resolver answers.
enum class RuntimeMode { configured, none, failing };

struct ConversationWorld {
  explicit ConversationWorld(std::vector<ServerScript> scripts, Protocol protocol = Protocol::chat,
                             std::optional<std::int64_t> contextWindow = std::nullopt);
  ~ConversationWorld();

  [[nodiscard]] std::shared_ptr<AgentConversationService> service(
      std::optional<std::string> conversationId = std::nullopt);
  // The resolvers every service of this world uses.
  [[nodiscard]] AgentConversationService::RuntimeResolver runtimeResolver();
  [[nodiscard]] AgentConversationService::ToolsResolver toolsResolver();
  [[nodiscard]] native_bridge::DiagnosticSink diagnosticSink();

  // Turns the executor and Qt's events until `done`; false after `limit`.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  template <class T>
  T finish(async::Task<T> task) {
    if (!pump([&] { return task.done(); })) throw std::runtime_error("the task did not finish");
    return task.result();
  }
  // The failure of a task that must fail.
  std::exception_ptr failure(async::Task<AgentConversationOutcome> task);

  // The session of a conversation as stored.
  [[nodiscard]] std::optional<velmor::agent::SessionSnapshot> stored(const std::string& conversationId);
  [[nodiscard]] std::vector<std::string> reportFiles() const;
  [[nodiscard]] std::vector<std::string> eventMessages(const std::string& operation) const;

  editor::testing::SessionFixture f;
  agent::testing::LocalHttpServer server;
  std::shared_ptr<ia::testing::FixtureWorkspace> workspace = std::make_shared<ia::testing::FixtureWorkspace>();
  std::shared_ptr<ia::ConversationRepository> repository;
  std::shared_ptr<ia::testing::RecordingCredentialStore> credentials =
      std::make_shared<ia::testing::RecordingCredentialStore>();
  ia::AgentSettingsState settings;
  RuntimeMode runtimeMode = RuntimeMode::configured;
  bool available = true;
  // While set, the tools resolver waits for it.
  std::optional<async::Completer<>> toolsGate;
  // Appended to every binding's tools.
  std::vector<ia::AgentTool> extraTools;
  int bindings = 0;
  int releases = 0;
  std::vector<std::string> aliases;
  std::vector<DiagnosticEvent> events;
  // Called between writing and renaming each replaced file of the conversation tree; may throw.
  std::function<void(const std::filesystem::path&)> beforeRename;
  // Turned with the session's executor (a settings database's, say).
  std::vector<async::ManualExecutor*> alsoPump;
};

// The container of one application over a conversation world and a settings database that holds
// the provider "prov" with the models "m1" (selected) and "m2". Its projects state is project "p1"
// with the open timeline "t1" (the fixture workspace's).
struct ChatWorld {
  // `extra`: more overrides of the test's.
  explicit ChatWorld(std::vector<ServerScript> scripts, std::vector<providers::Override> extra = {});
  // Lets the settings reads under way end while their database is still there.
  ~ChatWorld();
  // The state the projects start with.
  [[nodiscard]] static AssistantProjectState projectState();
  std::vector<providers::Override> overrides();
  // Keeps the controller of the key alive, as a panel does.
  ChatController& watch(const ChatKey& key);
  const ChatState& state(const ChatKey& key);
  std::shared_ptr<AgentConversationRegistry> registry();

  ConversationWorld w;
  ia::testing::AgentSettingsFixture settings;
  std::shared_ptr<TestProjects> projects = std::make_shared<TestProjects>(projectState());
  std::vector<providers::Override> extra;
  providers::ProviderContainer container{w.f.executor, overrides()};
  std::vector<providers::Subscription> watching;
};

}  // namespace velmor::features::assistant::testing
