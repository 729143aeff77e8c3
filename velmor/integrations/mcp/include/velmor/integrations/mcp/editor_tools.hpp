#pragma once
// The sequence workspaces of an open timeline: one tool dispatcher per (session, sequence), shared
// by every holder (the MCP workspaces and each assistant conversation), so that all who address a
// sequence share one operation journal and one serial call chain.
//
// `editorToolsFor` hands the dispatcher out and counts a holder; `releaseEditorTools` gives one
// back and disposes the dispatcher with the last. The tables live and die with their session:
// keyed by the editing session's own identity (never by an address a later session could reuse)
// and dropped, with every dispatcher disposed, when the session is disposed. UI thread only.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <velmor/integrations/mcp/editor_tool_session.hpp>
#include <velmor_editor/session/operations.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::integrations::mcp {

// The sequence's dispatcher, counting one more holder. CommandRejected "closed" for a closing or
// disposed session and "missingSequence" for a sequence it does not have; nothing is counted then.
[[nodiscard]] std::shared_ptr<tools::EditorToolDispatcher> editorToolsFor(std::shared_ptr<EditorToolSession> session,
                                                                          const timeline::SequenceId& sequence);

// Gives one holder back; with the last (or a dispatcher never counted) removes and disposes it.
async::Task<void> releaseEditorTools(const EditorToolSession& session,
                                     std::shared_ptr<tools::EditorToolDispatcher> dispatcher);

// How many holders the dispatcher has in the session's table: 0 when it is not there.
[[nodiscard]] std::size_t editorToolHolders(const EditorToolSession& session,
                                            const tools::EditorToolDispatcher& dispatcher);

namespace detail {

// The durable host of one sequence: the session's command execution, the two operations on the
// view's clip selection, and vocal separation refused.
class EditorCommandHost final : public editor::EditorSessionCommandHost {
 public:
  EditorCommandHost(std::shared_ptr<EditorToolSession> session, timeline::SequenceId sequence);

  // The session's operations now, without vocal separation, then querySelection and setSelection.
  [[nodiscard]] std::vector<editor::EditorOperation> supportedOperations() const override;
  async::Task<editor::CommandResult> execute(std::shared_ptr<const editor::EditorCommand> command,
                                             editor::CommandContext context) override;

 private:
  [[nodiscard]] editor::CommandResult selection(const editor::EditorCommand& command);
  [[nodiscard]] editor::CommandResult selectionResult(timeline_ui::TimelineViewController& view);

  std::shared_ptr<EditorToolSession> session_;
  timeline::SequenceId sequence_;
};

}  // namespace detail

}  // namespace velmor::integrations::mcp
