#pragma once
// What the tool dispatcher drives: the per-call context it makes, the host interface it calls,
// the durable host that can answer a repeated operation from its journal, and the decoder that
// turns a tool call back into a command.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/result.hpp>

namespace velmor::editor {

struct CommandContext {
  // Non-empty.
  std::string operationId;
  // The request fingerprint: the JSON text of [tool name, canonical arguments].
  std::string fingerprint;
  // Whether the caller gave up; may be empty.
  std::function<bool()> isCancelled{};
};

// The journal's answer to a repeated operation: its result when it has one; `notStarted` when
// the operation never got past its reservation, so running it again is safe.
struct RecoveredCommand {
  bool notStarted = false;
  std::optional<CommandResult> result{};
};

class EditorCommandHost {
 public:
  virtual ~EditorCommandHost() = default;
  [[nodiscard]] virtual std::vector<EditorOperation> supportedOperations() const = 0;
  virtual async::Task<CommandResult> execute(std::shared_ptr<const EditorCommand> command, CommandContext context) = 0;
};

class DurableEditorCommandHost : public EditorCommandHost {
 public:
  virtual async::Task<RecoveredCommand> recoverCommand(std::string operationId, std::string fingerprint) = 0;
};

// Rebuilds a command from a tool name and its JSON arguments, applying the argument defaults;
// refuses with CommandRejected "unknownTool" or "invalidArguments".
using EditorCommandDecoder =
    std::function<std::shared_ptr<const EditorCommand>(const std::string& tool, const project::Json& arguments)>;

}  // namespace velmor::editor
