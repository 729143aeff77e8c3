// The session's entry for edit commands.

#include <velmor_editor/commands/media_commands.hpp>
#include <velmor_editor/commands/media_edit_commands.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor {

EditorCommandService::EditorCommandService(EditorSession& session, EditorMediaService* media, Observer observer)
    : session_(session), media_(media), observer_(std::move(observer)) {}

std::string EditorCommandService::version() const { return session_.version(); }

void EditorCommandService::ensureOpen(const std::optional<timeline::SequenceId>& sequence) const {
  if (session_.disposed() || session_.closing())
    throw CommandRejected("closed", "Project session is closing or closed");
  if (sequence && !session_.hasSequence(*sequence)) throw CommandRejected("missingSequence", "Sequence does not exist");
}

void EditorCommandService::observe(const std::string& name, const timeline::SequenceId& sequence, const Json& context,
                                   const std::function<void()>& action) {
  observer_(name, sequence, context, action);
}

async::Task<std::optional<EditorMediaImportResult>> EditorCommandService::executeEdit(
    timeline::SequenceId sequence, std::shared_ptr<const EditCommand> command, std::function<bool()> isCancelled) {
  ensureOpen(sequence);
  if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Cancelled before execution");
  if (command->expectedVersion() && *command->expectedVersion() != version()) {
    throw CommandRejected("staleVersion", "Edit context has changed");
  }
  EditorMediaCommands media(session_);
  if (const auto* rename = dynamic_cast<const RenameMedia*>(command.get())) {
    (void)co_await media.renameMedia(rename->mediaId(), rename->name());
  } else if (const auto* remove = dynamic_cast<const RemoveMedia*>(command.get())) {
    (void)co_await media.removeMedia(remove->mediaId());
  } else if (const auto* import = dynamic_cast<const ImportMedia*>(command.get())) {
    co_return co_await media.importMedia(import->path(), isCancelled);
  } else if (const auto* insert = dynamic_cast<const InsertClip*>(command.get())) {
    const timeline::ElementId clip(insert->clipId());
    InsertMediaOptions options{
        .clipId = clip.value(),
        .duration = timeline::RationalTime(insert->duration().numerator(), insert->duration().denominator()),
        .expectedVersion = insert->expectedVersion(),
        .index = insert->index(),
        .isCancelled = isCancelled,
        .position = std::nullopt,
        .sourceStart = timeline::RationalTime(insert->sourceStart().numerator(), insert->sourceStart().denominator())};
    co_await media.insertMedia(insert->mediaId(), sequence, std::move(options));
  } else {
    EditorPropertyCommands(session_).applyEdit(sequence, *command);
  }
  co_return std::nullopt;
}

}  // namespace velmor::editor
