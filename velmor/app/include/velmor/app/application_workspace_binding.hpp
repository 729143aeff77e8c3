#pragma once
// The application workspace that the assistant's and the MCP endpoint's tools drive, over the
// real projects: the projects notifier's state and operations, the timeline session provider (a
// timeline's session, kept while a tool holds it) and the preview targets.

#include <velmor/features/assistant/composer_project.hpp>
#include <velmor/integrations/mcp/application_workspace.hpp>

#include <velmor_providers/providers.hpp>

#include <memory>

namespace velmor::workspace {
struct ProjectState;
}

namespace velmor::app {

[[nodiscard]] std::shared_ptr<integrations::mcp::ApplicationWorkspace> projectsApplicationWorkspace(
    providers::ProviderContainer& container);
// `applicationWorkspaceProvider` over the container's projects.
[[nodiscard]] providers::Override applicationWorkspaceOverride();
// What the assistant reads of the workspace's projects state (the open timeline included).
[[nodiscard]] features::assistant::AssistantProjectState assistantProjectState(const workspace::ProjectState& state);
// `composerProjectsProvider` over the container's projects and their external media imports.
[[nodiscard]] providers::Override composerProjectsOverride();
// `updateConversationsProvider` over the assistant's conversation registry: an update's install
// cancels every running turn and pauses new ones while the workspace closes.
[[nodiscard]] providers::Override updateConversationsOverride();
// `editorAgentWorkspaceProvider` over the container's projects: the assistant's leases on their
// timeline sessions, the sequence dispatchers it shares with the MCP workspaces, and the
// application tool access's "application" dispatcher.
[[nodiscard]] providers::Override editorAgentWorkspaceOverride();

// `agentSettingsPageProvider`: the assistant panels open the settings page through the router.
[[nodiscard]] providers::Override agentSettingsPageOverride();

}  // namespace velmor::app
