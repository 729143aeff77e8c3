#pragma once
// What the tool workspaces and the assistant's bindings share of a timeline: its session as a
// tool session, and the session an editor timeline entry settles on.

#include <memory>

#include <velmor/integrations/mcp/editor_tool_session.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::app::detail {

class TimelineToolSession final : public integrations::mcp::EditorToolSession {
 public:
  explicit TimelineToolSession(std::shared_ptr<workspace::EditorTimelineSession> session)
      : session_(std::move(session)) {}
  editor::EditorSession& editor() override { return *session_; }
  const project::TimelineDocument& document() const override { return session_->document(); }
  std::optional<timeline::SequenceId> activeSequenceId() const override { return session_->activeSequenceId(); }
  timeline_ui::TimelineViewController& view(const timeline::SequenceId& sequence) override {
    return session_->view(sequence);
  }
  void selectSequence(const timeline::SequenceId& sequence) override {
    if (session_->activeSequenceId() != sequence) session_->selectSequence(sequence);
  }

 private:
  std::shared_ptr<workspace::EditorTimelineSession> session_;
};

// The session once the entry has it; its failure passes on. The entry is watched meanwhile.
[[nodiscard]] async::Task<std::shared_ptr<workspace::EditorTimelineSession>> sessionOf(
    providers::ProviderContainer& container, workspace::TimelineKey key);

}  // namespace velmor::app::detail
