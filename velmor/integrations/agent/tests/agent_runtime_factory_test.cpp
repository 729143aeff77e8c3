// The model runtime of a provider and model: when there is none, which ids win, the budgets it
// carries, and each protocol's request reaching a local server.
#include <velmor/integrations/agent/agent_runtime_factory.hpp>

#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include "support/local_http_server.hpp"
#include "support/qt_model_harness.hpp"
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor_agent/context/context_summarizer.hpp>
#include <velmor_agent/errors.hpp>
#include <velmor_agent_http/qt_model_http_client.hpp>

namespace velmor::integrations::agent {
namespace {

using namespace std::chrono_literals;
namespace va = velmor::agent;

AgentProviderSettings runtimeProvider(std::string id, std::string apiType, std::string baseUrl,
                                      std::vector<AgentModelSettings> models) {
  return AgentProviderSettings{std::move(id), "Provider", std::move(apiType), std::move(baseUrl), std::move(models),
                               std::nullopt,  true};
}

// Two providers of two models each; "a" and its "a1" selected.
AgentSettingsState twoProviders(const std::string& baseUrl = "https://api.example.com/v1") {
  return AgentSettingsState{
      true,
      {runtimeProvider("a", "openAiChatCompletions", baseUrl, {testing::model("a1", 6000), testing::model("a2")}),
       runtimeProvider("b", "anthropicMessages", baseUrl, {testing::model("b1"), testing::model("b2", {}, 8000)})},
      "a",
      "a1",
      3};
}

struct RuntimeFixture {
  std::shared_ptr<testing::RecordingCredentialStore> store = std::make_shared<testing::RecordingCredentialStore>();
  AgentRuntimeFactory factory{store, va::ModelTransportSettings{va::qtModelHttpClientFactory(), 60s, 8'388'608}};
  va::testing::QtModelHarness harness;

  template <class T>
  T run(async::Task<T> task) {
    if (!harness.runUntil([&] { return task.done(); })) throw std::runtime_error("the task did not finish");
    return task.result();
  }
  std::optional<AgentRuntime> create(const AgentSettingsState& state) { return run(factory.create(state)); }
  std::optional<AgentRuntime> createFor(const AgentSettingsState& state, std::string model, std::string provider) {
    return run(factory.createFor(state, std::move(model), std::move(provider)));
  }
};

TEST(AgentRuntimeFactoryTest, AChoiceThatCannotBeUsedGivesNone) {
  RuntimeFixture f;
  ASSERT_TRUE(f.create(twoProviders()));
  struct Case {
    const char* name;
    std::function<void(AgentSettingsState&)> change;
    std::string model, provider;
  };
  const std::vector<Case> cases = {
      {"switch off", [](auto& s) { s.enabled = false; }, "a1", "a"},
      {"unknown provider", [](auto&) {}, "a1", "c"},
      {"disabled provider", [](auto& s) { s.providers[0].enabled = false; }, "a1", "a"},
      {"unknown model", [](auto&) {}, "b1", "a"},
      {"unknown api type", [](auto& s) { s.providers[0].apiType = "geminiContent"; }, "a1", "a"},
  };
  for (const Case& c : cases) {
    AgentSettingsState state = twoProviders();
    c.change(state);
    EXPECT_EQ(f.createFor(state, c.model, c.provider), std::nullopt) << c.name;
  }
  AgentSettingsState off = twoProviders();
  off.enabled = false;
  EXPECT_EQ(f.create(off), std::nullopt);
  EXPECT_EQ(f.store->calls(), 0) << "no key is read for a choice that cannot be used";
}

TEST(AgentRuntimeFactoryTest, AConversationsOwnIdsWinAndTheModelsBudgetsReachTheBuilderAndSummariser) {
  RuntimeFixture f;
  const std::optional<AgentRuntime> selected = f.create(twoProviders());
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->providerId + "/" + selected->modelId, "a/a1");
  EXPECT_EQ(selected->contextBuilder->maxInputTokens(), 3000);
  EXPECT_EQ(selected->contextBuilder->maxOutputTokens(), 3000);

  const std::optional<AgentRuntime> own = f.createFor(twoProviders(), "b2", "b");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->providerId + "/" + own->modelId, "b/b2");
  EXPECT_NE(dynamic_cast<const va::AnthropicMessagesAdapter*>(own->adapter.get()), nullptr);
  EXPECT_EQ(own->contextBuilder->maxInputTokens(), 32000);
  EXPECT_EQ(own->contextBuilder->maxOutputTokens(), 8000);
  const auto& summarizer = own->contextBuilder->summarizer();
  ASSERT_TRUE(summarizer);
  EXPECT_EQ(summarizer->budgets().maxInputTokens(), 32000);
  EXPECT_EQ(summarizer->budgets().maxOutputTokens(), 8000);
  EXPECT_EQ(summarizer->budgets().summarizer(), nullptr);
  EXPECT_EQ(summarizer->source(), "model-summary");
  EXPECT_TRUE(summarizer->instructions().ends_with(agentSummaryInstructions()));
  EXPECT_TRUE(agentSummaryInstructions().starts_with("For video editing preserve project, timeline, sequence"));
}

TEST(AgentRuntimeFactoryTest, TheCurrentRuntimeFollowsEveryChangeOfTheSettings) {
  testing::AgentSettingsFixture f;
  providers::ProviderContainer container{
      f.db.executor,
      {agentSettingsServiceProvider.overrideWith(
           [&](providers::Ref&) { return std::make_shared<AgentSettingsService>(f.repository, f.store); }),
       agentCredentialStoreProvider.overrideWith(
           [&](providers::Ref&) -> std::shared_ptr<AgentCredentialStore> { return f.store; })}};
  const auto current = [&] {
    if (!f.db.executor.runUntil([&] { return !container.read(agentRuntimeProvider).isLoading; })) {
      throw std::runtime_error("the runtime did not settle");
    }
    const auto& value = container.read(agentRuntimeProvider);
    if (value.hasError()) std::rethrow_exception(value.error);
    return *value.value;
  };
  EXPECT_EQ(current(), std::nullopt) << "the loaded settings have no provider";
  AgentSettings& settings = container.notifier(agentSettingsProvider);
  f.run(settings.upsertProvider(testing::providerInput("A", "sk-a", "a")));
  const std::optional<AgentRuntime> first = current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->providerId + "/" + first->modelId, "a/m1");
  f.run(settings.upsertProvider(testing::providerInput("B", std::nullopt, "b")));
  const std::optional<AgentRuntime> second = current();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->providerId, "a") << "the selection stays";
  EXPECT_NE(second->adapter, first->adapter) << "built anew after the change";
  f.run(settings.setProviderEnabled("a", false));
  EXPECT_EQ(current()->providerId, "b");
  f.run(settings.setProviderEnabled("b", false));
  EXPECT_EQ(current(), std::nullopt);
}

TEST(AgentRuntimeFactoryTest, AFailingKeyReadOrAnUnusableUrlFails) {
  RuntimeFixture f;
  AgentSettingsState state = twoProviders();
  state.providers[0].credentialId = "velmor-agent-provider-a";
  f.store->failReads = true;
  EXPECT_THROW((void)f.create(state), credentials::CredentialStoreError);
  f.store->failReads = false;
  // Validation lets a URL with an authority and no host through; the adapter refuses it.
  state.providers[0].baseUrl = "https://:443/v1";
  EXPECT_THROW((void)f.create(state), va::AgentException);
}

va::ModelRequest oneQuestion() {
  va::ModelRequest request;
  request.system = "be brief";
  request.messages.emplace_back(va::MessageRole::user, "hello");
  request.maxOutputTokens = 16;
  return request;
}

va::testing::ServerScript sseReply(std::initializer_list<std::string> payloads) {
  va::testing::ServerScript script;
  for (const std::string& payload : payloads) script.body.push_back({"data: " + payload + "\n\n", 0ms});
  return script;
}

TEST(AgentRuntimeFactoryTest, EachProtocolPostsToItsPathUnderTheBaseUrlWithTheKeyOnlyWhenThereIsOne) {
  va::testing::LocalHttpServer server({
      sseReply({R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})", "[DONE]"}),
      sseReply({R"({"type":"response.completed","response":{"status":"completed","output":[]}})"}),
      sseReply({R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":0}}})",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})",
                R"({"type":"message_stop"})"}),
  });
  RuntimeFixture f;
  const std::string base = server.baseUrl() + "/v1/";
  AgentSettingsState state{true,
                           {runtimeProvider("chat", "openAiChatCompletions", base, {testing::model("m")}),
                            runtimeProvider("responses", "openAiResponses", base, {testing::model("m")}),
                            runtimeProvider("messages", "anthropicMessages", base, {testing::model("m")})},
                           std::nullopt,
                           std::nullopt,
                           1};
  state.providers[2].credentialId = "velmor-agent-provider-messages";
  f.store->entries["velmor-agent-provider-messages"] = "sk-ant";
  for (const char* provider : {"chat", "responses", "messages"}) {
    const std::optional<AgentRuntime> runtime = f.createFor(state, "m", provider);
    ASSERT_TRUE(runtime) << provider;
    const va::testing::StreamOutcome outcome = f.harness.collect(runtime->adapter->stream(oneQuestion(), {}));
    EXPECT_TRUE(outcome.done) << provider;
  }
  const std::vector<va::testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[1].path, "/v1/responses");
  EXPECT_EQ(requests[2].path, "/v1/messages");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(requests[i].headers.contains("authorization")) << requests[i].path;
    EXPECT_FALSE(requests[i].headers.contains("x-api-key")) << requests[i].path;
  }
  EXPECT_EQ(requests[2].headers.at("x-api-key"), "sk-ant");
  EXPECT_EQ(va::Json::parse(requests[0].body)["model"], "m");
}

}  // namespace
}  // namespace velmor::integrations::agent
