#pragma once
// The application workspace that the assistant's and the MCP endpoint's tools drive, over the
// real projects: the projects notifier's state and operations, the timeline session provider (a
// timeline's session, kept while a tool holds it) and the preview targets.

#include <memory>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/composer_project.hpp>
#include <velmor/integrations/mcp/application_workspace.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {
struct ProjectState;
class MediaImportFeedbackController;
}  // namespace velmor::workspace

namespace velmor::app {

[[nodiscard]] std::shared_ptr<integrations::mcp::ApplicationWorkspace> projectsApplicationWorkspace(
    providers::ProviderContainer& container);
// `applicationWorkspaceProvider` over the container's projects.
[[nodiscard]] providers::Override applicationWorkspaceOverride();
// What the assistant reads of the workspace's projects state (the open timeline included).
[[nodiscard]] features::assistant::AssistantProjectState assistantProjectState(const workspace::ProjectState& state);
// `composerProjectsProvider` over the container's projects and their external media imports.
[[nodiscard]] providers::Override composerProjectsOverride();
// The feedback of a composer whose import feedback the projects above made; null otherwise.
[[nodiscard]] std::shared_ptr<workspace::MediaImportFeedbackController> composerFeedbackController(
    const features::assistant::AgentComposerController& composer);
// `updateConversationsProvider` over the assistant's conversation registry: an update's install
// cancels every running turn and pauses new ones while the workspace closes.
[[nodiscard]] providers::Override updateConversationsOverride();
// `editorAgentWorkspaceProvider` over the container's projects: the assistant's leases on their
// timeline sessions, the sequence dispatchers it shares with the MCP workspaces, and the
// application tool access's "application" dispatcher.
[[nodiscard]] providers::Override editorAgentWorkspaceOverride();

// `agentSettingsPageProvider`: the assistant panels open the settings page through the router.
[[nodiscard]] providers::Override agentSettingsPageOverride();
// `agentPanelMediaViewsProvider`: the attachment cards show the media browser's covers and audio
// tiles, and each composer's import failures show through the media browser's feedback listener.
[[nodiscard]] providers::Override agentPanelMediaViewsOverride();

}  // namespace velmor::app
