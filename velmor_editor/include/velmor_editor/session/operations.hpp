#pragma once
// The operation journal: commands that change the timeline, start processing or export are tied
// to their operation id in the project's timeline_operations table with the fingerprint of their
// request, so a repeated call (a retry, or a call made again after a restart) gets the recorded
// outcome instead of running twice, and another request under the same id is refused.
//
// A timeline edit is reserved, run, and its result saved in the same transaction as the edit;
// a processing start or an export is reserved before the work and completed after it. Every
// other command runs each time it is asked.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor_editor/session/command_host.hpp>
#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor {

enum class JournalClass : std::uint8_t { timelineEdit, externalOperation, notJournalled };
[[nodiscard]] JournalClass journalClassOf(const EditorCommand& command) noexcept;

// The JSON text of [sequence id, request fingerprint]: the same request on another sequence is
// another operation.
[[nodiscard]] std::string journalFingerprint(const SequenceId& sequence, const std::string& requestFingerprint);

struct EditorOperationContext {
  std::string operationId;
  // The dispatcher's request fingerprint; without one nothing is journalled.
  std::optional<std::string> fingerprint{};
  std::function<bool()> isCancelled{};
};

// The journal logic for one sequence of a session; keeps no state of its own, and its tasks need
// only the session to outlive them.
class EditorOperations {
 public:
  EditorOperations(EditorSession& session, SequenceId sequence) : session_(&session), sequence_(std::move(sequence)) {}

  // Inside the edit diagnostics of the command: the journalled outcome when the operation is
  // known, else the command run (and journalled by its class).
  async::Task<CommandResult> execute(std::shared_ptr<const EditorCommand> command, EditorOperationContext context);
  // The command run through the session's command execution; a committed edit is saved first.
  async::Task<CommandResult> executeCommand(std::shared_ptr<const EditorCommand> command,
                                            EditorOperationContext context);
  // CommandRejected "operationIdConflict" "Operation ID belongs to a different request"; the
  // export service's recovery refusals.
  async::Task<RecoveredCommand> recoverCommand(std::string operationId, std::string fingerprint,
                                               std::shared_ptr<const EditorCommand> command);

 private:
  async::Task<CommandResult> executeJournalled(std::shared_ptr<const EditorCommand> command,
                                               EditorOperationContext context) const;

  EditorSession* session_;
  SequenceId sequence_;
};

// The command host of one sequence of a timeline session.
class EditorSessionCommandHost : public DurableEditorCommandHost {
 public:
  EditorSessionCommandHost(EditorSession& session, SequenceId sequence, EditorCommandDecoder decoder)
      : session_(&session), sequence_(std::move(sequence)), decoder_(std::move(decoder)) {}

  // The session's supported command operations.
  [[nodiscard]] std::vector<EditorOperation> supportedOperations() const override;
  async::Task<CommandResult> execute(std::shared_ptr<const EditorCommand> command, CommandContext context) override;
  // The fingerprint's tool name and arguments rebuilt into the command, then the journal's
  // answer. CommandRejected "invalidArguments" "Invalid request fingerprint" for a fingerprint
  // that is not [tool name, argument object]; the decoder's refusals.
  async::Task<RecoveredCommand> recoverCommand(std::string operationId, std::string fingerprint) override;
  [[nodiscard]] EditorOperations operations() const { return EditorOperations(*session_, sequence_); }

 private:
  EditorSession* session_;
  SequenceId sequence_;
  EditorCommandDecoder decoder_;
};

}  // namespace velmor::editor
