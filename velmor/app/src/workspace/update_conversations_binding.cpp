// The install sequence's view of the assistant's conversations: the conversation registry.
#include <velmor/app/application_workspace_binding.hpp>
#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/integrations/platform/app_updates.hpp>

namespace velmor::app {

namespace {

// Passes both calls to the conversation registry and ends each when the registry's task ends, so a
// failure there reaches the caller. Shared ownership keeps the registry alive during the call.
class RegistryConversations final : public integrations::platform::UpdateConversations {
 public:
  explicit RegistryConversations(std::shared_ptr<features::assistant::AgentConversationRegistry> registry)
      : registry_(std::move(registry)) {}

  async::Task<void> cancelAll() override {
    auto cancelling = registry_->cancelAll();
    co_await cancelling;
  }
  async::Task<void> whilePaused(std::function<async::Task<void>()> action) override {
    // The action is given to the registry to run and is not called here, so its timing relative to
    // the pause is the registry's to decide.
    auto running = registry_->whilePaused<void>(std::move(action));
    co_await running;
  }

 private:
  std::shared_ptr<features::assistant::AgentConversationRegistry> registry_;
};

}  // namespace

providers::Override updateConversationsOverride() {
  return integrations::platform::updateConversationsProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<integrations::platform::UpdateConversations> {
        // Watched and not just read, so a replaced registry leads to a new adapter.
        return std::make_shared<RegistryConversations>(
            ref.watch(features::assistant::agentConversationRegistryProvider));
      });
}

}  // namespace velmor::app
