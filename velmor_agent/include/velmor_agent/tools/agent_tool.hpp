#pragma once
// What an agent run can call: a named tool with an input schema, the context it runs in, the
// outcome of re-establishing an interrupted call, and the projection of a tool's schema to the
// form offered to models with its inverse on the model's arguments.

#include <functional>
#include <optional>
#include <string>

#include <velmor_agent/model/records.hpp>
#include <velmor_agent/run/cancellation_token.hpp>
#include <velmor_async/task.hpp>

namespace velmor::agent {

struct ToolContext {
  // The call record's idempotency key, passed on to the editor's operation journal.
  std::string operationId;
  CancellationToken cancellation;
};

struct ToolRecovery {
  RecoveryStatus status = RecoveryStatus::unknown;
  // Present when the status is completed.
  std::optional<ToolResult> result;
};

class AgentTool {
 public:
  // Parameters by value: the task may outlive the caller's arguments.
  using Execute = std::function<async::Task<ToolResult>(ToolCall, ToolContext)>;
  // An error text, or none when the arguments are acceptable.
  using Validate = std::function<std::optional<std::string>(const Json& arguments)>;
  using Recover = std::function<async::Task<ToolRecovery>(ToolCall, ToolContext)>;

  // AgentException(argument, "Tool name is empty"); the schema is frozen ("Expected finite JSON
  // data").
  AgentTool(std::string name, std::string description, Json inputSchema, Execute execute, Validate validate,
            Recover recover = {});

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  [[nodiscard]] const FrozenJson& inputSchema() const noexcept { return inputSchema_; }
  // {"name", "description", "parameters": modelToolSchema(input schema)}.
  [[nodiscard]] Json declaration() const;

  [[nodiscard]] async::Task<ToolResult> execute(ToolCall call, ToolContext context) const {
    return execute_(std::move(call), std::move(context));
  }
  [[nodiscard]] std::optional<std::string> validate(const Json& arguments) const { return validate_(arguments); }
  [[nodiscard]] bool canRecover() const noexcept { return static_cast<bool>(recover_); }
  // Only when canRecover().
  [[nodiscard]] async::Task<ToolRecovery> recover(ToolCall call, ToolContext context) const {
    return recover_(std::move(call), std::move(context));
  }

 private:
  std::string name_;
  std::string description_;
  FrozenJson inputSchema_;
  Execute execute_;
  Validate validate_;
  Recover recover_;
};

// The schema as offered to models: every optional property that does not admit null already
// becomes {"description": its description + " Optional: omit or use null for the default.",
// "anyOf": [its projection, {"type": "null"}]}, recursively through "items", "anyOf", "oneOf"
// and "allOf".
[[nodiscard]] Json modelToolSchema(const Json& schema);

// The model's arguments read back against the tool's schema: a null for an optional property
// that does not admit null is dropped, recursively through objects and lists of "items"; every
// other argument is kept in its order.
[[nodiscard]] Json normalizeToolArguments(const Json& arguments, const Json& schema);

}  // namespace velmor::agent
