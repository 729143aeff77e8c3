/*
 * Supplies chat panels with error texts, the step that takes a draft out of the composer, composer
 * styles made from the theme, and an object that passes panel values down the widget tree.
 * AgentPanelPresentation lives among the children of a widget; widgets below find it with of() and
 * register a callback with depend(). update() stores new values and runs those callbacks when
 * conversationOpen has changed.
 */
#include "velmor/features/assistant/chat_panel_parts.hpp"

#include <algorithm>

#include <QtWidgets/QWidget>

#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/colors.hpp>

namespace velmor::features::assistant {

QString agentChatErrorMessage(const l10n::AppLocalizations& texts, AgentChatError error) {
  switch (error) {
    case AgentChatError::configurationReadFailed:
      return texts.agentConfigurationReadFailed();
    case AgentChatError::configurationRequired:
      return texts.agentConfigurationRequired();
    case AgentChatError::sessionRestoreFailed:
      return texts.agentSessionRestoreFailed();
    case AgentChatError::contextBudget:
      return texts.agentContextBudgetExceeded();
    case AgentChatError::authentication:
      return texts.agentAuthenticationFailed();
    case AgentChatError::connection:
      return texts.agentConnectionFailed();
    case AgentChatError::protocol:
      return texts.agentProtocolFailed();
    case AgentChatError::replyFailed:
      return texts.replyFailed();
    case AgentChatError::turnLimit:
      return texts.agentTurnLimitReached();
    case AgentChatError::recoveryRequired:
      return texts.agentRecoveryRequired();
    case AgentChatError::interrupted:
      return texts.agentTaskInterrupted();
    case AgentChatError::exportReplyFailed:
      return texts.agentExportReplyFailed();
    // Shares the general text after the switch, which also answers a value outside the
    // enumerators.
    case AgentChatError::requestFailed:
      break;
  }
  return texts.chatFailed();
}

QString agentChatErrorMessage(const QWidget* context, AgentChatError error) {
  // Without a localized context around the widget the message comes in English.
  if (const auto* texts = l10n::LocalizedContext::of(context)) return agentChatErrorMessage(*texts, error);
  return agentChatErrorMessage(l10n::lookupAppLocalizations(l10n::AppLocale("en")), error);
}

QString takeAgentDraft(ComposerDocumentController& input, AgentComposerController& composer) {
  const std::vector<ComposerSegment> segments = input.segments();
  // Text and attachments are both encoded before either is cleared; the other way round the
  // message would lose its content.
  const QString text = AgentComposerMessage::encodeDocument(segments, composer.attachments());
  input.clearDocument();
  composer.clear();
  return text;
}

ComposerInputDecoration AppComposerStyle::inputDecoration(const ui::ThemeData& theme) {
  return ComposerInputDecoration{.hintStyle = ui::AppTheme::composerHintStyle(theme)};
}

ComposerControlButtonStyle AppComposerStyle::controlButton(const ui::ThemeData& theme) {
  return ComposerControlButtonStyle{.textStyle = ui::AppTheme::composerTextStyle(theme),
                                    .foreground = ui::sidebarColorsOf(theme).primaryText};
}

ComposerSendButtonStyle AppComposerStyle::composerSendButtonStyle(const ui::ThemeData& theme) {
  return ComposerSendButtonStyle{.disabledBackground = ui::alphaScaled(theme.scheme.onSurface, 0.12),
                                 .disabledIcon = ui::alphaScaled(theme.scheme.onSurface, 0.38)};
}

// The widget becomes the QObject parent, so it owns this object and of() finds it among the
// widget's children.
AgentPanelPresentation::AgentPanelPresentation(QWidget* widget, Values values)
    : QObject(widget), values_(std::move(values)) {
  setObjectName(QStringLiteral("agent-panel-presentation"));
}

void AgentPanelPresentation::toggleConversation() const {
  if (values_.onToggleConversation) values_.onToggleConversation();
}

void AgentPanelPresentation::dock() const {
  if (values_.onDock) values_.onDock();
}

bool AgentPanelPresentation::updateShouldNotify(const Values& old) const noexcept {
  // New callbacks alone notify nobody: toggleConversation() and dock() look them up when called,
  // so the stored values are enough.
  return values_.conversationOpen != old.conversationOpen;
}

void AgentPanelPresentation::update(Values values) {
  // The new values are in place before any callback runs, so a dependant that reads them back sees
  // the new state.
  const Values old = std::exchange(values_, std::move(values));
  if (!updateShouldNotify(old)) return;
  // Loops over a copy, because a callback may call depend(), and growing the member would
  // invalidate the iterators of a loop over it.
  const std::vector<Entry> dependants = dependants_;
  for (const Entry& entry : dependants) entry.dependant();
}

void AgentPanelPresentation::depend(QObject* owner, Dependant dependant) {
  // An owner that registers twice gets two entries and two calls.
  dependants_.push_back({owner, std::move(dependant)});
  // The owner's destruction removes all its entries. With this as the context object, the
  // connection also ends when the presentation goes first.
  connect(owner, &QObject::destroyed, this,
          [this, owner] { std::erase_if(dependants_, [owner](const Entry& e) { return e.owner == owner; }); });
}

AgentPanelPresentation* AgentPanelPresentation::of(const QWidget* widget) noexcept {
  // The search starts at the widget itself and climbs, so the nearest presentation wins; null
  // means that no ancestor has one.
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    for (QObject* child : w->children()) {
      if (auto* presentation = dynamic_cast<AgentPanelPresentation*>(child)) return presentation;
    }
  }
  return nullptr;
}

}  // namespace velmor::features::assistant
