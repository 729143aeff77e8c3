#pragma once
// What the tool workspaces read and drive of an open timeline session: its editing session, its
// timeline document, the active sequence, each sequence's timeline view and the switch of the
// active sequence. The application's timeline session is one; the tests bind a real editing
// session with its own views. UI thread only.

#include <optional>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::integrations::mcp {

class EditorToolSession {
 public:
  virtual ~EditorToolSession() = default;

  // The editing session: its command service, version, disposal and closing flags.
  [[nodiscard]] virtual editor::EditorSession& editor() = 0;
  // The timeline document: its id and its sequences, in order.
  [[nodiscard]] virtual const project::TimelineDocument& document() const = 0;
  [[nodiscard]] virtual std::optional<timeline::SequenceId> activeSequenceId() const = 0;
  // The sequence's view controller, made on first use.
  [[nodiscard]] virtual timeline_ui::TimelineViewController& view(const timeline::SequenceId& sequence) = 0;
  // Makes the sequence the active one; timeline::ArgumentFailure "Unknown sequence" for a sequence
  // the document does not have, nothing when it is already active.
  virtual void selectSequence(const timeline::SequenceId& sequence) = 0;
};

}  // namespace velmor::integrations::mcp
