/*
 * Defines three providers that yield a null shared_ptr by default, so a reader has to test the
 * pointer before use as PanelModelChoice::openSettings() does, and prints a conversation selection
 * as one line of text.
 */
#include "velmor/features/assistant/agent_panel_services.hpp"

namespace velmor::features::assistant {

std::ostream& operator<<(std::ostream& out, const AgentConversationSelection& selection) {
  // Without a selected id the text reads "selectedId: none", and boolalpha writes the flag as true
  // or false instead of 1 or 0.
  out << "AgentConversationSelection{selectedId: " << selection.selectedId.value_or("none")
      << ", draftKey: " << selection.draftKey << ", initialized: " << std::boolalpha << selection.initialized << "}";
  return out;
}

const providers::Provider<std::shared_ptr<AgentConversationNavigation>> agentConversationNavigationProvider(
    "agentConversationNavigationProvider",
    [](providers::Ref&) { return std::shared_ptr<AgentConversationNavigation>(); });

const providers::Provider<std::shared_ptr<const AgentSettingsPageOpener>> agentSettingsPageProvider(
    "agentSettingsPageProvider", [](providers::Ref&) { return std::shared_ptr<const AgentSettingsPageOpener>(); });

const providers::Provider<std::shared_ptr<const AgentPanelMediaViews>> agentPanelMediaViewsProvider(
    "agentPanelMediaViewsProvider", [](providers::Ref&) { return std::shared_ptr<const AgentPanelMediaViews>(); });

}  // namespace velmor::features::assistant
