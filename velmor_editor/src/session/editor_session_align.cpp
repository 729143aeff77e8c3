// Alignment of a clip on the canvas: the preview knows the clip's visible bounds, the session
// turns its answer into a transform edit on the version the preview measured.

#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>

namespace velmor::editor {

// Turns an alignment request into a position edit, in a coroutine that may suspend while the
// preview measures. The alignedTransform defined here rejects each request with previewNotReady.
// alignClip notes the session version and the controller before it awaits, then compares both
// again afterwards, because an answer measured on one version must not be written to another.
// Rejections leave as CommandRejected before any edit is applied.
async::Task<ClipTransform> PreviewController::alignedTransform(const SequenceId&, const AlignClip&) {
  throw CommandRejected("previewNotReady", "Alignment requires a settled active preview");
  co_return ClipTransform{};
}

async::Task<void> EditorSession::alignClip(SequenceId sequence, std::shared_ptr<const AlignClip> command,
                                           std::function<bool()> isCancelled) {
  const auto cancelled = [&] { return isCancelled && isCancelled(); };
  checkOpen();
  const std::string version = this->version();
  if (command->expectedVersion() && *command->expectedVersion() != version) {
    throw CommandRejected("staleVersion", "Edit context has changed");
  }
  if (cancelled()) throw CommandRejected("cancelled", "Cancelled before alignment");
  PreviewController* controller = preview_;
  if (controller == nullptr) {
    throw CommandRejected("previewUnavailable", "Alignment requires prepared preview geometry");
  }
  // The coroutine keeps its own share of the flag, so it can still be read after the await if the
  // session is gone. It must be tested before any member is touched.
  const std::shared_ptr<bool> alive = alive_;
  const ClipTransform aligned = co_await controller->alignedTransform(sequence, *command);
  if (!*alive) throw CommandRejected("closed", "Project session is closing or closed");
  checkOpen();
  if (this->version() != version || preview_ != controller) {
    throw CommandRejected("staleVersion", "Geometry changed during alignment");
  }
  if (cancelled()) throw CommandRejected("cancelled", "Cancelled before alignment");
  const ProjectCanvas canvas = this->canvas();
  // The preview's answer is a fraction of the canvas: x of 0.25 on a 1920-wide canvas becomes 480.
  // The version goes along as the one the edit expects.
  const SetClipTransform transform(
      command->clipId(), command->at(),
      SetClipTransformFields{.x = aligned.x * canvas.width, .y = aligned.y * canvas.height}, version);
  EditorPropertyCommands(*this).applyEdit(sequence, transform);
}

}  // namespace velmor::editor
