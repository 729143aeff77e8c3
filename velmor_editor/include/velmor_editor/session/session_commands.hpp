#pragma once
// The execution of one decoded command against one sequence of the session: admission, dispatch
// by command class, and the session-level result.

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/identifier.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::editor {

class EditorSession;

enum class EditorSessionEdit : std::uint8_t { notApplicable, notCommitted, committed };
enum class EditorSessionPreview : std::uint8_t { notRequested, pending, failed };

struct EditorSessionCommandResult {
  std::string message;
  EditorSessionEdit edit = EditorSessionEdit::notApplicable;
  EditorSessionPreview preview = EditorSessionPreview::notRequested;
  FrozenJsonValue data;
};

class EditorSessionCommands {
 public:
  explicit EditorSessionCommands(EditorSession& session) : session_(session) {}
  // The session must outlive the returned task.
  async::Task<EditorSessionCommandResult> executeCommand(timeline::SequenceId sequence,
                                                         std::shared_ptr<const EditorCommand> command,
                                                         std::function<bool()> isCancelled = {},
                                                         std::optional<std::string> operationId = std::nullopt);
  // What the session can execute now, in a fixed order.
  [[nodiscard]] std::vector<EditorOperation> supportedCommandOperations() const;

 private:
  EditorSession& session_;
};

}  // namespace velmor::editor
