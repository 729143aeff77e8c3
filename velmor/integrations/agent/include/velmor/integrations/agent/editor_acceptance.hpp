#pragma once
// The assistant may not claim an edit the project does not show. Before renaming clips, changing
// their static parameters or writing subtitle translations, the model declares the outcome with
// "editor_expect_clips" or "editor_expect_translation", which capture the state to preserve. When
// the model ends its turn, `check` reads the project again through the editor's own query tools
// ("timeline_query", "caption_list") and compares it with every declaration of the current run:
// an error result lists the concrete differences; a clean one lets the run complete.
//
// Contracts of one target (workspace, kind, clip or target track) cannot be replaced within a run:
// a different one is an issue and the first stays. Writes of clip audio and caption translations
// need a declaration that covers them. Reads run one after another; a version that moved between
// two reads is a failure, never a mixed state; a failed read never grants acceptance.

#include <memory>
#include <vector>

#include <velmor_agent/run/cancellation_token.hpp>
#include <velmor_agent/session/session_snapshot.hpp>
#include <velmor_agent/tools/agent_tool.hpp>
#include <velmor_async/task.hpp>

namespace velmor::integrations::agent {

class EditorAcceptance {
 public:
  // Reads through the tools named "timeline_query" and "caption_list" among `editorTools` (a later
  // tool of one name replaces an earlier one).
  explicit EditorAcceptance(const std::vector<velmor::agent::AgentTool>& editorTools);

  // "editor_expect_clips", then "editor_expect_translation".
  [[nodiscard]] const std::vector<velmor::agent::AgentTool>& tools() const noexcept { return tools_; }

  // The completion check of a run; AgentCancelled when the token is cancelled.
  [[nodiscard]] async::Task<velmor::agent::ToolResult> check(velmor::agent::SessionSnapshot snapshot,
                                                             velmor::agent::CancellationToken token) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
  std::vector<velmor::agent::AgentTool> tools_;
};

}  // namespace velmor::integrations::agent
