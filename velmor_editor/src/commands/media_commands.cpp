// The media commands of a session.

#include <velmor_editor/commands/media_commands.hpp>
#include <velmor_editor/commands/result.hpp>

namespace velmor::editor {

namespace {
// Each media command below calls this before anything else, so no argument is looked at and the
// caller gets CommandRejected with the code "unsupported".
[[noreturn]] void unavailable() { throw CommandRejected("unsupported", "Operation is not available"); }
}  // namespace

async::Task<void> EditorMediaCommands::insertMedia(std::string, timeline::SequenceId, InsertMediaOptions) {
  unavailable();
  // Never reached, but a co_return makes the body a coroutine; without it the throw would come
  // straight from the call.
  co_return;
}

async::Task<EditorMediaImportResult> EditorMediaCommands::importMedia(std::string, std::function<bool()>) {
  unavailable();
  co_return EditorMediaImportResult{};
}

async::Task<bool> EditorMediaCommands::removeMedia(std::string) {
  unavailable();
  co_return false;
}

async::Task<bool> EditorMediaCommands::renameMedia(std::string, std::string) {
  unavailable();
  co_return false;
}

}  // namespace velmor::editor
