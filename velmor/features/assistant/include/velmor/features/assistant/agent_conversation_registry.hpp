#pragma once
// One conversation service per conversation or draft of a project, for the life of the
// application: a turn keeps running and stays reachable while panels close, move or switch. A
// draft's service is filed again under its conversation once that is published, so both keys find
// the service that ran the draft. The registry cancels the turns of one conversation or of all,
// and pauses the assistant while an update installs. UI thread only.
//
// The providers beside it build services for the chat controller and give a service its model
// runtime and its editor tools. The editor tools reach the open editor through
// `editorAgentWorkspaceProvider`, which the application's workspace provides.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmor/errors/app_failure.hpp>
#include <velmor/features/assistant/agent_conversation_service.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_providers/settled_value.hpp>

namespace velmor::features::assistant {

class AgentConversationRegistry {
 public:
  using Create = std::function<std::shared_ptr<AgentConversationService>(AgentConversationService::AliasCallback)>;

  AgentConversationRegistry() = default;
  AgentConversationRegistry(const AgentConversationRegistry&) = delete;
  AgentConversationRegistry& operator=(const AgentConversationRegistry&) = delete;
  ~AgentConversationRegistry();

  // The project id, U+0000, then the conversation id (or "draft:" and the draft key).
  [[nodiscard]] static std::string key(const std::string& projectId, const std::string& id);

  // The service of the conversation, or of the draft when there is no conversation id.
  [[nodiscard]] std::shared_ptr<AgentConversationService> obtain(const std::string& projectId,
                                                                 const std::string& draftKey,
                                                                 const std::optional<std::string>& conversationId,
                                                                 const Create& create);
  // Cancels that conversation's turn and waits for it; nothing without a service.
  [[nodiscard]] async::Task<void> cancel(std::string projectId, std::string conversationId);
  [[nodiscard]] async::Task<void> cancelAll();
  [[nodiscard]] bool hasRunning() const;
  [[nodiscard]] bool paused() const noexcept { return paused_; }

  // Runs the action while no turn can start; errors::AppException agentLocationBusy while paused
  // already or while a turn runs.
  template <class T>
  [[nodiscard]] async::Task<T> whilePaused(std::function<async::Task<T>()> action) {
    if (paused_ || hasRunning())
      throw errors::AppException(errors::AppFailure(errors::AppErrorCode::agentLocationBusy));
    paused_ = true;
    std::exception_ptr failure;
    std::optional<async::Task<T>> running;
    try {
      running.emplace(action());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      paused_ = false;
      std::rethrow_exception(failure);
    }
    if constexpr (std::is_void_v<T>) {
      try {
        co_await std::move(*running);
      } catch (...) {
        failure = std::current_exception();
      }
      paused_ = false;
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> result;
      try {
        result.emplace(co_await std::move(*running));
      } catch (...) {
        failure = std::current_exception();
      }
      paused_ = false;
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
  }

  // Ends every service: marked disposed, its turn cancelled, its changes closed.
  void dispose();

 private:
  [[nodiscard]] std::vector<std::shared_ptr<AgentConversationService>> distinctServices() const;

  std::map<std::string, std::shared_ptr<AgentConversationService>> services_;
  bool paused_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What names a service: the project, the key it is filed under (the draft key, else the
// conversation id, else "new") and the conversation id.
struct AgentConversationServiceKey {
  std::string projectId;
  std::string serviceKey;
  std::optional<std::string> conversationId;
  friend bool operator==(const AgentConversationServiceKey&, const AgentConversationServiceKey&) = default;
};
std::ostream& operator<<(std::ostream& out, const AgentConversationServiceKey& key);

using AgentConversationRuntimeResolver = AgentConversationService::RuntimeResolver;
using AgentConversationToolsResolver =
    std::function<async::Task<integrations::agent::EditorAgentBinding>(std::string projectId, std::string timelineId)>;

}  // namespace velmor::features::assistant

template <>
struct std::hash<velmor::features::assistant::AgentConversationServiceKey> {
  std::size_t operator()(const velmor::features::assistant::AgentConversationServiceKey& key) const noexcept;
};

namespace velmor::features::assistant {

extern const providers::Provider<std::shared_ptr<AgentConversationRegistry>> agentConversationRegistryProvider;
extern const providers::Family<AgentConversationServiceKey,
                               providers::Provider<std::shared_ptr<AgentConversationService>>>
    agentConversationServiceProvider;
// Shared so that the providers compare their functions by identity.
extern const providers::Provider<std::shared_ptr<const AgentConversationRuntimeResolver>>
    agentConversationRuntimeResolverProvider;
extern const providers::Provider<std::shared_ptr<const AgentConversationToolsResolver>>
    agentConversationToolsResolverProvider;
// The workspace's side of the editor bindings; none until the workspace provides it, and then a
// turn that needs tools fails as a request failure.
extern const providers::Provider<std::shared_ptr<integrations::agent::EditorAgentWorkspace>>
    editorAgentWorkspaceProvider;

}  // namespace velmor::features::assistant
