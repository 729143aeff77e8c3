/*
 * Converts usage counts, tool calls, results, call records, messages and summaries to JSON and
 * back, and defines the typed readers that the decoders share. A decoder checks the outer object
 * and then pulls members through those readers, so a missing or wrongly typed required member
 * throws. Token usage is lenient instead: unusable counts make it absent without failing the
 * message around it. Nested records go through their own fromJson, and constructors enforce the
 * rules that span several fields.
 */
#include <velmor_agent/model/records.hpp>

#include <limits>

#include "model/readers.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent {

namespace detail {

// The reference points into object. A member holding null counts as present, so the type check
// that follows is what refuses it.
const Json& member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throwType(std::string("Missing key \"") + key + "\"");
  return *found;
}

const Json& objectValue(const Json& value, const char* what) {
  if (!value.is_object()) throwType(std::string(what) + " must be an object");
  return value;
}

const std::string& textValue(const Json& value, const char* what) {
  if (!value.is_string()) throwType(std::string(what) + " must be a text");
  return value.get_ref<const std::string&>();
}

// The unsigned case is tested first because is_number_integer() is true for unsigned values as
// well. 9223372036854775807 passes, but 9223372036854775808 is refused, since reading it as int64
// would change its value.
bool isInteger(const Json& value) noexcept {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

std::int64_t integerValue(const Json& value, const char* what) {
  if (!isInteger(value)) throwType(std::string(what) + " must be an integer");
  return value.get<std::int64_t>();
}

bool booleanValue(const Json& value, const char* what) {
  if (!value.is_boolean()) throwType(std::string(what) + " must be a boolean");
  return value.get<bool>();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
  const auto found = object.find(key);
  // Absent and null mean the same here; a value of another type still throws, naming the key.
  if (found == object.end() || found->is_null()) return std::nullopt;
  return textValue(*found, key);
}

void unknownName(const char* what, const std::string& stored) {
  throw AgentException(AgentErrorKind::lookup, std::string("Unknown ") + what + " \"" + stored + "\"");
}

}  // namespace detail

using namespace detail;

// TokenUsage -----------------------------------------------------------------------------------

Json TokenUsage::toJson() const {
  Json out = {{"inputTokens", inputTokens}, {"outputTokens", outputTokens}, {"totalTokens", totalTokens}};
  // Optional counts are left out rather than written as null or 0, so an unknown count stays
  // unknown after a round trip.
  if (cachedInputTokens) out["cachedInputTokens"] = *cachedInputTokens;
  if (reasoningOutputTokens) out["reasoningOutputTokens"] = *reasoningOutputTokens;
  return out;
}

std::optional<TokenUsage> TokenUsage::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Gives nullopt for a count that is absent, not an integer or negative, so the caller needs one
  // test for the three cases.
  const auto count = [&](const char* key) -> std::optional<std::int64_t> {
    const auto found = value.find(key);
    if (found == value.end() || !isInteger(*found)) return std::nullopt;
    const std::int64_t n = found->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  };
  const auto input = count("inputTokens");
  const auto output = count("outputTokens");
  const auto total = count("totalTokens");
  // The three main counts stand or fall together. The total is taken as stored and not compared
  // with input plus output.
  if (!input || !output || !total) return std::nullopt;
  TokenUsage usage{*input, *output, *total, std::nullopt, std::nullopt};
  // A part larger than its whole is dropped alone. With 100 input tokens, a cached count of 120 is
  // left unset while the rest of the usage is kept; reasoning is held against output in the same
  // way.
  if (const auto cached = count("cachedInputTokens"); cached && *cached <= *input) usage.cachedInputTokens = cached;
  if (const auto reasoning = count("reasoningOutputTokens"); reasoning && *reasoning <= *output) {
    usage.reasoningOutputTokens = reasoning;
  }
  return usage;
}

// ToolCall -------------------------------------------------------------------------------------

ToolCall::ToolCall(std::string id, std::string name, Json arguments)
    : ToolCall(std::move(id), std::move(name), FrozenJson()) {
  // The delegated constructor has checked the identity by now, so an empty id or name throws
  // before the arguments are frozen.
  arguments_ = freezeJson(std::move(arguments));
}

ToolCall::ToolCall(std::string id, std::string name, FrozenJson arguments)
    : id_(std::move(id)), name_(std::move(name)), arguments_(std::move(arguments)) {
  if (id_.empty() || name_.empty()) throwArgument("Tool identity is empty");
}

Json ToolCall::toJson() const { return {{"id", id_}, {"name", name_}, {"arguments", *arguments_}}; }

// Arguments must be an object here; the constructor's own check covers just the id and name.
ToolCall ToolCall::fromJson(const Json& value) {
  objectValue(value, "Tool call");
  return ToolCall(textValue(member(value, "id"), "id"), textValue(member(value, "name"), "name"),
                  objectValue(member(value, "arguments"), "arguments"));
}

// ToolResult -----------------------------------------------------------------------------------

ToolResult::ToolResult(std::string text, bool isError, Json data)
    : text_(std::move(text)), isError_(isError), data_(freezeJson(std::move(data))) {}

ToolResult::ToolResult(std::string text, bool isError, FrozenJson data)
    : text_(std::move(text)), isError_(isError), data_(std::move(data)) {}

Json ToolResult::toJson() const { return {{"text", text_}, {"isError", isError_}, {"data", *data_}}; }

// The data member is required and must be an object, so null is refused.
ToolResult ToolResult::fromJson(const Json& value) {
  objectValue(value, "Tool result");
  return ToolResult(textValue(member(value, "text"), "text"), booleanValue(member(value, "isError"), "isError"),
                    objectValue(member(value, "data"), "data"));
}

// CallRecord -----------------------------------------------------------------------------------

Json CallRecord::toJson() const {
  // A call without a result is written with a null result; fromJson treats null and an absent key
  // alike.
  return {{"call", call.toJson()},
          {"operationId", operationId},
          {"status", name(status)},
          {"result", result ? result->toJson() : Json(nullptr)}};
}

CallRecord CallRecord::fromJson(const Json& value) {
  objectValue(value, "Call record");
  // Checking the type first makes the error name the "call" member instead of the generic "Tool
  // call".
  ToolCall call = ToolCall::fromJson(objectValue(member(value, "call"), "call"));
  std::string operationId = textValue(member(value, "operationId"), "operationId");
  // An unknown status name throws a lookup error; there is no fallback status.
  const CallStatus status = enumValue<CallStatus>(member(value, "status"), "status");
  std::optional<ToolResult> result;
  if (const auto found = value.find("result"); found != value.end() && !found->is_null()) {
    result = ToolResult::fromJson(*found);
  }
  return CallRecord{std::move(call), std::move(operationId), status, std::move(result)};
}

// AgentMessage ---------------------------------------------------------------------------------

AgentMessage::AgentMessage(MessageFields fields) {
  if (!fields.calls.empty() && fields.role != MessageRole::assistant) {
    throwArgument("Only assistant messages contain calls");
  }
  // Comparing the two booleans enforces both directions: a tool message without a call ID is
  // refused, and so is a call ID on another role.
  if (fields.callId.has_value() != (fields.role == MessageRole::tool)) throwArgument("Tool results require a call ID");
  // Body is filled by position, so these values must stay in the order of its declaration. It is
  // const from here on.
  body_ = std::make_shared<const Body>(Body{
      std::move(fields.usage), fields.role, std::move(fields.text), std::move(fields.calls), std::move(fields.callId),
      std::move(fields.resultId), fields.runtimeNotice, fields.isError, freezeJson(std::move(fields.providerData))});
}

namespace {

MessageFields plainMessage(MessageRole role, std::string text) {
  MessageFields fields;
  fields.role = role;
  fields.text = std::move(text);
  return fields;
}

}  // namespace

// Goes through the same checks as the full constructor, so the tool role throws here because no
// call ID is given.
AgentMessage::AgentMessage(MessageRole role, std::string text) : AgentMessage(plainMessage(role, std::move(text))) {}

Json AgentMessage::toJson() const {
  const Body& b = *body_;
  Json out = Json::object();
  if (b.usage) out["usage"] = b.usage->toJson();
  out["role"] = name(b.role);
  out["text"] = b.text;
  Json calls = Json::array();
  for (const ToolCall& call : b.calls) calls.push_back(call.toJson());
  out["calls"] = std::move(calls);
  // callId is written as null when unset, whereas usage, resultId, runtimeNotice and providerData
  // are left out when they hold nothing.
  out["callId"] = b.callId ? Json(*b.callId) : Json(nullptr);
  if (b.resultId) out["resultId"] = *b.resultId;
  if (b.runtimeNotice) out["runtimeNotice"] = true;
  out["isError"] = b.isError;
  // empty() is true for null as well as for {}, so neither is stored.
  if (!b.providerData->empty()) out["providerData"] = *b.providerData;
  return out;
}

AgentMessage AgentMessage::fromJson(const Json& value) {
  objectValue(value, "Message");
  MessageFields fields;
  // Unusable usage is dropped, and the message still loads.
  if (const auto usage = value.find("usage"); usage != value.end()) fields.usage = TokenUsage::fromJson(*usage);
  fields.role = enumValue<MessageRole>(member(value, "role"), "role");
  fields.text = textValue(member(value, "text"), "text");
  const Json& calls = member(value, "calls");
  if (!calls.is_array()) throwType("calls must be a list");
  fields.calls.reserve(calls.size());
  for (const Json& call : calls) fields.calls.push_back(ToolCall::fromJson(call));
  fields.callId = optionalText(value, "callId");
  fields.resultId = optionalText(value, "resultId");
  if (const auto notice = value.find("runtimeNotice"); notice != value.end()) {
    // A value that is not a boolean reads as false, unlike isError below, where it throws.
    fields.runtimeNotice = notice->is_boolean() && notice->get<bool>();
  }
  fields.isError = booleanValue(member(value, "isError"), "isError");
  if (const auto data = value.find("providerData"); data != value.end() && !data->is_null()) {
    fields.providerData = objectValue(*data, "providerData");
  }
  // The constructor applies the role rules to stored data too, so a decoded user message that
  // contains calls throws.
  return AgentMessage(std::move(fields));
}

bool operator==(const AgentMessage& a, const AgentMessage& b) noexcept {
  // Messages sharing one body are equal without a look at the fields. Otherwise each field is
  // compared, and a field added to Body has to be added here, or messages differing in it would
  // count as equal.
  if (a.body_ == b.body_) return true;
  const auto& x = *a.body_;
  const auto& y = *b.body_;
  return x.usage == y.usage && x.role == y.role && x.text == y.text && x.calls == y.calls && x.callId == y.callId &&
         x.resultId == y.resultId && x.runtimeNotice == y.runtimeNotice && x.isError == y.isError &&
         sameJson(x.providerData, y.providerData);
}

// ContextSummary -------------------------------------------------------------------------------

Json ContextSummary::toJson() const {
  return {{"text", text}, {"coveredMessages", coveredMessages}, {"source", source}};
}

// All three members are required, and coveredMessages must be an integer that fits int64.
ContextSummary ContextSummary::fromJson(const Json& value) {
  objectValue(value, "Summary");
  return ContextSummary{textValue(member(value, "text"), "text"),
                        integerValue(member(value, "coveredMessages"), "coveredMessages"),
                        textValue(member(value, "source"), "source")};
}

}  // namespace velmor::agent
