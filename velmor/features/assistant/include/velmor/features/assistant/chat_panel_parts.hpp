#pragma once
// What both assistant panels share: the sentence of a chat error, taking the composer's draft as
// the text of one message, the styles of the composer's field and controls, and the presentation
// of the floating assistant that the editing page places above the panel.

#include <functional>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/chat_controller.hpp>
#include <velmor/features/assistant/composer_document.hpp>
#include <velmor_ui/theme.hpp>

class QWidget;

namespace velmor::l10n {
class AppLocalizations;
}

namespace velmor::features::assistant {

[[nodiscard]] QString agentChatErrorMessage(const l10n::AppLocalizations& texts, AgentChatError error);
// The texts of the nearest localisation scope above the widget (English outside every scope).
[[nodiscard]] QString agentChatErrorMessage(const QWidget* context, AgentChatError error);

// The draft as the text of one message (plain without references and attachments, else the
// encoded form), taken before anything is cleared; then the document is cleared (in its history,
// so undo brings the text back) and the pending attachments too (not in any history).
[[nodiscard]] QString takeAgentDraft(ComposerDocumentController& input, AgentComposerController& composer);

// The composer's field and control styles, as values the composer's views apply.
struct ComposerInputDecoration {
  ui::TextStyle hintStyle;
  int minimumHeight = 62;
  ui::Insets contentPadding{12, 14, 12, 4};
  bool border = false;
  bool filled = false;
  bool dense = true;
};
struct ComposerControlButtonStyle {
  int minimumWidth = 0;
  int minimumHeight = 28;
  int horizontalPadding = 6;
  ui::TextStyle textStyle;
  ui::Argb foreground = 0;
};
struct ComposerControlIconStyle {
  int size = 28;
  int padding = 0;
  int iconSize = 16;
};
struct ComposerSendButtonStyle {
  int size = 28;
  ui::Argb enabledBackground = 0xFFFFFFFF;
  ui::Argb enabledIcon = 0xFF000000;
  ui::Argb disabledBackground = 0;
  ui::Argb disabledIcon = 0;
};
struct AppComposerStyle {
  [[nodiscard]] static ComposerInputDecoration inputDecoration(const ui::ThemeData& theme);
  [[nodiscard]] static ComposerControlButtonStyle controlButton(const ui::ThemeData& theme);
  [[nodiscard]] static ComposerControlIconStyle controlIcon() { return {}; }
  [[nodiscard]] static ComposerSendButtonStyle composerSendButtonStyle(const ui::ThemeData& theme);
};

// The floating assistant's presentation: whether its conversation is open, and the actions that
// toggle it and dock the assistant. Attached to a widget; views below it find the nearest one
// and are told only when the open flag changes, not when the actions are replaced.
class AgentPanelPresentation final : public QObject {
 public:
  struct Values {
    bool conversationOpen = false;
    std::function<void()> onToggleConversation{};
    std::function<void()> onDock{};
  };
  using Dependant = std::function<void()>;

  // Owned by the widget.
  AgentPanelPresentation(QWidget* widget, Values values);

  [[nodiscard]] const Values& values() const noexcept { return values_; }
  [[nodiscard]] bool conversationOpen() const noexcept { return values_.conversationOpen; }
  void toggleConversation() const;
  void dock() const;
  // Replaces the values; the dependants are told when the open flag differs from the old one.
  void update(Values values);
  [[nodiscard]] bool updateShouldNotify(const Values& old) const noexcept;
  // The caller is told of every change that notifies while `owner` lives.
  void depend(QObject* owner, Dependant dependant);

  // The nearest presentation on the widget or above it, or null.
  [[nodiscard]] static AgentPanelPresentation* of(const QWidget* widget) noexcept;

 private:
  struct Entry {
    QObject* owner;
    Dependant dependant;
  };
  Values values_;
  std::vector<Entry> dependants_;
};

}  // namespace velmor::features::assistant
