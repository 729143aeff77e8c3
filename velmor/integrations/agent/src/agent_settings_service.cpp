/*
 * Loads, validates and saves the assistant's provider settings, and keeps the credential store in
 * step with them. Each change takes a state, checks the request against it, edits a copy and saves
 * that with the next revision; the caller gets the saved state back. Changes to the provider list
 * pass through normalizeSelection, so the selection points to an enabled provider with a model or
 * is empty. API keys go only to the credential store; the settings carry just the credential id.
 */
#include <velmor/integrations/agent/agent_settings_service.hpp>

#include <algorithm>
#include <set>

#include "trimmed.hpp"
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_agent/errors.hpp>
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::integrations::agent {

namespace {

using velmor::agent::AgentException;
using velmor::agent::throwArgument;

using detail::trimmed;

// The model transport's own URL rules (http or https, a host, no user information, query or
// fragment, plain http only to a loopback host), so that a stored URL is one every adapter takes.
bool acceptableBaseUrl(const std::string& url) {
  // The composed endpoint is thrown away: only whether composing it raises an AgentException
  // matters.
  try {
    (void)velmor::agent::composeModelEndpoint("", url, "model", "", "model");
    return true;
  } catch (const AgentException&) {
    return false;
  }
}

bool acceptableModels(const std::vector<AgentModelSettings>& models) {
  if (models.empty()) return false;
  std::set<std::string> ids;
  for (const AgentModelSettings& model : models) {
    const std::string id = trimmed(model.id);
    // Compares trimmed ids because those are what gets stored: "m1" and " m1 " would both end up
    // as "m1", so the second one rejects the list.
    if (id.empty() || !ids.insert(id).second) return false;
    // A model whose input budget cannot hold the fixed instructions is refused here, before it can
    // be selected for a turn.
    if (!model.hasValidTokenBudget() || !model.hasInstructionBudget()) return false;
  }
  return true;
}

// One error covers every failed check. A missing or empty API key passes; a line break is refused
// because an HTTP header value cannot contain one.
void validateProvider(const AgentProviderInput& input) {
  const bool valid = !trimmed(input.name).empty() && acceptableBaseUrl(trimmed(input.baseUrl)) &&
                     acceptableModels(input.models) &&
                     (!input.apiKey || input.apiKey->find_first_of("\r\n") == std::string::npos);
  if (!valid) throwArgument(kInvalidProviderConfiguration);
}

// The result points into state.providers, so it holds only while that vector is neither changed
// nor moved.
const AgentProviderSettings* findProvider(const AgentSettingsState& state, const std::string& id) {
  const auto found = std::ranges::find(state.providers, id, &AgentProviderSettings::id);
  return found == state.providers.end() ? nullptr : &*found;
}

// The provider of `input` as stored: trimmed texts and model ids, budgets as given.
AgentProviderSettings storedProvider(const AgentProviderInput& input, std::string id,
                                     std::optional<std::string> credentialId, bool enabled) {
  AgentProviderSettings provider;
  provider.id = std::move(id);
  provider.name = trimmed(input.name);
  // Stored as text; the runtime factory maps the name back to the enum when it builds an adapter.
  provider.apiType = std::string(name(input.apiType));
  provider.baseUrl = trimmed(input.baseUrl);
  for (AgentModelSettings model : input.models) {
    model.id = trimmed(model.id);
    provider.models.push_back(std::move(model));
  }
  provider.credentialId = std::move(credentialId);
  provider.enabled = enabled;
  return provider;
}

}  // namespace

async::Task<AgentSettingsState> AgentSettingsService::load() {
  auto loading = repository_->load();
  co_return co_await loading;
}

// Keeps the selected provider if it is enabled and has models, otherwise takes the first such
// provider in list order. The model id is kept if the chosen provider has it, else its first model
// is used. With A disabled but selected and B enabled with m1 and m2, a selected m2 gives B and
// m2, while a selected m9 gives B and m1. Without a usable provider both ids are cleared.
AgentSettingsState AgentSettingsService::normalizeSelection(AgentSettingsState state) {
  const auto usable = [](const AgentProviderSettings& p) { return p.enabled && !p.models.empty(); };
  const AgentProviderSettings* provider = nullptr;
  for (const AgentProviderSettings& candidate : state.providers) {
    if (!usable(candidate)) continue;
    if (provider == nullptr) provider = &candidate;
    if (candidate.id == state.selectedProviderId) {
      provider = &candidate;
      break;
    }
  }
  if (provider == nullptr) {
    state.selectedProviderId.reset();
    state.selectedModelId.reset();
    return state;
  }
  const auto model = std::ranges::find(provider->models, state.selectedModelId, &AgentModelSettings::id);
  state.selectedModelId = model != provider->models.end() ? model->id : provider->models.front().id;
  state.selectedProviderId = provider->id;
  return state;
}

// Puts the store back as it was before a change: the previous key is written again, or the entry
// removed when there was none.
async::Task<void> AgentSettingsService::restoreCredential(std::string key, std::optional<std::string> previous) {
  try {
    auto restoring = previous ? store_->write(key, *previous) : store_->remove(key);
    co_await restoring;
  } catch (...) {
    // The change fails with its own error; a store that fails again cannot be helped here.
  }
}

// The reference to the previous state must stay valid until the save ends; the callers keep that
// state in their own frame and await this call. The new revision is returned only once the
// repository has accepted it.
async::Task<AgentSettingsState> AgentSettingsService::save(const AgentSettingsState& previous,
                                                           AgentSettingsState next) {
  next.revision = previous.revision + 1;
  auto saving = repository_->save(next);
  co_await saving;
  co_return next;
}

// The key is written before the settings, so saved settings do not name a credential that failed
// to be written. If either step fails, the old key is put back and the caller gets the original
// error.
async::Task<AgentSettingsState> AgentSettingsService::upsertProvider(AgentSettingsState state,
                                                                     AgentProviderInput input) {
  // An id that matches no provider is not an error: the provider is added under that id.
  const std::string id = input.id ? *input.id : project::randomUuidV4();
  // Points into state, which is why state is copied below and not moved from while this pointer is
  // in use.
  const AgentProviderSettings* existing = findProvider(state, id);
  // Runs before the first write, so rejected input leaves both stores untouched.
  validateProvider(input);
  std::optional<std::string> credentialId = existing != nullptr ? existing->credentialId : std::nullopt;
  std::optional<std::string> previousKey;
  // A missing or empty key means "leave the credential alone": the provider keeps the credential
  // id it had.
  const bool writesKey = input.apiKey && !input.apiKey->empty();
  if (writesKey) {
    if (!credentialId) credentialId = std::string(kAgentCredentialPrefix) + id;
    if (existing != nullptr && existing->credentialId) {
      auto reading = store_->read(*credentialId);
      previousKey = co_await reading;
    }
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and restoring the key has to be awaited.
    std::exception_ptr failure;
    try {
      auto writing = store_->write(*credentialId, *input.apiKey);
      co_await writing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto restoring = restoreCredential(*credentialId, previousKey);
      co_await restoring;
      std::rethrow_exception(failure);
    }
  }
  const bool isNew = existing == nullptr;
  AgentSettingsState next = state;
  next.providers.clear();
  // The provider is left out here and appended below, so an update moves it to the end: updating A
  // in [A, B] gives [B, A]. That order decides the fallback in normalizeSelection.
  for (const AgentProviderSettings& other : state.providers) {
    if (other.id != id) next.providers.push_back(other);
  }
  // A new provider starts enabled; an update keeps the enabled flag, so editing a disabled
  // provider does not switch it on.
  next.providers.push_back(storedProvider(input, id, credentialId, isNew || existing->enabled));
  if (isNew || next.providers.back().enabled) next.enabled = true;
  std::exception_ptr failure;
  try {
    auto saving = save(state, normalizeSelection(std::move(next)));
    co_return co_await saving;
  } catch (...) {
    failure = std::current_exception();
  }
  if (writesKey) {
    auto restoring = restoreCredential(*credentialId, previousKey);
    co_await restoring;
  }
  std::rethrow_exception(failure);
}

async::Task<AgentSettingsState> AgentSettingsService::setProviderEnabled(AgentSettingsState state,
                                                                         std::string providerId, bool enabled) {
  const auto found = std::ranges::find(state.providers, providerId, &AgentProviderSettings::id);
  if (found == state.providers.end()) throwArgument(kUnknownProvider);
  AgentSettingsState next = state;
  // The copy has the same order as state, so the position found there is valid here.
  next.providers[static_cast<std::size_t>(found - state.providers.begin())].enabled = enabled;
  // Enabling a provider also turns the assistant on. Disabling one leaves that switch alone, even
  // if no usable provider remains and the selection is cleared.
  if (enabled) next.enabled = true;
  auto saving = save(state, normalizeSelection(std::move(next)));
  co_return co_await saving;
}

async::Task<AgentSettingsState> AgentSettingsService::selectModel(AgentSettingsState state, std::string providerId,
                                                                  std::string modelId) {
  const AgentProviderSettings* provider = findProvider(state, providerId);
  if (provider == nullptr || !provider->enabled ||
      std::ranges::find(provider->models, modelId, &AgentModelSettings::id) == provider->models.end()) {
    throwArgument(kUnknownModelSelection);
  }
  // No normalizing is needed: the pair was just checked to be an enabled provider and one of its
  // models.
  AgentSettingsState next = state;
  next.enabled = true;
  next.selectedProviderId = std::move(providerId);
  next.selectedModelId = std::move(modelId);
  auto saving = save(state, std::move(next));
  co_return co_await saving;
}

const providers::Provider<std::shared_ptr<AgentSettingsService>> agentSettingsServiceProvider{
    "agentSettingsServiceProvider", [](providers::Ref& ref) {
      return std::make_shared<AgentSettingsService>(ref.watch(persistence::agentSettingsRepositoryProvider),
                                                    ref.watch(agentCredentialStoreProvider));
    }};

}  // namespace velmor::integrations::agent
