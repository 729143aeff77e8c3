#pragma once
// The execution of one decoded command against one sequence of the session: admission, dispatch
// by command class, and the session-level result.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorSession;
class QueryTimeline;

enum class EditorSessionEdit : std::uint8_t { notApplicable, notCommitted, committed };
enum class EditorSessionPreview : std::uint8_t { notRequested, pending, failed };

struct EditorSessionCommandResult {
  std::string message;
  EditorSessionEdit edit = EditorSessionEdit::notApplicable;
  EditorSessionPreview preview = EditorSessionPreview::notRequested;
  FrozenJsonValue data;
};

// Admission (open, processing tasks restored, not cancelled, operation supported, version as
// expected), then dispatch by command class. Whether a command committed is told by its own edit
// scope, never by the session's version: an edit published meanwhile by another caller does not
// count for it. Nested in another edit of the session, the command shares that edit's scope.
class EditorSessionCommands {
 public:
  explicit EditorSessionCommands(EditorSession& session) : session_(session) {}
  // CommandRejected "closed", "missingSequence", "cancelled", "unsupported", "staleVersion" before
  // any work; the work's own failures after it. The session must outlive the returned task; this
  // object need not.
  async::Task<EditorSessionCommandResult> executeCommand(timeline::SequenceId sequence,
                                                         std::shared_ptr<const EditorCommand> command,
                                                         std::function<bool()> isCancelled = {},
                                                         std::optional<std::string> operationId = std::nullopt);
  // What the session can execute now, in a fixed order.
  [[nodiscard]] std::vector<EditorOperation> supportedCommandOperations() const;
  // The preview state of the sequence as command data.
  [[nodiscard]] Json previewData(const timeline::SequenceId& sequence) const;
  // The sequence as the query command reads it out.
  [[nodiscard]] Json timelineReadout(const timeline::SequenceId& sequence, const QueryTimeline& query) const;

 private:
  EditorSession& session_;
};

}  // namespace velmor::editor
