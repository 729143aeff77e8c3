#pragma once
// The application's one set of tool workspaces, following what the user has open: "application"
// first, then one workspace per sequence of the active project's open timeline, each under the
// JSON text of [projectId, timelineId, sequenceId, generation]. The generation grows with every
// attachment, so a client lists the workspaces again after the open timeline changed.
//
// `EditorToolAccess` wraps the registry and builds, on first read, the MCP server the endpoint
// serves; `applicationToolAccessProvider` makes both and re-attaches the registry whenever the
// open project or timeline changes. UI thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velmor/integrations/mcp/application_command_host.hpp>
#include <velmor/integrations/mcp/application_workspace.hpp>
#include <velmor/integrations/mcp/editor_tool_session.hpp>
#include <velmor_mcp/mcp_server.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::integrations::mcp {

inline constexpr std::string_view kApplicationWorkspaceId = "application";

class EditorToolRegistry {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<tools::EditorToolDispatcher>>;

  // Generation 0, no session, and "application" over the host.
  [[nodiscard]] static std::shared_ptr<EditorToolRegistry> application(std::shared_ptr<ApplicationCommandHost> host);

  // Nothing when the session is the attached one; else releases the sequence workspaces of the
  // attached session and, for a session, raises the generation and adds one workspace per
  // sequence of its document. A refusal of `editorToolsFor` (closing session) stops there and
  // passes on, leaving the workspaces added so far.
  void attach(std::shared_ptr<EditorToolSession> session, const std::string& projectId);
  // Disposes "application" (and everything while detached), releases the sequence workspaces of
  // the attached session; the entries stay.
  async::Task<void> dispose();

  [[nodiscard]] const std::vector<Entry>& dispatchers() const noexcept { return dispatchers_; }
  [[nodiscard]] std::int64_t generation() const noexcept { return generation_; }
  [[nodiscard]] const std::shared_ptr<EditorToolSession>& session() const noexcept { return session_; }

 private:
  std::vector<Entry> dispatchers_;
  std::shared_ptr<EditorToolSession> session_;
  std::int64_t generation_ = 0;
};

class EditorToolAccess {
 public:
  explicit EditorToolAccess(std::shared_ptr<EditorToolRegistry> registry) : registry_(std::move(registry)) {}

  void attach(std::shared_ptr<EditorToolSession> session, const std::string& projectId) {
    registry_->attach(std::move(session), projectId);
  }
  async::Task<void> dispose() { return registry_->dispose(); }
  [[nodiscard]] EditorToolRegistry& registry() const noexcept { return *registry_; }
  // One MCP workspace per registry entry, in order; timeline::ArgumentFailure "Workspace ID and
  // title are required" for an empty key.
  [[nodiscard]] std::vector<velmor::mcp::McpWorkspace> workspaces() const;
  // Built on its first read over the workspaces then ("Duplicate workspace ID" for two equal ids),
  // asking for the current ones at every request; kept.
  [[nodiscard]] std::shared_ptr<velmor::mcp::VelmorMcpServer> server();

 private:
  std::shared_ptr<EditorToolRegistry> registry_;
  std::shared_ptr<velmor::mcp::VelmorMcpServer> server_;
};

// Kept alive: the application's tool access over `applicationWorkspaceProvider`.
extern const providers::Provider<std::shared_ptr<EditorToolAccess>> applicationToolAccessProvider;

}  // namespace velmor::integrations::mcp
