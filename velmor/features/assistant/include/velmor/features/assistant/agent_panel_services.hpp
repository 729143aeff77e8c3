#pragma once
// What the assistant panels ask of the application beside the chat: the conversation lists and
// the conversation selection of the sidebar, the settings page, and the media browser's previews
// and import feedback. Each provider gives none until the application provides it; a panel then
// goes without that part (no settings page opens, cards show their kind's icon, no feedback
// shows), and the workspace surface shows the draft of a fixed key.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmor/features/assistant/agent_attachments.hpp>
#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

class QWidget;

namespace velmor::features::assistant {

using integrations::agent::ConversationMetadata;

// The current conversation of a project: a stored one (`selectedId`) or the draft of `draftKey`.
struct AgentConversationSelection {
  std::optional<std::string> selectedId;
  std::string draftKey;
  // Decided (by the remembered selection, a choice or a new draft).
  bool initialized = false;
  friend bool operator==(const AgentConversationSelection&, const AgentConversationSelection&) = default;
};
std::ostream& operator<<(std::ostream& out, const AgentConversationSelection& selection);

// The conversation sidebar's lists and the selection of each project, as the panels use them. It
// notifies whenever a selection or a list changes. UI thread only.
class AgentConversationNavigation : public providers::ChangeNotifier {
 public:
  // The selection of the project (of no project: the one used while none is active).
  [[nodiscard]] virtual AgentConversationSelection selection(const std::optional<std::string>& projectId) = 0;
  // The project's live conversations, newest first; none while the lists are not loaded.
  [[nodiscard]] virtual std::optional<std::vector<ConversationMetadata>> conversations(
      const std::string& projectId) const = 0;
  // Puts the conversation at the top of its project's list. With the project's current draft key
  // and no conversation selected, the draft becomes that conversation (its composer moves to it, it
  // is selected and remembered).
  virtual void updateListing(ConversationMetadata conversation, std::optional<std::string> selectIfDraftKey) = 0;
  // A new draft in the active project.
  virtual void newConversation() = 0;
  virtual void activate(const ConversationMetadata& conversation) = 0;
  virtual void rememberSelection(const ConversationMetadata& conversation) = 0;
};

// The key of the draft shown while no navigation is provided.
inline constexpr const char* kAgentFallbackDraftKey = "draft";

// Opens the application's settings page at a tab (1 is the agent settings).
using AgentSettingsPageOpener = std::function<void(int tab)>;
inline constexpr int kAgentSettingsTab = 1;

// The media browser's views inside the panels: the attachment cards' previews, and the listener
// that shows a composer's import feedback around the panel (given the composer and the panel's
// content, it returns the wrapped content).
struct AgentPanelMediaViews {
  AgentAttachmentCard::Previews previews;
  std::function<QWidget*(const std::shared_ptr<AgentComposerController>& composer, QWidget* child)> feedbackListener;
};

extern const providers::Provider<std::shared_ptr<AgentConversationNavigation>> agentConversationNavigationProvider;
// Shared so that the providers compare their functions by identity.
extern const providers::Provider<std::shared_ptr<const AgentSettingsPageOpener>> agentSettingsPageProvider;
extern const providers::Provider<std::shared_ptr<const AgentPanelMediaViews>> agentPanelMediaViewsProvider;

}  // namespace velmor::features::assistant
