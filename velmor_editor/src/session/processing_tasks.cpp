// Processing tasks of the session: none are kept yet.

#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor {

async::SharedFuture<> EditorSession::restoreProcessingTasks() { return async::SharedFuture<>::ready(); }

std::optional<project::Json> EditorSession::processingTask(const std::string&) const { return std::nullopt; }

}  // namespace velmor::editor
