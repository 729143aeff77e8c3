/*
 * Watches the agent settings, the runtime and the save under way for a panel, and starts that save
 * when a model is chosen. The subscriptions only signal that something changed; the getters read
 * the container again on each call, so no provider value is cached here. bind() has to supply a
 * non-empty key before choose() does anything. A choice goes to the chat's controller when a chat
 * is bound and to the agent settings otherwise, and runs detached under the settings operation of
 * that key.
 */
#include "agent_panel_state.hpp"

#include "agent_panel_parts.hpp"
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/integrations/agent/agent_runtime_factory.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/settings/settings_operation.hpp>
#include <velmor/shared/error_notification_host.hpp>

namespace velmor::features::assistant::detail {
namespace {

using SettingsValue = providers::AsyncValue<ia::AgentSettingsState>;
using RuntimeValue = providers::AsyncValue<std::optional<ia::AgentRuntime>>;

// The choice outlives the panel: the operation holds itself until its action ended, and only
// the notification or the draft's flag need the panel.
async::Task<void> runChoice(providers::ProviderContainer* container, QPointer<QWidget> owner, std::string key,
                            std::function<async::Task<void>()> action,
                            std::shared_ptr<AgentComposerController> composer) {
  auto running = container->notifier(settings::settingsOperationProvider(key)).run(std::move(action));
  const bool ok = co_await std::move(running);
  // The QPointer is null if the panel was destroyed during the wait. The choice has ended by then,
  // so just the feedback is dropped.
  if (!owner) co_return;
  if (ok) {
    if (composer) composer->useDraftModel();
    co_return;
  }
  if (auto* host = shared::ErrorNotificationHost::maybeOf(owner)) {
    host->show(shared::ErrorNotification{panelTexts(owner).agentSaveSettingsFailed(), std::nullopt, true, {}, {}});
  }
}

}  // namespace

PanelModelChoice::PanelModelChoice(providers::ProviderContainer& container, QWidget* owner, bool keepWhileReloading,
                                   std::function<void()> changed)
    : container_(container), owner_(owner), keep_(keepWhileReloading), changed_(std::move(changed)) {
  const auto tell = [this] {
    if (changed_) changed_();
  };
  settings_ =
      container_.listen(ia::agentSettingsProvider, std::function<void(const SettingsValue*, const SettingsValue&)>(
                                                       [tell](const SettingsValue*, const SettingsValue&) { tell(); }));
  runtime_ =
      container_.listen(ia::agentRuntimeProvider, std::function<void(const RuntimeValue*, const RuntimeValue&)>(
                                                      [tell](const RuntimeValue*, const RuntimeValue&) { tell(); }));
}

PanelModelChoice::~PanelModelChoice() = default;

void PanelModelChoice::bind(std::string operationKey, std::optional<ChatKey> chat,
                            std::shared_ptr<AgentComposerController> composer) {
  chat_ = std::move(chat);
  composer_ = std::move(composer);
  // Binding the same key again keeps the live subscription, but chat_ and composer_ are replaced
  // before this return, so a later choice goes to the new chat.
  if (operationKey == key_ && operation_.active()) return;
  key_ = std::move(operationKey);
  using State = settings::SettingsOperationState;
  // The loading flag alone is selected, since choosing() depends on nothing else of the operation.
  operation_ = container_.listenSelect(
      settings::settingsOperationProvider(key_), [](const State& state) { return state.isLoading; },
      std::function<void(const bool&)>([this](const bool&) {
        if (changed_) changed_();
      }));
}

// The pointer leads into the container's own value: use it at once and do not keep it across a
// change of the provider.
const ia::AgentSettingsState* PanelModelChoice::settings() const {
  const SettingsValue& value = container_.read(ia::agentSettingsProvider);
  if (!value.value) return nullptr;
  // A value can still be present during a reload or after an error. With keep_ it goes on
  // counting; without it the caller gets null until a load has succeeded.
  if (!keep_ && (value.isLoading || value.hasError())) return nullptr;
  return &*value.value;
}

bool PanelModelChoice::runtimeAvailable() const {
  const RuntimeValue& value = container_.read(ia::agentRuntimeProvider);
  // Both levels have to be filled: the outer optional says that a result was loaded, the inner one
  // that this result contains a runtime.
  if (!value.value || !*value.value) return false;
  return keep_ || (!value.isLoading && !value.hasError());
}

bool PanelModelChoice::choosing() const {
  if (key_.empty()) return false;
  return container_.read(settings::settingsOperationProvider(key_)).isLoading;
}

void PanelModelChoice::choose(const std::string& providerId, const std::string& modelId, bool busy) {
  // The choosing() test keeps a second click from starting another save under the same key.
  if (busy || choosing() || key_.empty()) return;
  // The actions capture the container and copies of the ids, not this, because the panel may be
  // gone before the action ends.
  providers::ProviderContainer* container = &container_;
  std::function<async::Task<void>()> action;
  if (chat_) {
    action = [container, chat = *chat_, providerId, modelId] {
      return container->notifier(chatControllerProvider(chat)).selectModel(providerId, modelId);
    };
  } else {
    action = [container, providerId, modelId] {
      return container->notifier(ia::agentSettingsProvider).selectModel(providerId, modelId);
    };
  }
  runChoice(container, owner_, key_, std::move(action), composer_).detach();
}

void PanelModelChoice::openSettings() const {
  const auto& open = container_.read(agentSettingsPageProvider);
  if (open && *open) (*open)(kAgentSettingsTab);
}

// partialResponse and activity are left out on purpose of the comparison: a growing reply makes no
// difference here, as AgentReplyRegion follows those two itself.
bool sameChrome(const ChatState& a, const ChatState& b) {
  return a.busy == b.busy && a.stopping == b.stopping && a.error == b.error && a.conversation == b.conversation &&
         a.messages == b.messages;
}

}  // namespace velmor::features::assistant::detail
