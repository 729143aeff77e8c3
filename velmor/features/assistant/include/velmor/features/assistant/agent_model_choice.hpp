#pragma once
// Which provider and model the next turn of an assistant panel uses, whether a turn can be sent
// with it, and the panels' two menus to choose another: the docked picker (the configure button
// when nothing is usable, else a drop-down at most 320 high) and the floating model button (always
// a drop-down, at most 200 high, holding at least the configure item).
//
// A panel bound to a conversation (one is shown, or one is selected and the draft has not chosen
// its own model) uses that conversation's provider and model; otherwise the settings' selection.
// UI thread only.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor/integrations/agent/conversation_repository.hpp>

class QAbstractButton;

namespace velmor::ui {
class AppDropdownMenu;
}

namespace velmor::features::assistant {

namespace ia = integrations::agent;

// The providers a panel offers, in the settings' order: enabled, of one of the three API types,
// with at least one model. None without settings.
[[nodiscard]] std::vector<ia::AgentProviderSettings> usableAgentProviders(const ia::AgentSettingsState* settings);

struct AgentModelInputs {
  const ia::AgentSettingsState* settings = nullptr;  // null while not available
  bool runtimeAvailable = false;                     // the runtime of the settings' selection exists
  const ia::ConversationMetadata* conversation = nullptr;
  bool conversationSelected = false;
  bool usingDraftModel = false;
};

struct AgentModelState {
  std::vector<ia::AgentProviderSettings> providers;  // the usable ones
  std::optional<std::string> providerId;             // current
  std::optional<std::string> modelId;
  bool hasCurrentModel = false;  // a usable provider of that id has a model of that id
  bool conversationBound = false;
  bool available = false;

  [[nodiscard]] bool isCurrent(const std::string& provider, const std::string& model) const {
    return providerId == provider && modelId == model;
  }
  friend bool operator==(const AgentModelState&, const AgentModelState&) = default;
};
std::ostream& operator<<(std::ostream& out, const AgentModelState& state);

[[nodiscard]] AgentModelState agentModelState(const AgentModelInputs& inputs);

// "agent-model-", the project id (the text null without one), "-", then the conversation id, else
// the draft key, else "new".
[[nodiscard]] std::string agentModelOperationKey(const std::optional<std::string>& projectId,
                                                 const std::optional<std::string>& conversationId,
                                                 const std::optional<std::string>& draftKey);

struct AgentModelMenuConfig {
  AgentModelState state{};
  // A turn or a choice runs: the menu does not open.
  bool locked = false;
  std::function<void(const std::string& providerId, const std::string& modelId)> onChoose{};
  std::function<void()> onConfigure{};
};

// The docked panel's picker: "Configure models" ("agent-configure-model") without usable providers,
// else the trigger "agent-model-picker" with the current model's id (or "Select model") and a caret.
class AgentModelPicker final : public QWidget {
 public:
  explicit AgentModelPicker(AgentModelMenuConfig config, QWidget* parent = nullptr);
  // Rebuilds the control when the state changed; an open menu stays open otherwise.
  void setConfig(AgentModelMenuConfig config);

  [[nodiscard]] QAbstractButton* trigger() const noexcept { return trigger_; }
  [[nodiscard]] ui::AppDropdownMenu* menu() const noexcept { return menu_; }
  [[nodiscard]] bool menuOpen() const;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void press();
  [[nodiscard]] std::vector<QWidget*> entries() const;

  AgentModelMenuConfig config_;
  QWidget* control_ = nullptr;
  QAbstractButton* trigger_ = nullptr;
  ui::AppDropdownMenu* menu_ = nullptr;
};

// The floating panel's model button "floating-agent-model-picker": a model icon whose tooltip is
// the current model's id (or "Configure models"), opening its menu while not locked.
class FloatingAgentModelButton final : public QWidget {
 public:
  explicit FloatingAgentModelButton(AgentModelMenuConfig config, QWidget* parent = nullptr);
  void setConfig(AgentModelMenuConfig config);

  [[nodiscard]] QAbstractButton* trigger() const noexcept { return trigger_; }
  [[nodiscard]] ui::AppDropdownMenu* menu() const noexcept { return menu_; }
  [[nodiscard]] bool menuOpen() const;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  [[nodiscard]] std::vector<QWidget*> entries() const;

  AgentModelMenuConfig config_;
  QAbstractButton* trigger_ = nullptr;
  ui::AppDropdownMenu* menu_ = nullptr;
};

}  // namespace velmor::features::assistant
