// The agent settings over a real settings database: validation, budgets, keys in the credential
// store with their restoration, the selection rules, and the holder's write queue.
#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor_agent/errors.hpp>

namespace velmor::integrations::agent {
namespace {

using testing::AgentSettingsFixture;
using testing::model;
using testing::providerInput;

// The refusal's message, or "accepted".
std::string settingsRefusal(AgentSettingsFixture& f, const AgentSettingsState& state, AgentProviderInput input) {
  try {
    (void)f.run(f.service.upsertProvider(state, std::move(input)));
    return "accepted";
  } catch (const velmor::agent::AgentException& e) {
    return e.what();
  }
}

TEST(AgentSettingsServiceTest, RefusesAnInvalidProviderWithoutTouchingStoreOrDatabase) {
  AgentSettingsFixture f;
  const AgentSettingsState saved = f.run(f.service.upsertProvider({}, providerInput("Kept", "old-key", "p-1")));
  const int callsBefore = f.store->calls();
  const auto input = [](auto change) {
    AgentProviderInput in = providerInput("Example", std::nullopt, "p-1");
    change(in);
    return in;
  };
  struct Case {
    const char* name;
    AgentProviderInput input;
  };
  const std::vector<Case> cases = {
      {"key with a line feed", input([](auto& in) { in.apiKey = "sk-1\nX"; })},
      {"key with a carriage return", input([](auto& in) { in.apiKey = "sk-1\r"; })},
      {"ids equal once trimmed", input([](auto& in) { in.models = {model(" m1"), model("m1 ")}; })},
      {"blank model id", input([](auto& in) { in.models = {model("  ")}; })},
      {"no models", input([](auto& in) { in.models = {}; })},
      {"blank name", input([](auto& in) { in.name = " \t"; })},
      {"user info", input([](auto& in) { in.baseUrl = "https://user:secret@api.example.com/v1"; })},
      {"query", input([](auto& in) { in.baseUrl = "https://api.example.com/v1?key=1"; })},
      {"fragment", input([](auto& in) { in.baseUrl = "https://api.example.com/v1#part"; })},
      {"ftp", input([](auto& in) { in.baseUrl = "ftp://api.example.com/v1"; })},
      {"no scheme", input([](auto& in) { in.baseUrl = "api.example.com/v1"; })},
      {"plain http to another host", input([](auto& in) { in.baseUrl = "http://example.com/v1"; })},
      {"window 1 (output 0)", input([](auto& in) { in.models = {model("m1", 1)}; })},
      {"no instruction budget", input([](auto& in) { in.models = {model("m1", 7868)}; })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settingsRefusal(f, saved, c.input), kInvalidProviderConfiguration) << c.name;
  }
  EXPECT_EQ(f.store->calls(), callsBefore);
  EXPECT_EQ(f.store->entries.at("velmor-agent-provider-p-1"), "old-key");
  EXPECT_EQ(f.stored(), saved);

  for (const char* url : {"http://127.0.0.1:8080/v1/", "http://localhost/v1", "http://[::1]:9/v1",
                          "HTTPS://api.example.com", " https://api.example.com/v1 "}) {
    EXPECT_EQ(settingsRefusal(f, saved, input([&](auto& in) { in.baseUrl = url; })), "accepted") << url;
  }
  EXPECT_EQ(settingsRefusal(f, saved, input([](auto& in) { in.models = {model("m1", 7869)}; })), "accepted");
}

TEST(AgentSettingsServiceTest, ModelBudgets) {
  struct Case {
    std::optional<std::int64_t> window, output;
    std::int64_t input, budget;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{6000, {}, 3000, 3000, true},
                                         {8191, {}, 4096, 4095, true},
                                         {200000, {}, 195904, 4096, true},
                                         {{}, 8000, 32000, 8000, true},
                                         {1, {}, 1, 0, false}}) {
    const AgentModelSettings m = model("m", c.window, c.output);
    EXPECT_EQ(m.effectiveMaxInputTokens(), c.input) << m.toString();
    EXPECT_EQ(m.effectiveMaxOutputTokens(), c.budget) << m.toString();
    EXPECT_EQ(m.hasValidTokenBudget(), c.valid) << m.toString();
  }
}

TEST(AgentSettingsServiceTest, AProviderWithoutAKeyTouchesNoStoreAndIsEnabledAndSelected) {
  AgentSettingsFixture f;
  AgentProviderInput input = providerInput("  Example  ");
  input.models = {model(" m1 ", 9000), model("m2")};
  const AgentSettingsState next = f.run(f.service.upsertProvider({}, input));
  EXPECT_EQ(f.store->calls(), 0);
  ASSERT_EQ(next.providers.size(), 1u);
  const AgentProviderSettings& p = next.providers[0];
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.name, "Example");
  EXPECT_EQ(p.apiType, "openAiChatCompletions");
  EXPECT_EQ(p.credentialId, std::nullopt);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.models[0], model("m1", 9000)) << "ids trimmed, budgets kept";
  EXPECT_TRUE(next.enabled);
  EXPECT_EQ(next.revision, 1);
  EXPECT_EQ(next.selectedProviderId, p.id);
  EXPECT_EQ(next.selectedModelId, "m1");
  EXPECT_EQ(f.stored(), next);
}

TEST(AgentSettingsServiceTest, KeysAreWrittenUnderTheirCredentialIdAndAnEmptyKeyKeepsTheStoredOne) {
  AgentSettingsFixture f;
  AgentSettingsState state = f.run(f.service.upsertProvider({}, providerInput("Zeta", "k1", "z")));
  state = f.run(f.service.upsertProvider(state, providerInput("Alpha", std::nullopt, "a")));
  EXPECT_EQ(f.store->entries, (std::map<std::string, std::string>{{"velmor-agent-provider-z", "k1"}}));
  EXPECT_EQ(f.store->reads, 0) << "a new credential has no previous key to read";

  state = f.run(f.service.upsertProvider(state, providerInput("Zeta", "k2", "z")));
  EXPECT_EQ(f.store->entries.at("velmor-agent-provider-z"), "k2");
  EXPECT_EQ(f.store->reads, 1);
  const int writes = f.store->writes;
  state = f.run(f.service.upsertProvider(state, providerInput("Zeta 2", "", "z")));
  EXPECT_EQ(f.store->writes, writes);
  EXPECT_EQ(f.store->entries.at("velmor-agent-provider-z"), "k2");
  EXPECT_EQ(state.providers.back().credentialId, "velmor-agent-provider-z");
  EXPECT_EQ(state.revision, 4);

  // An updated provider moves to the end; the repository gives them back by name.
  state = f.run(f.service.upsertProvider(state, providerInput("Alpha", std::nullopt, "a")));
  EXPECT_EQ(state.providers.back().id, "a");
  EXPECT_EQ(f.stored().providers.front().id, "a");
  EXPECT_EQ(f.stored().providers.back().id, "z");
}

TEST(AgentSettingsServiceTest, AFailedKeyWriteOrSaveRestoresTheOldKeyAndFailsTheChange) {
  AgentSettingsFixture f;
  const AgentSettingsState saved = f.run(f.service.upsertProvider({}, providerInput("Example", "old", "p")));

  f.store->failingWrites = 1;
  EXPECT_THROW((void)f.run(f.service.upsertProvider(saved, providerInput("Renamed", "new", "p"))),
               credentials::CredentialStoreError);
  EXPECT_EQ(f.store->entries.at("velmor-agent-provider-p"), "old");
  f.store->failingWrites = 1;
  EXPECT_THROW((void)f.run(f.service.upsertProvider(saved, providerInput("Other", "fresh", "q"))),
               credentials::CredentialStoreError);
  EXPECT_FALSE(f.store->entries.contains("velmor-agent-provider-q")) << "a new credential is deleted";
  EXPECT_EQ(f.stored(), saved);

  f.db.sql(
      R"(CREATE TRIGGER "refuse_providers" BEFORE INSERT ON "agent_providers" BEGIN SELECT RAISE(ABORT, 'disk full'); END)");
  EXPECT_THROW((void)f.run(f.service.upsertProvider(saved, providerInput("Renamed", "new", "p"))), std::exception);
  EXPECT_EQ(f.store->entries.at("velmor-agent-provider-p"), "old") << "written, then put back";
  EXPECT_THROW((void)f.run(f.service.upsertProvider(saved, providerInput("Other", "fresh", "q"))), std::exception);
  EXPECT_FALSE(f.store->entries.contains("velmor-agent-provider-q"));
  EXPECT_EQ(f.stored(), saved);
}

TEST(AgentSettingsServiceTest, DisablingTheSelectedProviderMovesOrClearsTheSelection) {
  AgentSettingsFixture f;
  AgentSettingsState state = f.run(f.service.upsertProvider({}, providerInput("A", std::nullopt, "a")));
  AgentProviderInput b = providerInput("B", std::nullopt, "b");
  b.models = {model("b1"), model("b2")};
  state = f.run(f.service.upsertProvider(state, b));
  state = f.run(f.service.selectModel(state, "b", "b2"));
  EXPECT_EQ(state.selectedProviderId, "b");
  EXPECT_EQ(state.selectedModelId, "b2");

  state = f.run(f.service.setProviderEnabled(state, "b", false));
  EXPECT_EQ(state.selectedProviderId, "a");
  EXPECT_EQ(state.selectedModelId, "m1");
  state = f.run(f.service.setProviderEnabled(state, "a", false));
  EXPECT_EQ(state.selectedProviderId, std::nullopt);
  EXPECT_EQ(state.selectedModelId, std::nullopt);
  EXPECT_TRUE(state.enabled) << "disabling leaves the master switch";
  EXPECT_EQ(state.revision, 5);

  const auto refusal = [&](auto call) -> std::string {
    try {
      (void)f.run(call());
      return "accepted";
    } catch (const velmor::agent::AgentException& e) {
      return e.what();
    }
  };
  EXPECT_EQ(refusal([&] { return f.service.selectModel(state, "a", "m1"); }), kUnknownModelSelection);
  EXPECT_EQ(refusal([&] { return f.service.selectModel(state, "nobody", "m1"); }), kUnknownModelSelection);
  EXPECT_EQ(refusal([&] { return f.service.setProviderEnabled(state, "nobody", true); }), kUnknownProvider);
  EXPECT_EQ(f.stored().revision, 5) << "a refused change saves nothing";

  AgentSettingsState off = state;
  off.enabled = false;
  off.providers[0].enabled = true;
  const AgentSettingsState selected = f.run(f.service.selectModel(off, "a", "m1"));
  EXPECT_TRUE(selected.enabled);
  EXPECT_EQ(selected.selectedProviderId, "a");
}

// The holder over a container whose service is the fixture's.
struct AgentSettingsHolder {
  AgentSettingsFixture f;
  providers::ProviderContainer container{f.db.executor,
                                         {agentSettingsServiceProvider.overrideWith([this](providers::Ref&) {
                                           return std::make_shared<AgentSettingsService>(f.repository, f.store);
                                         })}};
  AgentSettings& holder() { return container.notifier(agentSettingsProvider); }
  const AgentSettings::Value& value() { return container.read(agentSettingsProvider); }
};

TEST(AgentSettingsHolderTest, ChangesRunInOrderOnThePublishedValueAndAFailureStopsNoLaterOne) {
  AgentSettingsHolder h;
  ASSERT_TRUE(h.value().isLoading);
  auto first = h.holder().upsertProvider(providerInput("A", std::nullopt, "a"));
  auto refused = h.holder().setProviderEnabled("nobody", true);
  auto second = h.holder().upsertProvider(providerInput("B", std::nullopt, "b"));
  h.f.run(std::move(first));
  EXPECT_THROW(h.f.run(std::move(refused)), velmor::agent::AgentException);
  h.f.run(std::move(second));
  ASSERT_TRUE(h.value().value);
  EXPECT_EQ(h.value().value->providers.size(), 2u);
  EXPECT_EQ(h.value().value->revision, 2);
  EXPECT_EQ(h.value().value->selectedProviderId, "a");
  EXPECT_EQ(*h.value().value, h.f.stored());
}

TEST(AgentSettingsHolderTest, AFailedLoadFailsEveryChange) {
  AgentSettingsHolder h;
  h.f.db.sql(R"(DROP TABLE "agent_models")");
  (void)h.value();
  EXPECT_THROW(h.f.run(h.holder().upsertProvider(providerInput())), std::exception);
  EXPECT_TRUE(h.value().hasError());
  EXPECT_THROW(h.f.run(h.holder().selectModel("a", "m1")), std::exception);
}

}  // namespace
}  // namespace velmor::integrations::agent
