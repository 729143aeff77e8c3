#pragma once
// What both panels watch beside their chat: the agent settings, the runtime of their selection and
// the model choice under way; and the choice itself, which saves through the settings operation of
// the panel's key and tells the user when it failed.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_model_choice.hpp>
#include <velmor/features/assistant/chat_controller.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::assistant::detail {

class PanelModelChoice {
 public:
  // `changed` runs after every change of what it watches. `keepWhileReloading`: the last loaded
  // settings and runtime count while they load again (the floating panel).
  PanelModelChoice(providers::ProviderContainer& container, QWidget* owner, bool keepWhileReloading,
                   std::function<void()> changed);
  ~PanelModelChoice();

  // The panel's operation key and chat, and the composer that remembers a draft's choice.
  void bind(std::string operationKey, std::optional<ChatKey> chat, std::shared_ptr<AgentComposerController> composer);

  [[nodiscard]] const ia::AgentSettingsState* settings() const;
  [[nodiscard]] bool runtimeAvailable() const;
  [[nodiscard]] bool choosing() const;
  [[nodiscard]] const std::string& operationKey() const noexcept { return key_; }

  // Nothing while a choice runs or `busy`.
  void choose(const std::string& providerId, const std::string& modelId, bool busy);
  // The settings page at its agent tab; nothing without the application's settings page.
  void openSettings() const;

 private:
  providers::ProviderContainer& container_;
  QPointer<QWidget> owner_;
  bool keep_;
  std::function<void()> changed_;
  std::string key_;
  std::optional<ChatKey> chat_;
  std::shared_ptr<AgentComposerController> composer_;
  providers::Subscription settings_;
  providers::Subscription runtime_;
  providers::Subscription operation_;
};

// The state a panel shows of a chat: equal unless the messages, busy, stopping, the error or the
// conversation differ.
[[nodiscard]] bool sameChrome(const ChatState& a, const ChatState& b);

}  // namespace velmor::features::assistant::detail
