#pragma once
// Small command hosts for the server's tests and the stdio host program: one that answers every
// supported operation at once, and one that holds each call until its caller gives up.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <velmor_async/delay.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_editor/session/command_host.hpp>
#include <velmor_tools/tool_names.hpp>

namespace velmor::mcp::testing {

using editor::CommandContext;
using editor::CommandResult;
using editor::CommandStatus;
using editor::EditorOperation;

// Succeeds with {"tool", "operationId"} for every operation it supports.
class AnsweringHost : public editor::EditorCommandHost {
 public:
  explicit AnsweringHost(std::vector<EditorOperation> operations) : operations_(std::move(operations)) {}
  [[nodiscard]] std::vector<EditorOperation> supportedOperations() const override { return operations_; }
  async::Task<CommandResult> execute(std::shared_ptr<const editor::EditorCommand> command,
                                     CommandContext context) override {
    ++calls;
    operationIds.push_back(context.operationId);
    co_return CommandResult(
        CommandStatus::succeeded, "Done",
        {.data = editor::Json{{"tool", tools::toolName(command->operation())}, {"operationId", context.operationId}}});
  }
  int calls = 0;
  std::vector<std::string> operationIds;

 private:
  std::vector<EditorOperation> operations_;
};

// Waits, looking every few milliseconds, until its call is cancelled; then refuses it.
class SlowHost : public editor::EditorCommandHost {
 public:
  static constexpr std::chrono::milliseconds kPoll{5};
  [[nodiscard]] std::vector<EditorOperation> supportedOperations() const override {
    return {EditorOperation::queryTimeline};
  }
  async::Task<CommandResult> execute(std::shared_ptr<const editor::EditorCommand>, CommandContext context) override {
    ++started;
    while (!context.isCancelled()) co_await async::Delay(*async::Executor::current(), kPoll);
    sawCancelled = true;
    co_return CommandResult(CommandStatus::rejected, "Cancelled", {.code = "cancelled"});
  }
  int started = 0;
  bool sawCancelled = false;
};

}  // namespace velmor::mcp::testing
