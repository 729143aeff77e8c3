#pragma once
// One assistant conversation's hold on the editor: the agent tools through which the model reads
// and edits, bound to a lease on the conversation's timeline and one shared dispatcher per
// sequence of it ("sequence:<id>"), plus the application's dispatcher ("application"). The
// binding follows the model into the timelines it creates or opens in the same project, checks
// its leases before every tool call, and gives everything back when it is released.
//
// What the binding needs of the application is named by the two interfaces below, member for
// member: the workspace's timeline sessions and leases, its application tool access, and the
// shared sequence dispatchers of a leased session.
//
// `release` works once: a second call waits for the first and gives nothing back again. Each
// lease gives back exactly the dispatcher references it took, so two timelines with a sequence
// of the same id each release their own. The application dispatcher is shared and never
// released by a binding. After the release the tools must not be used.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmor/integrations/agent/editor_acceptance.hpp>
#include <velmor/integrations/agent/editor_agent_tools.hpp>
#include <velmor_agent/run/agent_run.hpp>
#include <velmor_async/task.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::integrations::agent {

// A lease on one open timeline session of the workspace, and the sequence dispatchers shared by
// every holder of that session (the MCP workspaces and each conversation).
class EditorAgentTimelineLease {
 public:
  virtual ~EditorAgentTimelineLease() = default;
  // The sequences of the leased session's timeline document, in order.
  [[nodiscard]] virtual std::vector<timeline::SequenceId> sequences() const = 0;
  // The sequence's shared dispatcher, one more reference counted; editor::CommandRejected
  // "closed" or "missingSequence" from the session, nothing counted.
  [[nodiscard]] virtual std::shared_ptr<tools::EditorToolDispatcher> editorToolsFor(
      const timeline::SequenceId& sequence) = 0;
  // One reference given back; the last one disposes the dispatcher.
  [[nodiscard]] virtual async::Task<void> releaseEditorTools(
      std::shared_ptr<tools::EditorToolDispatcher> dispatcher) = 0;
  // Fails (errors::AppException timelineSessionClosed or projectMismatch) when the session is
  // closing or closed, or the project folder's manifest names another project.
  [[nodiscard]] virtual async::Task<void> validate() = 0;
  // Gives the lease back to the workspace; effective once.
  [[nodiscard]] virtual async::Task<void> release() = 0;
};

// The application's side of a binding.
class EditorAgentWorkspace {
 public:
  virtual ~EditorAgentWorkspace() = default;
  // Awaits the timeline's editing session, opening it when needed.
  [[nodiscard]] virtual async::Task<void> openTimeline(std::string projectId, std::string timelineId) = 0;
  // errors::AppException openTimelineFailed when the project is not the open one or the timeline
  // has no open session.
  [[nodiscard]] virtual async::Task<std::shared_ptr<EditorAgentTimelineLease>> leaseTimeline(
      std::string projectId, std::string timelineId) = 0;
  // The application tool access's "application" dispatcher (created on first use), or null.
  [[nodiscard]] virtual std::shared_ptr<tools::EditorToolDispatcher> applicationDispatcher() = 0;
};

struct EditorAgentBinding {
  // The editor agent tools, then the acceptance's two tools.
  std::vector<AgentTool> tools;
  std::function<async::Task<void>()> release;
  // The acceptance's completion check.
  velmor::agent::AgentRun::CompletionCheck check;
  // Leases another timeline of the project and adds its sequences' workspaces; nothing when it
  // is leased already.
  std::function<async::Task<void>(std::string timelineId)> ensureTimeline;
};

// Leases the timeline (after its session is open) and takes its dispatchers; a failure after the
// lease gives back what was taken and the lease before it reaches the caller.
[[nodiscard]] async::Task<EditorAgentBinding> createEditorAgentBinding(std::shared_ptr<EditorAgentWorkspace> workspace,
                                                                       std::string projectId, std::string timelineId);

}  // namespace velmor::integrations::agent
