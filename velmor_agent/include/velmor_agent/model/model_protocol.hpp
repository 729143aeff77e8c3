#pragma once
// What a model request is made of and what comes back: the request, the stream's two events, the
// three failures of a request, the provider-native history of an assistant turn, and the small
// readers of provider JSON.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <velmor_agent/model/enums.hpp>
#include <velmor_agent/model/json.hpp>
#include <velmor_agent/model/records.hpp>
#include <velmor_agent/tools/agent_tool.hpp>

namespace velmor::agent {

struct ModelRequest {
  std::string system;
  std::vector<AgentMessage> messages;
  std::vector<AgentTool> tools;
  std::int64_t maxOutputTokens = 0;
};

// A non-empty piece of assistant text, in the order received.
struct TextDelta {
  std::string text;
};

class ModelResponse {
 public:
  ModelResponse(std::vector<ToolCall> toolCalls, std::string text, std::optional<TokenUsage> usage = std::nullopt,
                Json providerData = Json::object())
      : usage_(usage),
        providerData_(freezeJson(std::move(providerData))),
        text_(std::move(text)),
        toolCalls_(std::move(toolCalls)) {}

  [[nodiscard]] const std::optional<TokenUsage>& usage() const noexcept { return usage_; }
  [[nodiscard]] const FrozenJson& providerData() const noexcept { return providerData_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::vector<ToolCall>& toolCalls() const noexcept { return toolCalls_; }

 private:
  std::optional<TokenUsage> usage_;
  FrozenJson providerData_;
  std::string text_;
  std::vector<ToolCall> toolCalls_;
};

using ModelEvent = std::variant<TextDelta, ModelResponse>;

// An answer other than 200.
class ModelHttpException : public std::runtime_error {
 public:
  explicit ModelHttpException(int httpStatus)
      : std::runtime_error("Model endpoint returned HTTP " + std::to_string(httpStatus)), httpStatus_(httpStatus) {}
  [[nodiscard]] int httpStatus() const noexcept { return httpStatus_; }

 private:
  int httpStatus_;
};

// A provider or stream that broke the protocol; message() is one fixed sentence.
class ModelProtocolException : public std::runtime_error {
 public:
  explicit ModelProtocolException(const std::string& message)
      : std::runtime_error("ModelProtocolException: " + message), message_(message) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

enum class ModelConnectionKind : std::uint8_t { tls, socket, http, timeout, unknown };
enum class ModelConnectionStage : std::uint8_t { connecting, sending, receiving };

[[nodiscard]] std::string_view name(ModelConnectionKind kind) noexcept;
[[nodiscard]] std::string_view name(ModelConnectionStage stage) noexcept;

class ModelConnectionException : public std::runtime_error {
 public:
  ModelConnectionException(ModelConnectionKind kind, ModelConnectionStage stage,
                           std::optional<int> osErrorCode = std::nullopt);
  [[nodiscard]] ModelConnectionKind kind() const noexcept { return kind_; }
  [[nodiscard]] ModelConnectionStage stage() const noexcept { return stage_; }
  [[nodiscard]] const std::optional<int>& osErrorCode() const noexcept { return osErrorCode_; }

 private:
  ModelConnectionKind kind_;
  ModelConnectionStage stage_;
  std::optional<int> osErrorCode_;
};

// The protocols that keep the provider's own form of an assistant turn.
enum class ModelProtocol : std::uint8_t { anthropicMessages, openAiResponses };

// The key under which the protocol's history sits in an assistant message's providerData. Stored
// in conversations: never change these texts.
[[nodiscard]] std::string_view historyKey(ModelProtocol protocol) noexcept;

class ProtocolHistory {
 public:
  // Each item frozen; AgentException(format, "Protocol history items must be objects") otherwise.
  ProtocolHistory(std::vector<Json> items, ModelProtocol protocol);

  [[nodiscard]] ModelProtocol protocol() const noexcept { return protocol_; }
  [[nodiscard]] const std::vector<FrozenJson>& items() const noexcept { return items_; }

  // None when providerData has no member under the protocol's key. A bare list is taken as the
  // items; an object must have "version" 1 ("Unsupported protocol history version"); anything
  // else is "Invalid protocol history entry". All format errors.
  [[nodiscard]] static std::optional<ProtocolHistory> fromProviderData(ModelProtocol protocol,
                                                                       const Json& providerData);
  // {historyKey: {"version": 1, "items": [...]}}.
  [[nodiscard]] Json toProviderData() const;

 private:
  ModelProtocol protocol_;
  std::vector<FrozenJson> items_;
};

// ModelProtocolException("Expected protocol text") unless the value is text.
const std::string& protocolString(const Json& value);
// ModelProtocolException("Expected a protocol object") unless the value is an object.
const Json& protocolObject(const Json& value);
// The payload as a JSON object: "Invalid streaming JSON", "Expected a protocol object", or
// "Provider reported a streaming error" for a non-null "error" member or the type "error".
[[nodiscard]] Json protocolEvent(std::string_view payload);

}  // namespace velmor::agent
