// The session's entry for edit commands.

#include <velmor_editor/session/command_service.hpp>

#include <velmor_editor/commands/command_types.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/media_commands.hpp>
#include <velmor_editor/session/property_commands.hpp>

namespace velmor::editor {

// The session and the media service are not owned and must outlive this object. observe() calls
// the observer without testing it, so it must hold a function.
EditorCommandService::EditorCommandService(EditorSession& session, EditorMediaService* media, Observer observer)
    : session_(session), media_(media), observer_(std::move(observer)) {}

std::string EditorCommandService::version() const { return session_.version(); }

// A close in progress counts as closed, so no command starts while the session is saving its last
// changes.
void EditorCommandService::ensureOpen(const std::optional<timeline::SequenceId>& sequence) const {
  if (session_.disposed() || session_.closing())
    throw CommandRejected("closed", "Project session is closing or closed");
  if (sequence && !session_.hasSequence(*sequence)) throw CommandRejected("missingSequence", "Sequence does not exist");
}

void EditorCommandService::observe(const std::string& name, const timeline::SequenceId& sequence, const Json& context,
                                   const std::function<void()>& action) {
  observer_(name, sequence, context, action);
}

// Checks the session, the cancellation and the version, in that order, before anything is changed.
// The sequence and the command are taken by value, so the coroutine keeps them alive and the
// references from commandAs stay valid across the awaits. Only importMedia returns a result.
async::Task<std::optional<EditorMediaImportResult>> EditorCommandService::executeEdit(
    timeline::SequenceId sequence, std::shared_ptr<const EditCommand> command, std::function<bool()> isCancelled) {
  ensureOpen(sequence);
  if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Cancelled before execution");
  // The version names both the session and its revision, so a command prepared before a later
  // commit is refused. A command without an expected version skips this test.
  if (command->expectedVersion() && *command->expectedVersion() != version()) {
    throw CommandRejected("staleVersion", "Edit context has changed");
  }
  switch (command->operation()) {
    case EditorOperation::renameMedia: {
      const RenameMedia& rename = commandAs<EditorOperation::renameMedia>(*command);
      EditorMediaCommands media(session_);
      (void)co_await media.renameMedia(rename.mediaId(), rename.name());
      co_return std::nullopt;
    }
    case EditorOperation::removeMedia: {
      EditorMediaCommands media(session_);
      (void)co_await media.removeMedia(commandAs<EditorOperation::removeMedia>(*command).mediaId());
      co_return std::nullopt;
    }
    case EditorOperation::importMedia: {
      EditorMediaCommands media(session_);
      co_return co_await media.importMedia(commandAs<EditorOperation::importMedia>(*command).path(), isCancelled);
    }
    case EditorOperation::insert: {
      const InsertClip& insert = commandAs<EditorOperation::insert>(*command);
      // Building the identifier first refuses a text that is no valid id before the insertion
      // begins.
      const timeline::ElementId clip(insert.clipId());
      InsertMediaOptions options{
          .clipId = clip.value(),
          .duration = timeline::RationalTime(insert.duration().numerator(), insert.duration().denominator()),
          .expectedVersion = insert.expectedVersion(),
          .index = insert.index(),
          .isCancelled = isCancelled,
          .position = std::nullopt,
          .sourceStart = timeline::RationalTime(insert.sourceStart().numerator(), insert.sourceStart().denominator())};
      EditorMediaCommands media(session_);
      co_await media.insertMedia(insert.mediaId(), sequence, std::move(options));
      co_return std::nullopt;
    }
    // These operations need no await and leave the switch for the synchronous property commands
    // below. Naming the cases instead of using a default lets the compiler warn about an operation
    // that has no route.
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_SESSION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROCESSING_TASK_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_CAPTION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
    case EditorOperation::setColor:
      break;
  }
  EditorPropertyCommands(session_).applyEdit(sequence, *command);
  co_return std::nullopt;
}

}  // namespace velmor::editor
