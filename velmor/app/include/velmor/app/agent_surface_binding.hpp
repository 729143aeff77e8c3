#pragma once
// The assistant in the editing page: the agent surface that fills each of the page's two assistant
// places, and the panels' conversation navigation over the page's conversation sidebar and
// selections.

#include <velmor/features/projects/editing_page.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::app {

// `agentConversationNavigationProvider` over `conversationSidebarProvider` and
// `conversationSelectionProvider`.
[[nodiscard]] providers::Override agentConversationNavigationOverride();
// The place's surface: the docked panel's, or the floating panel's under the page's presentation.
[[nodiscard]] features::projects::AssistantSurfaceView* makeAgentSurface(
    providers::ProviderContainer& container, features::projects::AssistantPlacement placement);

}  // namespace velmor::app
