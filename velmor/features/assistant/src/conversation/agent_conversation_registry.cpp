// The conversation services of the application, and the providers that build them.
#include <velmor/features/assistant/agent_conversation_registry.hpp>

#include <set>

#include <velmor/integrations/agent/agent_settings_service.hpp>

namespace velmor::features::assistant {

namespace ia = integrations::agent;

// The alive flag falls before anything else: an alias callback can outlive the registry, and once
// it reads false there it returns without touching `services_` through a dangling `this`.
AgentConversationRegistry::~AgentConversationRegistry() {
  *alive_ = false;
  dispose();
}

// Joins both ids with a NUL so that different pairs cannot run together: ("ab", "c") and ("a",
// "bc") would both give "abc" without it. This holds as long as a project id contains no NUL
// itself.
std::string AgentConversationRegistry::key(const std::string& projectId, const std::string& id) {
  std::string key = projectId;
  key.push_back('\0');
  return key + id;
}

// Returns the service already filed for the conversation or draft, or builds and files one. A
// draft's service is filed a second time, under its conversation id, when the service calls the
// alias on publishing.
std::shared_ptr<AgentConversationService> AgentConversationRegistry::obtain(
    const std::string& projectId, const std::string& draftKey, const std::optional<std::string>& conversationId,
    const Create& create) {
  // Project "p" with draft "d1" and no conversation is filed under "p", NUL, "draft:d1". With
  // conversation "c7" it is "p", NUL, "c7", and the draft key plays no part.
  const std::string filed = key(projectId, conversationId ? *conversationId : "draft:" + draftKey);
  if (const auto found = services_.find(filed); found != services_.end()) return found->second;
  // The alias has to exist before the service it files, so it looks the service up through this
  // box, which is filled right after `create`. The pointer is weak because the service keeps the
  // alias; a strong one would make it own itself.
  auto shared = std::make_shared<std::weak_ptr<AgentConversationService>>();
  // A turn may publish after the registry went: then there is nothing to file it in.
  auto alias = [this, alive = alive_, projectId, shared](const std::string& id) {
    if (!*alive) return;
    // Adds a second entry and leaves the draft's entry in place, so both keys lead to the same
    // service.
    if (const auto service = shared->lock()) services_[key(projectId, id)] = service;
  };
  // If this throws, nothing has been filed and the next call tries again.
  std::shared_ptr<AgentConversationService> service = create(std::move(alias));
  *shared = service;
  services_[filed] = service;
  return service;
}

// An aliased service sits in the map twice, so services are told apart by address. The result
// shares ownership, which lets callers go on using it after the map has changed.
std::vector<std::shared_ptr<AgentConversationService>> AgentConversationRegistry::distinctServices() const {
  std::vector<std::shared_ptr<AgentConversationService>> distinct;
  std::set<const AgentConversationService*> seen;
  for (const auto& [filed, service] : services_) {
    if (seen.insert(service.get()).second) distinct.push_back(service);
  }
  return distinct;
}

// Waits until the conversation's turn has ended; a conversation without a filed service returns at
// once. The local pointer keeps the service alive across the wait even if its entry disappears.
async::Task<void> AgentConversationRegistry::cancel(std::string projectId, std::string conversationId) {
  const auto found = services_.find(key(projectId, conversationId));
  if (found == services_.end()) co_return;
  const std::shared_ptr<AgentConversationService> service = found->second;
  auto cancelling = service->cancelAndWait();
  co_await cancelling;
}

// Collects the wait of each distinct service before awaiting the first one. One failing wait does
// not cut the others short: the first exception is kept and rethrown when all have ended.
async::Task<void> AgentConversationRegistry::cancelAll() {
  std::vector<async::SharedFuture<>> waits;
  for (const auto& service : distinctServices()) waits.push_back(async::SharedFuture<>::from(service->cancelAndWait()));
  std::exception_ptr failure;
  for (const auto& wait : waits) {
    try {
      co_await wait;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Aliased services are asked twice here, which cannot change the answer, so the duplicates stay
// in.
bool AgentConversationRegistry::hasRunning() const {
  return std::ranges::any_of(services_, [](const auto& entry) { return entry.second->busy(); });
}

// The map is emptied first, while the local list still owns the services, so each one is disposed
// exactly once. A second call finds an empty map and does nothing, which the provider's dispose
// hook followed by the destructor relies on.
void AgentConversationRegistry::dispose() {
  const auto services = distinctServices();
  services_.clear();
  for (const auto& service : services) service->dispose();
}

std::ostream& operator<<(std::ostream& out, const AgentConversationServiceKey& key) {
  return out << "(" << key.projectId << ", " << key.serviceKey << ", " << key.conversationId.value_or("null") << ")";
}

const providers::Provider<std::shared_ptr<AgentConversationRegistry>> agentConversationRegistryProvider{
    "agentConversationRegistryProvider", [](providers::Ref& ref) {
      auto registry = std::make_shared<AgentConversationRegistry>();
      ref.onDispose([registry] { registry->dispose(); });
      return registry;
    }};

namespace {

// A new conversation has no metadata and takes the current runtime. A stored one gets a runtime
// made for the model and provider in its metadata, whatever is selected at the moment.
async::Task<std::optional<ia::AgentRuntime>> resolveRuntime(providers::ProviderContainer& container,
                                                            std::optional<ConversationMetadata> metadata) {
  if (!metadata) {
    auto current = providers::settledValue(container, ia::agentRuntimeProvider);
    co_return co_await current;
  }
  const ia::AgentSettings::Value& settings = container.read(ia::agentSettingsProvider);
  std::optional<ia::AgentSettingsState> state;
  // A value that is loading or in error is not used; the code then waits for the notifier to
  // finish loading.
  if (!settings.isLoading && !settings.hasError()) state = settings.value;
  if (!state) state = co_await container.notifier(ia::agentSettingsProvider).loaded();
  const std::shared_ptr<ia::AgentRuntimeFactory> factory = container.read(ia::agentRuntimeFactoryProvider);
  auto creating = factory->createFor(std::move(*state), metadata->modelId, metadata->providerId);
  co_return co_await creating;
}

// The workspace is read on every call, so each turn sees the one that is current. With none
// available the turn ends with `openTimelineFailed`.
async::Task<ia::EditorAgentBinding> resolveTools(providers::ProviderContainer& container, std::string projectId,
                                                 std::string timelineId) {
  std::shared_ptr<ia::EditorAgentWorkspace> workspace = container.read(editorAgentWorkspaceProvider);
  if (!workspace) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::openTimelineFailed));
  auto binding = ia::createEditorAgentBinding(std::move(workspace), std::move(projectId), std::move(timelineId));
  co_return co_await binding;
}

async::Task<std::shared_ptr<ia::ConversationRepository>> repositoryOf(providers::ProviderContainer& container) {
  auto settled = providers::settledValue(container, ia::conversationRepositoryProvider);
  co_return co_await settled;
}

}  // namespace

const providers::Provider<std::shared_ptr<const AgentConversationRuntimeResolver>>
    agentConversationRuntimeResolverProvider{"agentConversationRuntimeResolverProvider", [](providers::Ref& ref) {
                                               // Only a plain pointer is captured, so the container
                                               // must outlive the resolver and every task it
                                               // starts.
                                               providers::ProviderContainer* container = &ref.container();
                                               return std::make_shared<const AgentConversationRuntimeResolver>(
                                                   [container](std::optional<ConversationMetadata> metadata) {
                                                     return resolveRuntime(*container, std::move(metadata));
                                                   });
                                             }};

const providers::Provider<std::shared_ptr<const AgentConversationToolsResolver>> agentConversationToolsResolverProvider{
    "agentConversationToolsResolverProvider", [](providers::Ref& ref) {
      providers::ProviderContainer* container = &ref.container();
      return std::make_shared<const AgentConversationToolsResolver>(
          [container](std::string projectId, std::string timelineId) {
            return resolveTools(*container, std::move(projectId), std::move(timelineId));
          });
    }};

// Yields no workspace by default; `resolveTools` turns that into an exception.
const providers::Provider<std::shared_ptr<ia::EditorAgentWorkspace>> editorAgentWorkspaceProvider{
    "editorAgentWorkspaceProvider", [](providers::Ref&) { return std::shared_ptr<ia::EditorAgentWorkspace>(); }};

// Makes one provider per key. The service itself comes from the registry, so a provider built
// again for the same key gets the service already filed there, with its running turn.
const providers::Family<AgentConversationServiceKey, providers::Provider<std::shared_ptr<AgentConversationService>>>
    agentConversationServiceProvider{
        "agentConversationServiceProvider", [](const AgentConversationServiceKey& key) {
          return std::make_unique<providers::Provider<std::shared_ptr<AgentConversationService>>>(
              "agentConversationServiceProvider", [key](providers::Ref& ref) {
                const std::shared_ptr<AgentConversationRegistry> registry =
                    ref.watch(agentConversationRegistryProvider);
                providers::ProviderContainer* container = &ref.container();
                const std::shared_ptr<const AgentConversationRuntimeResolver> runtime =
                    ref.read(agentConversationRuntimeResolverProvider);
                // The registry owns the service and the service keeps the `available` callback, so
                // a strong pointer in it would close a cycle and neither would be freed.
                std::weak_ptr<AgentConversationRegistry> weakRegistry = registry;
                // Capturing by reference is enough because `obtain` calls this before it returns.
                // The callbacks stored in the options hold their own copies instead.
                auto create = [&](AgentConversationService::AliasCallback alias) {
                  return AgentConversationService::create(AgentConversationService::Options{
                      .projectId = key.projectId,
                      .initialConversationId = key.conversationId,
                      .available =
                          [weakRegistry] {
                            // A turn is refused once the registry is gone or while it is paused.
                            const auto held = weakRegistry.lock();
                            return held && !held->paused();
                          },
                      .repository = [container] { return repositoryOf(*container); },
                      .runtime = [runtime](std::optional<ConversationMetadata> m) { return (*runtime)(std::move(m)); },
                      .tools =
                          [container, projectId = key.projectId](std::string timelineId) {
                            // Looked up for each turn, unlike the runtime resolver, which is fixed
                            // when the service is built.
                            const auto resolver = container->read(agentConversationToolsResolverProvider);
                            return (*resolver)(projectId, std::move(timelineId));
                          },
                      .alias = std::move(alias),
                      .executor = &container->executor(),
                      .diagnostics = {}});
                };
                return registry->obtain(key.projectId, key.serviceKey, key.conversationId, create);
              });
        }};

}  // namespace velmor::features::assistant

// Each step mixes in the shifted seed, so the order of the fields counts and swapping project id
// and service key gives another hash in general.
std::size_t std::hash<velmor::features::assistant::AgentConversationServiceKey>::operator()(
    const velmor::features::assistant::AgentConversationServiceKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.projectId);
  seed ^= std::hash<std::string>{}(key.serviceKey) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  // A missing conversation id hashes as a marker with a leading control character, which sets it
  // apart from a conversation whose id is "null".
  seed ^= std::hash<std::string>{}(key.conversationId.value_or(std::string("\x01null"))) + 0x9e3779b9 + (seed << 6) +
          (seed >> 2);
  return seed;
}
