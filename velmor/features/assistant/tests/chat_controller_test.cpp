// The registry and the chat controller through the provider container: services found by draft
// and by conversation, cancels and the pause around an update, and the chat state a panel sees of
// real turns against the local model server, with the model choice saved in a settings database.
#include <velmor/features/assistant/chat_controller.hpp>

#include <gtest/gtest.h>

#include "support/conversation_test_support.hpp"
#include <velmor/integrations/agent/agent_settings_service.hpp>

namespace velmor::features::assistant {
namespace {

using namespace std::chrono_literals;
using testing::ChatWorld;
using testing::ConversationWorld;
using testing::Protocol;
namespace ia = integrations::agent;

// ChatKey holds the project, the conversation id and the draft id. The panel keeps this draft key
// even after its first send has created a conversation.
const ChatKey kDraft{"p1", std::nullopt, "d1"};

TEST(ChatControllerTest, AStreamedTurnBecomesTheConversationsMessages) {
  ChatWorld c({testing::textReply(Protocol::chat, {"Hel", "lo"})});
  ChatController& chat = c.watch(kDraft);
  std::vector<std::string> partials;
  auto following = c.container.listen(chatControllerProvider(kDraft), [&](const ChatState*, const ChatState& s) {
    // The listener also runs for changes that leave the streamed text alone, so empty and repeated
    // texts are skipped. What remains is one entry per delta: "Hel", then "Hello".
    if (!s.partialResponse.empty() && (partials.empty() || partials.back() != s.partialResponse))
      partials.push_back(s.partialResponse);
  });
  std::vector<std::string> created, updated;
  // The spaces around the text are there to be trimmed: the stored message below is "Tighten the
  // intro". Both callbacks write to locals, which outlive the turn because finish() waits for it.
  auto sending = chat.send(
      "  Tighten the intro ", [&](const ConversationMetadata& m) { updated.push_back(m.id); }, "t1",
      [&](const ConversationMetadata& m) { created.push_back(m.id); });
  // Checked before anything is pumped, so the chat must turn busy within the call to send().
  EXPECT_TRUE(c.state(kDraft).busy);
  c.w.finish(std::move(sending));

  const ChatState& state = c.state(kDraft);
  EXPECT_EQ(partials, (std::vector<std::string>{"Hel", "Hello"}));
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0], (ChatMessage{"Tighten the intro", true, false, std::nullopt}));
  EXPECT_EQ(state.messages[1].text, "Hello");
  EXPECT_FALSE(state.messages[1].interrupted);
  EXPECT_TRUE(state.messages[1].elapsedMs.has_value());
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.error, std::nullopt);
  ASSERT_TRUE(state.conversation);
  EXPECT_EQ(created, std::vector<std::string>{state.conversation->id});
  EXPECT_EQ(updated, std::vector<std::string>{state.conversation->id});

  // The draft's service is the conversation's now, under either key.
  const auto draftService = c.container.read(agentConversationServiceProvider({"p1", "d1", std::nullopt}));
  // The service key puts the draft id before the conversation id, the other way round from
  // ChatKey. Once stored, the conversation's id fills both places.
  const std::string id = state.conversation->id;
  EXPECT_EQ(c.container.read(agentConversationServiceProvider({"p1", id, id})), draftService);
  // The conversation id decides, although the draft "other" is unknown. The factory returns null,
  // so building a new service instead of finding the old one would fail the comparison.
  EXPECT_EQ(c.registry()->obtain("p1", "other", id, [](auto) { return nullptr; }), draftService);

  // A panel opened on the stored conversation reads its history.
  const ChatKey stored{"p1", id, std::nullopt};
  (void)c.watch(stored);
  // The history is read asynchronously, so its two messages are waited for.
  ASSERT_TRUE(c.w.pump([&] { return c.state(stored).messages.size() == 2; }));
  EXPECT_EQ(c.state(stored).conversation->id, id);
}

TEST(ChatControllerTest, BlankTextOrASendWhileBusyDoesNothing) {
  ChatWorld c({testing::textReply(Protocol::chat, {"Hel", "lo"})});
  ChatController& chat = c.watch(kDraft);
  c.w.finish(chat.send(" \n\t ", {}, "t1"));
  // Still equal to a fresh state: blank text leaves no message, no error and no busy flag.
  EXPECT_EQ(c.state(kDraft), ChatState{});
  auto first = chat.send("One", {}, "t1");
  // The second send ends at once while the first still runs, and "Two" is neither shown nor
  // queued. The single request counted at the end confirms it.
  c.w.finish(chat.send("Two", {}, "t1"));
  ASSERT_EQ(c.state(kDraft).messages.size(), 1u);
  c.w.finish(std::move(first));
  EXPECT_EQ(c.state(kDraft).messages.size(), 2u);
  EXPECT_EQ(c.w.server.requests().size(), 1u);
}

TEST(ChatControllerTest, StoppingKeepsTheStreamedTextAsAnInterruptedReply) {
  testing::ServerScript stalled = testing::textReply(Protocol::chat, {"Hel"});
  // Keeps the piece "Hel" and drops the rest of the reply, including its ending, so the turn
  // cannot complete by itself.
  stalled.body.resize(1);
  stalled.end = testing::ScriptEnd::stall;
  ChatWorld c({stalled});
  ChatController& chat = c.watch(kDraft);
  auto sending = chat.send("Go", {}, "t1");
  // The stop has to come after some text has arrived, or there would be no partial reply to keep.
  ASSERT_TRUE(c.w.pump([&] { return c.state(kDraft).partialResponse == "Hel"; }));
  auto stopping = chat.stop();
  EXPECT_TRUE(c.state(kDraft).stopping);
  c.w.finish(std::move(sending));
  // The send and the stop are separate tasks. The state is read when both are done, so that
  // neither flag is seen halfway.
  ASSERT_TRUE(c.w.pump([&] { return stopping.done(); }));
  const ChatState& state = c.state(kDraft);
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[1], (ChatMessage{"Hel", false, true, std::nullopt}));
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_FALSE(state.stopping);
  EXPECT_FALSE(state.busy);
}

TEST(ChatControllerTest, TurnFailuresBecomeTheirErrorsAndKeepTheUsersMessage) {
  // One way for a turn to fail: what the server answers, how the runtime is resolved, and the
  // error the chat should show. The first two cases have no script because they fail before a
  // model request is needed.
  struct Case {
    const char* name;
    std::vector<testing::ServerScript> scripts;
    testing::RuntimeMode mode;
    AgentChatError error;
  };
  for (const Case& k :
       {Case{"no runtime", {}, testing::RuntimeMode::none, AgentChatError::configurationRequired},
        Case{"unreadable", {}, testing::RuntimeMode::failing, AgentChatError::configurationReadFailed},
        Case{"401", {testing::statusReply(401)}, testing::RuntimeMode::configured, AgentChatError::authentication}}) {
    SCOPED_TRACE(k.name);
    ChatWorld c(k.scripts);
    // Set before the send, which is when the runtime is resolved.
    c.w.runtimeMode = k.mode;
    ChatController& chat = c.watch(kDraft);
    c.w.finish(chat.send("Hi", {}, "t1"));
    const ChatState& state = c.state(kDraft);
    EXPECT_EQ(state.error, k.error);
    // One message means the user's own stays and no empty reply is added after it.
    ASSERT_EQ(state.messages.size(), 1u);
    EXPECT_EQ(state.messages[0].text, "Hi");
    EXPECT_FALSE(state.busy);
  }
}

TEST(ChatControllerTest, AStreamCutMidReplyKeepsItsTextAsInterrupted) {
  testing::ServerScript cut = testing::textReply(Protocol::chat, {"Hel", "lo"});
  cut.body.resize(1);
  cut.end = testing::ScriptEnd::earlyClose;
  ChatWorld c({cut});
  ChatController& chat = c.watch(kDraft);
  c.w.finish(chat.send("Hi", {}, "t1"));
  const ChatState& state = c.state(kDraft);
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[1], (ChatMessage{"Hel", false, true, std::nullopt}));
  // The kept message looks just like the one left by a stop: "Hel", interrupted, with no elapsed
  // time. The error is what tells a lost connection from a stop the user asked for.
  EXPECT_EQ(state.error, AgentChatError::connection);
}

TEST(ChatControllerTest, AModelChangeStartsANewConversationOnlyWhenTheModelDiffers) {
  ChatWorld c({testing::textReply(Protocol::chat, {"Hello"}), testing::textReply(Protocol::chat, {"Again"})});
  ChatController& chat = c.watch(kDraft);
  c.w.finish(chat.selectModel("prov", "m2"));
  EXPECT_EQ(c.settings.stored().selectedModelId, "m2") << "saved";
  EXPECT_EQ(c.state(kDraft), ChatState{}) << "a draft without a conversation keeps its state";

  // Goes back to m1 so that the first conversation is created with it; the choice of m2 above was
  // saved and would be used otherwise.
  c.w.finish(chat.selectModel("prov", "m1"));
  c.w.finish(chat.send("Hi", {}, "t1"));
  // A copy of the id, because the model change below clears the state it is read from.
  const std::string first = c.state(kDraft).conversation->id;
  c.w.finish(chat.selectModel("prov", "m1"));
  EXPECT_EQ(c.state(kDraft).messages.size(), 2u) << "the same model keeps the conversation";

  c.w.finish(chat.selectModel("prov", "m2"));
  EXPECT_EQ(c.state(kDraft), ChatState{}) << "another model empties the panel";
  c.w.finish(chat.send("Next", {}, "t1"));
  ASSERT_TRUE(c.state(kDraft).conversation);
  EXPECT_NE(c.state(kDraft).conversation->id, first) << "the next send begins a new conversation";
  EXPECT_EQ(c.state(kDraft).messages.size(), 2u);
}

TEST(AgentConversationRegistryTest, CancelsPausesAndRefusesWhilePaused) {
  testing::ServerScript stalled = testing::textReply(Protocol::chat, {"Hel"});
  stalled.body.resize(1);
  stalled.end = testing::ScriptEnd::stall;
  ChatWorld c({stalled});
  const auto registry = c.registry();
  // The registry is a parameter and not a capture because a coroutine copies its parameters into
  // its own frame, whereas captures stay in the lambda object and are lost with it.
  EXPECT_TRUE(c.w.finish([](std::shared_ptr<AgentConversationRegistry> r) -> async::Task<bool> {
    auto cancelling = r->cancel("p1", "no-such-conversation");
    co_await cancelling;
    co_return true;
  }(registry)))
      << "nothing to cancel";

  const auto service = c.container.read(agentConversationServiceProvider({"p1", "d1", std::nullopt}));
  auto sending = service->send("Go", {}, "t1");
  ASSERT_TRUE(c.w.pump([&] { return service->partialResponse() == "Hel"; }));
  EXPECT_TRUE(registry->hasRunning());
  // A pause is refused while a turn runs, and the action is not started. The refusal arrives as an
  // exception when the task is finished, so the call itself needs no guard.
  auto refused = registry->whilePaused<int>([]() -> async::Task<int> { co_return 1; });
  try {
    (void)c.w.finish(std::move(refused));
    ADD_FAILURE() << "a pause while a turn runs";
  } catch (const errors::AppException& e) {
    EXPECT_EQ(e.failure().code(), errors::AppErrorCode::agentLocationBusy);
  }
  // A refused pause must not leave the registry paused, or later sends would be turned down.
  EXPECT_FALSE(registry->paused());

  c.w.finish(registry->cancelAll());
  // Checked with no further pumping: by the time cancelAll() completes, the cancelled turn has to
  // be over as well.
  EXPECT_TRUE(sending.done()) << "cancelAll waits for the turn";
  EXPECT_FALSE(registry->hasRunning());

  bool sendRefused = false;
  // The action captures locals by reference, which holds because finish() runs it to its end
  // within this statement. Its result, 7, comes back through whilePaused.
  const int paused = c.w.finish(registry->whilePaused<int>([&]() -> async::Task<int> {
    auto attempt = service->send("During", {}, "t1");
    try {
      (void)co_await attempt;
    } catch (const AgentConversationException& e) {
      // A send during a pause fails with the request failure; it does not wait for the pause to
      // end.
      sendRefused = e.failure() == AgentConversationFailure::request;
    }
    co_return 7;
  }));
  EXPECT_EQ(paused, 7);
  EXPECT_TRUE(sendRefused);
  EXPECT_FALSE(registry->paused());
  EXPECT_THROW(c.w.finish(registry->whilePaused<int>([]() -> async::Task<int> {
    throw std::runtime_error("install failed");
    // Never reached, yet needed: without a co_return the lambda would be no coroutine and would
    // throw when called, not from inside its task.
    co_return 0;
  })),
               std::runtime_error);
  EXPECT_FALSE(registry->paused()) << "a failed action unpauses too";
}

TEST(AgentConversationRegistryTest, TheResolversFollowTheSettingsAndTheWorkspace) {
  testing::ConversationWorld w({});
  ia::testing::AgentSettingsFixture settings;
  // The settings database works on an executor of its own. Unless the world pumps that one too, a
  // task waiting for the settings never finishes.
  w.alsoPump.push_back(&settings.db.executor);
  ia::AgentProviderInput input{.apiKey = "sk-test",
                               .apiType = ia::AgentApiType::anthropicMessages,
                               .baseUrl = w.server.baseUrl() + "/v1",
                               .id = "prov",
                               .models = {ia::testing::model("m1"), ia::testing::model("m2")},
                               .name = "Local"};
  (void)settings.run(settings.service.upsertProvider(settings.stored(), std::move(input)));
  // Starts out null and is captured by reference in the override, so a later assignment is seen
  // the next time the provider is built. It is declared before the container that reads it.
  std::shared_ptr<ia::EditorAgentWorkspace> workspace;
  providers::ProviderContainer container{
      w.f.executor,
      {ia::agentSettingsServiceProvider.overrideWith([&](providers::Ref&) {
         return std::make_shared<ia::AgentSettingsService>(settings.repository, settings.store);
       }),
       ia::agentCredentialStoreProvider.overrideWith(
           [&](providers::Ref&) -> std::shared_ptr<ia::AgentCredentialStore> { return settings.store; }),
       editorAgentWorkspaceProvider.overrideWith([&](providers::Ref&) { return workspace; })}};
  const auto runtime = container.read(agentConversationRuntimeResolverProvider);
  const std::optional<ia::AgentRuntime> current = w.finish((*runtime)(std::nullopt));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->providerId + "/" + current->modelId, "prov/m1") << "a new conversation takes the selection";
  // Only the provider and model matter here. The stored m2 differs from the selected m1, so the
  // result shows which of the two was used.
  ConversationMetadata stored;
  stored.id = "c";
  stored.projectId = "p1";
  stored.providerId = "prov";
  stored.modelId = "m2";
  const std::optional<ia::AgentRuntime> own = w.finish((*runtime)(stored));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->modelId, "m2") << "a stored conversation keeps its own model";
  stored.modelId = "gone";
  // A model that no longer exists gives no runtime; it does not fall back to the selected model.
  EXPECT_EQ(w.finish((*runtime)(stored)), std::nullopt);

  const auto tools = container.read(agentConversationToolsResolverProvider);
  try {
    (void)w.finish((*tools)("p1", "t1"));
    ADD_FAILURE() << "no workspace yet";
  } catch (const errors::AppException& e) {
    EXPECT_EQ(e.failure().code(), errors::AppErrorCode::openTimelineFailed);
  }
  workspace = w.workspace;
  // The container keeps the value it has built, here the null workspace. Assigning the variable is
  // not enough; invalidating makes the next read run the override again.
  container.invalidate(editorAgentWorkspaceProvider);
  ia::EditorAgentBinding binding = w.finish((*tools)("p1", "t1"));
  EXPECT_FALSE(binding.tools.empty());
  // Awaited here so that the binding is given back while the workspace and its executor still
  // exist.
  w.finish(binding.release());
}

TEST(AgentConversationRegistryTest, DisposingEndsEveryServiceAndItsTurn) {
  testing::ServerScript stalled = testing::textReply(Protocol::chat, {"Hel"});
  stalled.body.resize(1);
  stalled.end = testing::ScriptEnd::stall;
  ChatWorld c({stalled});
  const auto registry = c.registry();
  const auto service = c.container.read(agentConversationServiceProvider({"p1", "d1", std::nullopt}));
  bool closed = false;
  // The third callback runs when the stream of changes ends, so closed tells an ended stream from
  // one that is merely quiet.
  auto listening = service->changes().listen([](const std::monostate&) {}, {}, [&] { closed = true; });
  auto sending = service->send("Go", {}, "t1");
  ASSERT_TRUE(c.w.pump([&] { return service->partialResponse() == "Hel"; }));
  // Called with the turn still in the middle of its reply: the service must be disposed and its
  // changes closed as soon as the call returns, while the turn itself ends later, in finish().
  registry->dispose();
  EXPECT_TRUE(service->disposed());
  EXPECT_TRUE(closed) << "its changes end";
  // The cancelled send still returns an outcome, marked as not completed, so whoever waits for it
  // is not left hanging.
  const AgentConversationOutcome outcome = c.w.finish(std::move(sending));
  EXPECT_FALSE(outcome.completed) << "the turn was cancelled";
  EXPECT_FALSE(service->busy());
  // A turn that was cut off must still give its tools back, and do so exactly once.
  EXPECT_EQ(c.w.releases, 1);
  EXPECT_FALSE(registry->hasRunning());
}

}  // namespace
}  // namespace velmor::features::assistant
