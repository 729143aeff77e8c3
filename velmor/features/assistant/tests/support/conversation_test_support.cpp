/*
 * Runs assistant conversations against a scripted local HTTP server and gives tests control over
 * each step. The reply builders turn text or a tool call into the event stream of the chosen
 * protocol, which the server plays back. ConversationWorld wires repository, credentials, settings
 * and resolvers into a service, and counts or records what the service does with them. Nothing
 * advances by itself: pump() has to turn Qt's events and the manual executors, and finish(),
 * failure() and stored() rely on it. ChatWorld puts a provider container on top, with overrides
 * that lead back to the same world and to a separate settings database.
 */
#include "support/conversation_test_support.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <velmor/integrations/agent/agent_credential_store.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor_agent/storage/file_session_store.hpp>

namespace velmor::features::assistant::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Makes one server-sent event per payload, ended by a blank line. With named set,
// {"type":"message_stop"} becomes an "event: message_stop" line followed by its data line. Named
// payloads must be valid JSON because they are parsed here, so "[DONE]" can only go through the
// unnamed form.
ServerScript events(const std::vector<std::string>& payloads, bool named = false) {
  ServerScript script;
  for (const std::string& payload : payloads) {
    std::string frame;
    if (named) frame = "event: " + Json::parse(payload).value("type", std::string("message")) + "\n";
    script.body.push_back({frame + "data: " + payload + "\n\n", 5ms});
  }
  return script;
}

// The result includes its own quotes and escapes, which is why the templates below put none around
// it.
std::string jsonText(const std::string& text) { return Json(text).dump(); }

}  // namespace

// The constructor of ConversationWorld stores this name as the provider's API type, so it has to
// agree with the protocol of the scripts given to the server.
const char* apiTypeName(Protocol protocol) {
  switch (protocol) {
    case Protocol::chat:
      return "openAiChatCompletions";
    case Protocol::responses:
      return "openAiResponses";
    case Protocol::messages:
      return "anthropicMessages";
  }
  return "";
}

// The pieces become separate deltas between the protocol's opening and closing events. With no
// pieces the reply is still complete, only without text.
ServerScript textReply(Protocol protocol, const std::vector<std::string>& pieces) {
  std::vector<std::string> payloads;
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  switch (protocol) {
    case Protocol::chat:
      for (const std::string& piece : pieces)
        payloads.push_back(R"({"choices":[{"index":0,"delta":{"content":)" + jsonText(piece) + "}}]}");
      payloads.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
      payloads.push_back("[DONE]");
      return events(payloads);
    case Protocol::responses:
      payloads.push_back(
          R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","content":[]}})");
      for (const std::string& piece : pieces)
        payloads.push_back(R"({"type":"response.output_text.delta","output_index":0,"delta":)" + jsonText(piece) + "}");
      // This protocol repeats the full text when the item is done, so it must equal the joined
      // deltas: "Hel" and "lo" end as "Hello".
      payloads.push_back(
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":)" +
          jsonText(whole) + R"(,"annotations":[]}]}})");
      payloads.push_back(R"({"type":"response.completed","response":{"status":"completed","output":[]}})");
      return events(payloads, true);
    case Protocol::messages:
      payloads.push_back(R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":0}}})");
      payloads.push_back(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
      for (const std::string& piece : pieces)
        payloads.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                           jsonText(piece) + "}}");
      payloads.push_back(R"({"type":"content_block_stop","index":0})");
      payloads.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})");
      payloads.push_back(R"({"type":"message_stop"})");
      return events(payloads, true);
  }
  return {};
}

ServerScript toolCallReply(Protocol protocol, const std::string& callId, const std::string& tool,
                           const Json& arguments) {
  // The arguments travel as a JSON string that itself holds JSON, so they are encoded twice:
  // {"a":1} is dumped here and jsonText() then makes it "{\"a\":1}".
  const std::string args = arguments.dump();
  switch (protocol) {
    case Protocol::chat:
      return events({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":)" + jsonText(callId) +
                         R"(,"type":"function","function":{"name":)" + jsonText(tool) + R"(,"arguments":)" +
                         jsonText(args) + R"(}}]},"finish_reason":"tool_calls"}]})",
                     "[DONE]"});
    case Protocol::responses:
      return events(
          {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"f1","call_id":)" +
               jsonText(callId) + R"(,"name":)" + jsonText(tool) + R"(,"arguments":""}})",
           R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"f1","call_id":)" +
               jsonText(callId) + R"(,"name":)" + jsonText(tool) + R"(,"arguments":)" + jsonText(args) + "}}",
           R"({"type":"response.completed","response":{"status":"completed","output":[]}})"},
          true);
    case Protocol::messages:
      // The block starts with an empty input object; the real arguments follow whole in a single
      // input_json_delta.
      return events({R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":0}}})",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":)" +
                         jsonText(callId) + R"(,"name":)" + jsonText(tool) + R"(,"input":{}}})",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                         jsonText(args) + "}}",
                     R"({"type":"content_block_stop","index":0})",
                     R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
                     R"({"type":"message_stop"})"},
                    true);
  }
  return {};
}

ServerScript statusReply(int status, std::string body) {
  ServerScript script;
  script.status = status;
  script.headers = {{"Content-Type", "application/json"}};
  script.body = {{std::move(body), 0ms}};
  script.contentLength = true;
  return script;
}

// The rename hook looks up beforeRename on each call, so a test can set or replace it after
// construction. It captures this, as the resolvers do, so the world has to stay at one address.
ConversationWorld::ConversationWorld(std::vector<ServerScript> scripts, Protocol protocol,
                                     std::optional<std::int64_t> contextWindow)
    : server(std::move(scripts)),
      repository(std::make_shared<ia::ConversationRepository>(
          f.executor, f.folder.path() / "Conversations", ia::ConversationRepository::Clock{},
          ia::ConversationFileHooks{[this](const std::filesystem::path& temporary) {
            if (beforeRename) beforeRename(temporary);
          }})) {
  workspace->add("p1", "t1", f);
  // This key must equal the credential name in the provider settings below, or the key would be
  // stored under a name the settings do not refer to.
  credentials->entries["velmor-agent-provider-prov"] = "sk-test";
  settings =
      ia::AgentSettingsState{true,
                             {ia::AgentProviderSettings{"prov",
                                                        "Local",
                                                        apiTypeName(protocol),
                                                        server.baseUrl() + "/v1",
                                                        {ia::AgentModelSettings{"m1", contextWindow, std::nullopt}},
                                                        "velmor-agent-provider-prov",
                                                        true}},
                             "prov",
                             "m1",
                             1};
}

// The predicate is never true, so the pump runs for its full 50 ms, while all members still exist.
ConversationWorld::~ConversationWorld() {
  // Let every write of the repository and the sessions land before the folder goes.
  pump([] { return false; }, 50ms);
}

// runtimeMode and settings are read when a resolution runs, so a test can change them between
// turns. The coroutine reaches its captures through the function object, which must therefore
// outlive the tasks it starts.
AgentConversationService::RuntimeResolver ConversationWorld::runtimeResolver() {
  auto factory = std::make_shared<ia::AgentRuntimeFactory>(credentials);
  return [this, factory](std::optional<ConversationMetadata> metadata) -> async::Task<std::optional<ia::AgentRuntime>> {
    if (runtimeMode == RuntimeMode::failing) throw std::runtime_error("settings unreadable");
    if (runtimeMode == RuntimeMode::none) co_return std::nullopt;
    // A conversation with metadata gets its own model and provider; without metadata the selection
    // in the settings decides.
    auto creating =
        metadata ? factory->createFor(settings, metadata->modelId, metadata->providerId) : factory->create(settings);
    co_return co_await creating;
  };
}

// Binds project "p1" whichever timeline is asked for. bindings counts only bindings that were
// created, after any wait at toolsGate.
AgentConversationService::ToolsResolver ConversationWorld::toolsResolver() {
  return [this](std::string timelineId) -> async::Task<ia::EditorAgentBinding> {
    if (toolsGate) {
      const async::SharedFuture<> gate = toolsGate->future();
      co_await gate;
    }
    auto creating = ia::createEditorAgentBinding(workspace, "p1", std::move(timelineId));
    ia::EditorAgentBinding binding = co_await creating;
    ++bindings;
    binding.tools.insert(binding.tools.end(), extraTools.begin(), extraTools.end());
    // The original release is copied into the capture before the member is replaced, so the
    // wrapper calls the original and not itself. releases goes up when a release begins, even if
    // it later fails.
    binding.release = [this, release = binding.release]() -> async::Task<void> {
      ++releases;
      auto releasing = release();
      co_await releasing;
    };
    co_return binding;
  };
}

native_bridge::DiagnosticSink ConversationWorld::diagnosticSink() {
  return [this](const DiagnosticEvent& event) { events.push_back(event); };
}

// The callbacks and the executor pointer refer to this world, so the service must not be used
// after the world is gone. available is read through a callback and can be switched while the
// service lives.
std::shared_ptr<AgentConversationService> ConversationWorld::service(std::optional<std::string> conversationId) {
  return AgentConversationService::create(AgentConversationService::Options{
      .projectId = "p1",
      .initialConversationId = std::move(conversationId),
      .available = [this] { return available; },
      .repository = [this]() -> async::Task<std::shared_ptr<ia::ConversationRepository>> { co_return repository; },
      .runtime = runtimeResolver(),
      .tools = toolsResolver(),
      .alias = [this](const std::string& id) { aliases.push_back(id); },
      .executor = &f.executor,
      .diagnostics = diagnosticSink()});
}

// Polls without blocking. A predicate that already holds returns true with no events processed,
// and it is checked before the deadline, so work finished in the last pass still counts. Qt's
// events go first so that what they queue on the executors runs in the same pass.
bool ConversationWorld::pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    f.executor.runUntilIdle();
    for (async::ManualExecutor* other : alsoPump) other->runUntilIdle();
  }
  return true;
}

// Returns null when the task succeeds. The timeout is thrown outside the try block, so it cannot
// be mistaken for the task's own failure.
std::exception_ptr ConversationWorld::failure(async::Task<AgentConversationOutcome> task) {
  if (!pump([&] { return task.done(); })) throw std::runtime_error("the task did not finish");
  try {
    (void)task.result();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Empty when the repository has no metadata for the conversation. The store is kept in a local so
// that it lives until the read is finished.
std::optional<velmor::agent::SessionSnapshot> ConversationWorld::stored(const std::string& conversationId) {
  auto reading = repository->read("p1", conversationId);
  const std::optional<ConversationMetadata> metadata = finish(std::move(reading));
  if (!metadata) return std::nullopt;
  const auto store = repository->store(*metadata);
  return finish(store->read(conversationId));
}

std::vector<std::string> ConversationWorld::reportFiles() const {
  std::vector<std::string> names;
  const auto folder = repository->root() / "diagnostics";
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted to make comparisons stable.
  std::ranges::sort(names);
  return names;
}

// Gives one message per matching event: rethrowing an error skips the context line and lands in
// the handler, which adds the error's text instead.
std::vector<std::string> ConversationWorld::eventMessages(const std::string& operation) const {
  std::vector<std::string> messages;
  for (const DiagnosticEvent& event : events) {
    if (event.operation != operation) continue;
    try {
      if (event.error) std::rethrow_exception(event.error);
      messages.push_back(event.context.dump());
    } catch (const std::exception& e) {
      messages.push_back(e.what());
    }
  }
  return messages;
}

ChatWorld::ChatWorld(std::vector<ServerScript> scripts, std::vector<providers::Override> extraOverrides)
    : w(std::move(scripts)), extra(std::move(extraOverrides)) {
  // The settings database has its own executor; without this entry pump() would never run its
  // work, and a wait on the settings could not end.
  w.alsoPump.push_back(&settings.db.executor);
  // This provider goes into the database, while the runtime resolver reads w.settings. A change to
  // one does not reach the other.
  ia::AgentProviderInput input{.apiKey = "sk-test",
                               .apiType = ia::AgentApiType::openAiChatCompletions,
                               .baseUrl = w.server.baseUrl() + "/v1",
                               .id = "prov",
                               .models = {ia::testing::model("m1"), ia::testing::model("m2")},
                               .name = "Local"};
  (void)settings.run(settings.service.upsertProvider(settings.stored(), std::move(input)));
}

// Dropping the subscriptions comes first, then the pending load gets up to five seconds and both
// executors are drained. Members are destroyed in reverse order afterwards, so the container goes
// before the settings and the world it refers to.
ChatWorld::~ChatWorld() {
  watching.clear();
  (void)w.pump([&] { return !container.read(ia::agentSettingsProvider).isLoading; }, std::chrono::seconds(5));
  w.f.executor.runUntilIdle();
  settings.db.executor.runUntilIdle();
}

// The project and timeline ids must match those the world adds to its workspace, since tools are
// bound there.
AssistantProjectState ChatWorld::projectState() {
  AssistantProjectState state;
  state.activeProjectId = "p1";
  state.timelines = {{"t1", "Main cut", 1, false}};
  state.openTimelineId = "t1";
  return state;
}

// Called by the container's initialiser, so the world, settings, projects and extra must be
// declared before the container. It moves the entries out of extra and is meant to run once.
std::vector<providers::Override> ChatWorld::overrides() {
  std::vector<providers::Override> all = {
      agentConversationRuntimeResolverProvider.overrideWithValue(
          std::make_shared<const AgentConversationRuntimeResolver>(w.runtimeResolver())),
      agentConversationToolsResolverProvider.overrideWithValue(std::make_shared<const AgentConversationToolsResolver>(
          [tools = w.toolsResolver()](std::string, std::string timelineId) { return tools(std::move(timelineId)); })),
      ia::conversationRepositoryProvider.overrideWith(
          [this](providers::Ref&) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
            co_return w.repository;
          }),
      ia::agentSettingsServiceProvider.overrideWith([this](providers::Ref&) {
        return std::make_shared<ia::AgentSettingsService>(settings.repository, settings.store);
      }),
      ia::agentCredentialStoreProvider.overrideWith(
          [this](providers::Ref&) -> std::shared_ptr<ia::AgentCredentialStore> { return settings.store; }),
      composerProjectsProvider.overrideWith(
          [this](providers::Ref&) -> std::shared_ptr<ComposerProjects> { return projects; })};
  for (providers::Override& o : extra) all.push_back(std::move(o));
  return all;
}

// The listener does nothing; its subscription is what matters. It is taken before the notifier is
// fetched and stays in watching until the destructor clears it.
ChatController& ChatWorld::watch(const ChatKey& key) {
  watching.push_back(container.listen(chatControllerProvider(key), [](const ChatState*, const ChatState&) {}));
  return container.notifier(chatControllerProvider(key));
}

const ChatState& ChatWorld::state(const ChatKey& key) { return container.read(chatControllerProvider(key)); }

std::shared_ptr<AgentConversationRegistry> ChatWorld::registry() {
  return container.read(agentConversationRegistryProvider);
}

}  // namespace velmor::features::assistant::testing
