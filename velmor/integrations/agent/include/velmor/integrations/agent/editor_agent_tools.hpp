#pragma once
// The editor's tools as the assistant's agent tools: every tool of the catalog under its dotted
// name with "." turned into "_" ("timeline.split" is "timeline_split"), each with an explicit
// "workspaceId" argument naming the dispatcher that serves the call, and the listing tool
// `velmor_workspaces`.
//
// A call's command context carries as operation id the JSON text of ["agent", the agent's
// operation id], and counts as cancelled once the run's token is. An unknown outcome is never a
// result: the execution fails with "Reconcile the original operation before retrying" (the run
// then waits for reconciliation), and recovery answers unknown.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_agent/tools/agent_tool.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::integrations::agent {

using velmor::agent::AgentTool;
using velmor::agent::ToolCall;
using velmor::agent::ToolContext;
using velmor::agent::ToolResult;

inline constexpr const char* kWorkspacesToolName = "velmor_workspaces";
inline constexpr const char* kReconcileFirst = "Reconcile the original operation before retrying";

// Workspace ids and their dispatchers in insertion order; setting an id already present replaces
// its dispatcher in place. The tools read it at every call, so ids added later are served.
class EditorAgentWorkspaces {
 public:
  using Dispatcher = std::shared_ptr<tools::EditorToolDispatcher>;

  void set(const std::string& id, Dispatcher dispatcher);
  [[nodiscard]] Dispatcher find(const std::string& id) const;
  [[nodiscard]] const std::vector<std::pair<std::string, Dispatcher>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<std::string, Dispatcher>> entries_;
};

// Awaited after every succeeded execution (not after a recovery).
using EditorAfterSuccess = std::function<async::Task<void>(ToolCall, ToolContext, editor::CommandResult)>;
// Awaited before every execution, recovery and listing; its failure fails the call.
using EditorBeforeCall = std::function<async::Task<void>(ToolContext)>;

// [velmor_workspaces, then one tool per catalog definition in catalog order].
[[nodiscard]] std::vector<AgentTool> editorAgentTools(std::shared_ptr<const EditorAgentWorkspaces> workspaces,
                                                      EditorAfterSuccess afterSuccess, EditorBeforeCall beforeCall);

// A command result as the model receives it: the message as text, an error unless it succeeded,
// and its whole JSON form as data, with the data's clips compacted and its tools reduced to
// {"name", "readOnly"}.
[[nodiscard]] ToolResult editorToolResult(const editor::CommandResult& result);

namespace detail {
// A clip without the parameter entries that only restate defaults: an empty "unit", an empty
// "keyframes" list, "minimum" -1000000 and "maximum" 1000000.
[[nodiscard]] editor::Json compactClip(const editor::Json& clip);
}  // namespace detail

}  // namespace velmor::integrations::agent
