#pragma once
// The one entry through which a tool call reaches an editor command host.
//
// A call is validated and decoded, fingerprinted, journaled by its operation id when its tool
// changes state, and queued: the calls of one dispatcher run strictly one after another on its
// host, in the order `invoke` queued them. Every outcome is a CommandResult; refusals and replays
// of finished calls answer without waiting for the queue.
//
// The journal keeps up to 1,024 operations in the order they were first seen. A repeated call
// with the same id and fingerprint gets the first call's result and runs nothing; another request
// under a journaled id is a conflict. When the journal is full a new id drops the oldest finished
// operation (a durable host still answers its replay from its own records); only 1,024 running
// operations refuse a new one.
//
// Everything runs on one thread (the UI thread). The dispatcher's state is shared with its queued
// executions, so destroying the dispatcher object does not cut them off.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/command_host.hpp>
#include <velmor_tools/tool_definitions.hpp>

namespace velmor::tools {

using editor::CommandContext;
using editor::CommandResult;

// Where an operation id stands; serialised by its name.
enum class OperationState : std::uint8_t { notRecorded, running, completed, notStarted };
[[nodiscard]] std::string_view name(OperationState state) noexcept;

// What the dispatcher knows of one operation id; a result only when completed.
struct OperationReceipt {
  OperationState state = OperationState::notRecorded;
  std::optional<CommandResult> result{};
};

class EditorToolDispatcher {
 public:
  static constexpr std::size_t kJournalCapacity = 1024;

  explicit EditorToolDispatcher(std::shared_ptr<editor::EditorCommandHost> host);
  EditorToolDispatcher(const EditorToolDispatcher&) = delete;
  EditorToolDispatcher& operator=(const EditorToolDispatcher&) = delete;
  ~EditorToolDispatcher();

  // timeline::StateFailure "Dispatcher is closed" once the host has been released.
  [[nodiscard]] editor::EditorCommandHost& host() const;
  // While open, the catalogue entries whose operations the host supports, plus
  // "tools.capabilities", asked anew each time; after dispose, the list taken when it closed.
  [[nodiscard]] std::vector<const EditorToolDefinition*> definitions() const;

  // The caller fills the context's operation id and cancellation check. Fails only with an
  // unexpected error of decoding or fingerprinting; every other outcome is a result.
  [[nodiscard]] async::Task<CommandResult> invoke(std::string toolName, Json arguments, CommandContext context);

  [[nodiscard]] OperationReceipt lookup(const std::string& operationId) const;
  // CommandRejected "operationIdConflict" "Operation ID belongs to a different request" when the
  // id is journaled with another request.
  [[nodiscard]] OperationReceipt lookupInvocation(const Json& arguments, const std::string& toolName,
                                                  const std::string& operationId) const;
  // Settles a call whose reply was lost: a running or known outcome as journaled, else what a
  // durable host recorded. Conflicts and the host's failures reach the caller.
  [[nodiscard]] async::Task<OperationReceipt> recoverInvocation(Json arguments, std::string toolName,
                                                                std::string operationId);

  // Refuses new calls, cancels the queued ones that have not started, and releases the host when
  // the running one has finished. The journal keeps answering lookups.
  [[nodiscard]] async::Task<void> dispose();

  // Shared with the queued executions; defined with the implementation.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::tools
