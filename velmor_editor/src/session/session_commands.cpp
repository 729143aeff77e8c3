// Command execution of the session: for now only edit commands, each through the property
// commands, answered by whether the session's version moved.

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/session_commands.hpp>

namespace velmor::editor {

async::Task<EditorSessionCommandResult> EditorSessionCommands::executeCommand(
    timeline::SequenceId sequence, std::shared_ptr<const EditorCommand> command, std::function<bool()> isCancelled,
    std::optional<std::string>) {
  if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Cancelled before execution");
  const auto* edit = dynamic_cast<const EditCommand*>(command.get());
  if (edit == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  const std::string before = session_.version();
  EditorPropertyCommands(session_).applyEdit(sequence, *edit);
  const bool edited = session_.version() != before;
  EditorSessionCommandResult result;
  result.message = edited ? "Edit committed" : "No change needed";
  result.edit = edited ? EditorSessionEdit::committed : EditorSessionEdit::notCommitted;
  result.preview = edited ? EditorSessionPreview::pending : EditorSessionPreview::notRequested;
  result.data = freezeJson(Json{{"saveState", session_.dirty() ? "pending" : "saved"}});
  co_return result;
}

std::vector<EditorOperation> EditorSessionCommands::supportedCommandOperations() const { return {}; }

}  // namespace velmor::editor
