/*
 * Turns the saved settings into a runtime: a model adapter plus a context builder whose summariser
 * uses that same adapter. Settings that select nothing usable give an empty result, while a
 * failing settings load or credential read fails the task. The runtime provider takes settings
 * that are already loaded, or else waits for the load, and passes them to the factory, which reads
 * the key from the credential store just before building the adapter.
 */
#include <velmor/integrations/agent/agent_runtime_factory.hpp>

#include <algorithm>

#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor_agent/context/context_summarizer.hpp>
#include <velmor_agent_http/qt_model_http_client.hpp>

namespace velmor::integrations::agent {

namespace {

namespace va = velmor::agent;

std::shared_ptr<const va::ModelAdapter> adapterFor(AgentApiType type, const std::string& key,
                                                   const AgentProviderSettings& provider, const std::string& model,
                                                   const va::ModelTransportSettings& transport) {
  switch (type) {
    case AgentApiType::openAiChatCompletions:
      return std::make_shared<va::OpenAiChatAdapter>(key, provider.baseUrl, model, transport);
    case AgentApiType::openAiResponses:
      return std::make_shared<va::OpenAiResponsesAdapter>(key, provider.baseUrl, model, "responses", transport);
    case AgentApiType::anthropicMessages:
      return std::make_shared<va::AnthropicMessagesAdapter>(key, provider.baseUrl, model, "messages", transport);
  }
  return nullptr;
}

// The summariser refers to its adapter; it owns a reference so that the builder keeps both alive.
struct OwnedSummarizer {
  // The order of the members matters: the adapter is declared first, so it is already set when the
  // summariser's initialiser dereferences it, and it is destroyed after the summariser.
  OwnedSummarizer(std::shared_ptr<const va::ModelAdapter> a, std::int64_t input, std::int64_t output)
      : adapter(std::move(a)),
        summarizer(*adapter, va::ContextBuilder(input, output), std::string(agentSummaryInstructions())) {}
  std::shared_ptr<const va::ModelAdapter> adapter;
  va::ModelContextSummarizer summarizer;
};

}  // namespace

// Uses the Qt HTTP client for model traffic; the delegated constructor accepts other transport
// settings.
AgentRuntimeFactory::AgentRuntimeFactory(std::shared_ptr<AgentCredentialStore> store)
    : AgentRuntimeFactory(std::move(store), va::ModelTransportSettings{va::qtModelHttpClientFactory()}) {}

async::Task<std::optional<AgentRuntime>> AgentRuntimeFactory::create(AgentSettingsState state) const {
  if (!state.enabled) co_return std::nullopt;
  // Both ids are copied out before the state is moved into the call below. A missing selection
  // becomes an empty id, which then has to match a provider or model like any other id.
  const std::string modelId = state.selectedModelId.value_or("");
  const std::string providerId = state.selectedProviderId.value_or("");
  auto creating = createFor(std::move(state), modelId, providerId);
  co_return co_await creating;
}

// The state is taken by value and lives in the coroutine frame, so the provider and model
// iterators into it stay valid across the credential read.
async::Task<std::optional<AgentRuntime>> AgentRuntimeFactory::createFor(AgentSettingsState state, std::string modelId,
                                                                        std::string providerId) const {
  // Checked again here because this method can be called without going through create.
  if (!state.enabled) co_return std::nullopt;
  const auto provider = std::ranges::find(state.providers, providerId, &AgentProviderSettings::id);
  if (provider == state.providers.end() || !provider->enabled) co_return std::nullopt;
  const auto model = std::ranges::find(provider->models, modelId, &AgentModelSettings::id);
  if (model == provider->models.end()) co_return std::nullopt;
  // The API type is stored as text; a name that matches no known type gives no runtime instead of
  // an error.
  const std::optional<AgentApiType> type = agentApiTypeNamed(provider->apiType);
  if (!type) co_return std::nullopt;
  std::string key;
  if (provider->credentialId) {
    auto reading = store_->read(*provider->credentialId);
    // A credential id whose key is gone from the store gives an empty key, the same as a provider
    // without a credential id; the adapter is still built.
    key = (co_await reading).value_or("");
  }
  std::shared_ptr<const va::ModelAdapter> adapter = adapterFor(*type, key, *provider, model->id, transport_);
  const std::int64_t input = model->effectiveMaxInputTokens();
  const std::int64_t output = model->effectiveMaxOutputTokens();
  auto owned = std::make_shared<const OwnedSummarizer>(adapter, input, output);
  // An aliasing pointer: it points at the summariser but shares ownership of the whole
  // OwnedSummarizer, so the adapter the summariser refers to lives as long as the context builder
  // holds this pointer.
  std::shared_ptr<const va::ModelContextSummarizer> summarizer(owned, &owned->summarizer);
  AgentRuntime runtime{adapter, std::make_shared<const va::HarnessContextBuilder>(input, output, summarizer),
                       provider->id, model->id};
  co_return runtime;
}

const providers::Provider<std::shared_ptr<AgentRuntimeFactory>> agentRuntimeFactoryProvider{
    "agentRuntimeFactoryProvider",
    [](providers::Ref& ref) { return std::make_shared<AgentRuntimeFactory>(ref.watch(agentCredentialStoreProvider)); }};

namespace {

// A separate coroutine with by-value parameters, so everything it needs after a suspension sits in
// its own frame and not in the provider callback, which has returned by then.
async::Task<std::optional<AgentRuntime>> currentRuntime(std::shared_ptr<AgentRuntimeFactory> factory,
                                                        std::optional<AgentSettingsState> current,
                                                        async::SharedFuture<AgentSettingsState> loaded) {
  // Without data yet the settings are still loading: wait for them (a failed load fails this).
  if (!current) current = co_await loaded;
  AgentSettingsState state = std::move(*current);
  auto creating = factory->create(std::move(state));
  co_return co_await creating;
}

}  // namespace

const providers::FutureProvider<std::optional<AgentRuntime>> agentRuntimeProvider{
    "agentRuntimeProvider", [](providers::Ref& ref) -> async::Task<std::optional<AgentRuntime>> {
      std::shared_ptr<AgentRuntimeFactory> factory = ref.watch(agentRuntimeFactoryProvider);
      const AgentSettings::Value& settings = ref.watch(agentSettingsProvider);
      std::optional<AgentSettingsState> current;
      // Settings that are loading or failed leave this empty, which sends currentRuntime to the
      // load's future; there a failed load surfaces as its own error.
      if (!settings.isLoading && !settings.hasError()) current = settings.value;
      return currentRuntime(std::move(factory), std::move(current),
                            ref.container().notifier(agentSettingsProvider).loaded());
    }};

}  // namespace velmor::integrations::agent
