// Alignment of a clip on the canvas.

#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor {

async::Task<void> EditorSession::alignClip(SequenceId sequence, std::shared_ptr<const AlignClip>,
                                           std::function<bool()>) {
  checkOpen(sequence);
  throw CommandRejected("previewUnavailable", "Alignment requires prepared preview geometry");
  co_return;
}

}  // namespace velmor::editor
