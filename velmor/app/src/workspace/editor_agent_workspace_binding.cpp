// The assistant's editor bindings over the workspace: timeline sessions through the editor
// timeline entries, leases through the projects, each leased session's sequence dispatchers shared
// with the MCP workspaces, and the application tool access's "application" dispatcher.
#include "timeline_tool_session.hpp"
#include <velmor/app/application_workspace_binding.hpp>
#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/integrations/agent/editor_agent_binding.hpp>
#include <velmor/integrations/mcp/editor_tools.hpp>
#include <velmor/integrations/mcp/tool_registry.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::app {

namespace {

namespace ia = integrations::agent;
namespace mcp = integrations::mcp;

// Joins a workspace lease to one tool session over the leased timeline. All dispatchers are
// fetched and given back through that same tool session.
class WorkspaceAgentLease final : public ia::EditorAgentTimelineLease {
 public:
  // tools_ is built from lease_, not from the parameter, which has been moved from by then. This
  // relies on lease_ being declared before tools_.
  explicit WorkspaceAgentLease(workspace::WorkspaceTimelineLease lease)
      : lease_(std::move(lease)), tools_(std::make_shared<detail::TimelineToolSession>(lease_.session())) {}

  // Read from the document at each call, so a sequence added during the lease appears in the next
  // answer.
  std::vector<timeline::SequenceId> sequences() const override {
    std::vector<timeline::SequenceId> ids;
    for (const timeline::TimelineDto& sequence : lease_.session()->document().sequences()) ids.push_back(sequence.id());
    return ids;
  }
  std::shared_ptr<tools::EditorToolDispatcher> editorToolsFor(const timeline::SequenceId& sequence) override {
    return mcp::editorToolsFor(tools_, sequence);
  }
  async::Task<void> releaseEditorTools(std::shared_ptr<tools::EditorToolDispatcher> dispatcher) override {
    // The same tool session that editorToolsFor() passes, so the dispatcher goes back to where it
    // was taken from.
    auto releasing = mcp::releaseEditorTools(*tools_, std::move(dispatcher));
    co_await releasing;
  }
  async::Task<void> validate() override {
    auto validating = lease_.validate();
    co_await validating;
  }
  async::Task<void> release() override {
    auto releasing = lease_.release();
    co_await releasing;
  }

 private:
  workspace::WorkspaceTimelineLease lease_;
  std::shared_ptr<detail::TimelineToolSession> tools_;
};

// Offers two ways to a timeline: openTimeline() only waits until its entry has a session, while
// leaseTimeline() returns a lease that the caller must release.
class ProjectsAgentWorkspace final : public ia::EditorAgentWorkspace {
 public:
  explicit ProjectsAgentWorkspace(providers::ProviderContainer& container) : container_(container) {}

  // The session itself is dropped, and with it the watch that sessionOf() held. A failure of the
  // entry is thrown to the caller.
  async::Task<void> openTimeline(std::string projectId, std::string timelineId) override {
    auto opening = detail::sessionOf(container_, {std::move(projectId), std::move(timelineId)});
    (void)co_await std::move(opening);
  }
  // The lease comes from the projects and not from the timeline's entry. It is wrapped only once
  // it has been granted; if leasing throws, no lease object is made.
  async::Task<std::shared_ptr<ia::EditorAgentTimelineLease>> leaseTimeline(std::string projectId,
                                                                           std::string timelineId) override {
    auto leasing =
        container_.notifier(workspace::projectsProvider).leaseTimeline(std::move(projectId), std::move(timelineId));
    co_return std::make_shared<WorkspaceAgentLease>(co_await std::move(leasing));
  }
  // Null has two causes: there is no tool access at the moment, or its registry has no dispatcher
  // under the application's id. Callers must test for it, and a later call may find one.
  std::shared_ptr<tools::EditorToolDispatcher> applicationDispatcher() override {
    const std::shared_ptr<mcp::EditorToolAccess> access = container_.read(mcp::applicationToolAccessProvider);
    if (!access) return nullptr;
    for (const auto& [id, dispatcher] : access->registry().dispatchers()) {
      if (id == mcp::kApplicationWorkspaceId) return dispatcher;
    }
    return nullptr;
  }

 private:
  providers::ProviderContainer& container_;
};

}  // namespace

providers::Override editorAgentWorkspaceOverride() {
  return features::assistant::editorAgentWorkspaceProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<ia::EditorAgentWorkspace> {
        return std::make_shared<ProjectsAgentWorkspace>(ref.container());
      });
}

}  // namespace velmor::app
