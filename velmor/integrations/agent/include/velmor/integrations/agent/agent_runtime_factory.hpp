#pragma once
// The model runtime of an assistant turn: the adapter of the provider's protocol with its API key,
// and a context builder with the model's budgets whose summariser asks the same model.
//
// A choice that cannot be used gives none, never an error: the master switch off, no provider of
// that id, a disabled provider, no model of that id, a stored protocol name that is no protocol's.
// A failing key read fails; so do the adapters' refusals of a URL, model or key
// (AgentException(argument)) and a budget that is not positive ("Budgets must be positive").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <velmor/integrations/agent/agent_credential_store.hpp>
#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor_agent/context/harness_context_builder.hpp>
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::agent {

// The summariser's domain instructions, given to every runtime.
[[nodiscard]] std::string_view agentSummaryInstructions() noexcept;

// One usable model. The context builder's summariser holds the adapter: the builder keeps it alive.
struct AgentRuntime {
  std::shared_ptr<const velmor::agent::ModelAdapter> adapter;
  std::shared_ptr<const velmor::agent::HarnessContextBuilder> contextBuilder;
  std::string providerId;
  std::string modelId;

  // The same adapter and builder objects.
  friend bool operator==(const AgentRuntime&, const AgentRuntime&) = default;
};

class AgentRuntimeFactory {
 public:
  // The transport of every adapter; by default the Qt HTTP client of the model requests.
  explicit AgentRuntimeFactory(std::shared_ptr<AgentCredentialStore> store);
  AgentRuntimeFactory(std::shared_ptr<AgentCredentialStore> store, velmor::agent::ModelTransportSettings transport)
      : store_(std::move(store)), transport_(std::move(transport)) {}

  // The runtime of the state's selection; none while the master switch is off.
  [[nodiscard]] async::Task<std::optional<AgentRuntime>> create(AgentSettingsState state) const;
  // The runtime of that provider and model (a stored conversation passes its own ids).
  [[nodiscard]] async::Task<std::optional<AgentRuntime>> createFor(AgentSettingsState state, std::string modelId,
                                                                   std::string providerId) const;

 private:
  std::shared_ptr<AgentCredentialStore> store_;
  velmor::agent::ModelTransportSettings transport_;
};

// Kept alive for the run.
extern const providers::Provider<std::shared_ptr<AgentRuntimeFactory>> agentRuntimeFactoryProvider;
// The runtime of the current selection, built anew after every change of the agent settings; a
// runtime already handed to a turn is not affected.
extern const providers::FutureProvider<std::optional<AgentRuntime>> agentRuntimeProvider;

}  // namespace velmor::integrations::agent
