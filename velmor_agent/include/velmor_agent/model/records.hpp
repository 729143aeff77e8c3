#pragma once
// The value records of the assistant runtime: token usage, tool calls and results, the
// bookkeeping of a planned call, messages and context summaries.
//
// Every record is immutable. JSON maps inside are frozen (json.hpp) and lists are private copies,
// so a record can be shared between the run loop, the store and the interface without copying.
// AgentMessage is a handle: copies share one body, and two handles on the same body are the same
// message without looking inside (the journal's delta relies on it).
//
// Readers (fromJson) fail with AgentException(type) on a missing or mistyped key and
// AgentException(lookup) on an unknown enumeration name; constructors with the fixed argument
// errors named at each.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_agent/model/enums.hpp>
#include <velmor_agent/model/json.hpp>

namespace velmor::agent {

struct TokenUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  // Not checked against the other two.
  std::int64_t totalTokens = 0;
  std::optional<std::int64_t> cachedInputTokens{};      // 0 to inputTokens
  std::optional<std::int64_t> reasoningOutputTokens{};  // 0 to outputTokens

  [[nodiscard]] Json toJson() const;
  // Never fails: anything but an object of three counts of at least 0 is no usage; an optional
  // count out of range or of the wrong type is dropped, the rest kept.
  [[nodiscard]] static std::optional<TokenUsage> fromJson(const Json& value);
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

class ToolCall {
 public:
  // AgentException(argument, "Tool identity is empty") for an empty id or name; the arguments
  // are frozen ("Expected finite JSON data").
  ToolCall(std::string id, std::string name, Json arguments);
  ToolCall(std::string id, std::string name, FrozenJson arguments);

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const FrozenJson& arguments() const noexcept { return arguments_; }

  [[nodiscard]] Json toJson() const;
  // Requires "id", "name" (texts) and "arguments" (an object).
  [[nodiscard]] static ToolCall fromJson(const Json& value);
  friend bool operator==(const ToolCall& a, const ToolCall& b) noexcept {
    return a.id_ == b.id_ && a.name_ == b.name_ && sameJson(a.arguments_, b.arguments_);
  }

 private:
  std::string id_;
  std::string name_;
  FrozenJson arguments_;
};

class ToolResult {
 public:
  ToolResult(std::string text, bool isError, Json data = Json::object());
  ToolResult(std::string text, bool isError, FrozenJson data);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] bool isError() const noexcept { return isError_; }
  [[nodiscard]] const FrozenJson& data() const noexcept { return data_; }

  [[nodiscard]] Json toJson() const;
  // Requires "text" (text), "isError" (boolean) and "data" (an object).
  [[nodiscard]] static ToolResult fromJson(const Json& value);
  friend bool operator==(const ToolResult& a, const ToolResult& b) noexcept {
    return a.text_ == b.text_ && a.isError_ == b.isError_ && sameJson(a.data_, b.data_);
  }

 private:
  std::string text_;
  bool isError_;
  FrozenJson data_;
};

struct CallRecord {
  ToolCall call;
  // The call's idempotency key.
  std::string operationId{};
  CallStatus status = CallStatus::planned;
  // Absent until the call is finished.
  std::optional<ToolResult> result{};

  [[nodiscard]] Json toJson() const;
  // Requires "call" (object), "operationId" (text), "status" (a CallStatus name); reads "result"
  // unless it is absent or null.
  [[nodiscard]] static CallRecord fromJson(const Json& value);
  friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

struct MessageFields {
  MessageRole role = MessageRole::user;
  std::string text{};
  std::optional<TokenUsage> usage{};
  std::vector<ToolCall> calls{};
  std::optional<std::string> callId{};
  std::optional<std::string> resultId{};
  bool runtimeNotice = false;
  bool isError = false;
  Json providerData = Json::object();
};

class AgentMessage {
 public:
  // Checks, in this order: AgentException(argument, "Only assistant messages contain calls"),
  // AgentException(argument, "Tool results require a call ID") (a call id exactly on tool
  // messages); freezes the provider data.
  explicit AgentMessage(MessageFields fields);
  AgentMessage(MessageRole role, std::string text);

  [[nodiscard]] const std::optional<TokenUsage>& usage() const noexcept { return body_->usage; }
  [[nodiscard]] MessageRole role() const noexcept { return body_->role; }
  [[nodiscard]] const std::string& text() const noexcept { return body_->text; }
  [[nodiscard]] const std::vector<ToolCall>& calls() const noexcept { return body_->calls; }
  [[nodiscard]] const std::optional<std::string>& callId() const noexcept { return body_->callId; }
  [[nodiscard]] const std::optional<std::string>& resultId() const noexcept { return body_->resultId; }
  [[nodiscard]] bool runtimeNotice() const noexcept { return body_->runtimeNotice; }
  [[nodiscard]] bool isError() const noexcept { return body_->isError; }
  [[nodiscard]] const FrozenJson& providerData() const noexcept { return body_->providerData; }

  // Members in this order: "usage" (when present), "role", "text", "calls" (also when empty),
  // "callId" (null when absent), "resultId" (when present), "runtimeNotice" (only when true),
  // "isError", "providerData" (when not empty).
  [[nodiscard]] Json toJson() const;
  // "usage" through TokenUsage::fromJson; "role", "text", "calls", "isError" required;
  // "runtimeNotice" is true only for the boolean true; then the constructor's checks.
  [[nodiscard]] static AgentMessage fromJson(const Json& value);

  // Both handles share one body.
  [[nodiscard]] bool sameBodyAs(const AgentMessage& other) const noexcept { return body_ == other.body_; }
  // Field by field; frozen JSON compared by identity, then by value.
  friend bool operator==(const AgentMessage& a, const AgentMessage& b) noexcept;

 private:
  struct Body {
    std::optional<TokenUsage> usage;
    MessageRole role;
    std::string text;
    std::vector<ToolCall> calls;
    std::optional<std::string> callId;
    std::optional<std::string> resultId;
    bool runtimeNotice;
    bool isError;
    FrozenJson providerData;
  };
  std::shared_ptr<const Body> body_;
};

struct ContextSummary {
  std::string text;
  // Messages from the start of the history that the summary replaces.
  std::int64_t coveredMessages = 0;
  std::string source;

  [[nodiscard]] Json toJson() const;
  // Requires all three ("text" and "source" texts, "coveredMessages" an integer).
  [[nodiscard]] static ContextSummary fromJson(const Json& value);
  friend bool operator==(const ContextSummary&, const ContextSummary&) = default;
};

}  // namespace velmor::agent
