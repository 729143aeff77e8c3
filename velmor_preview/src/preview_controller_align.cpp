// The aligned transform the editor's alignment command asks for: the clip's one visible
// occurrence at the command's time moved to a canvas edge or centre, on a settled preview.

#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_preview/canvas_snap.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::preview {

async::Task<ClipTransform> PreviewController::alignedTransform(const SequenceId& sequence,
                                                               const editor::AlignClip& command) {
  using editor::CommandRejected;
  const std::shared_ptr<bool> alive = alive_;
  try {
    co_await async::SharedFuture<>(syncFuture_);
  } catch (...) {
    // A synchronisation records its own failure; the checks below see it.
  }
  if (!*alive) throw CommandRejected("previewNotReady", "Alignment requires a settled active preview");
  const std::optional<SequenceId> active = activeSequence_ ? activeSequence_() : std::nullopt;
  const bool editing = transforms_ && transforms_->active();
  if (closed_ || active != sequence || !ready_ || busy_ || failure_ || editing || !execution_ ||
      !execution_->applied()) {
    throw CommandRejected("previewNotReady", "Alignment requires a settled active preview");
  }
  const execution::CompiledExecution& applied = *execution_->applied();
  const editor::EditorSession& session = editorSession_;
  if (applied.input().version() != session.timeline(sequence).current()) {
    throw CommandRejected("staleVersion", "Preview geometry is out of date");
  }
  const std::int64_t tick = editor::EditorPropertyCommands::ticks(command.at());
  const ElementId element(command.clipId());
  const VisualList found = visualsAt(tick, false, &element);
  if (found->size() != 1) {
    throw CommandRejected("unavailableGeometry", "Expected one visible clip occurrence at the requested time");
  }
  co_return alignToCanvas(found->front(), canvasSize(), command.alignment());
}

}  // namespace velmor::preview
