/*
 * Checks and collects the streamed events of one model reply, in three protocols. add takes the
 * payloads in arrival order and returns the text to show at once, or an empty string; finish comes
 * after the last payload and gives the whole ModelResponse. The Anthropic and Chat decoders gather
 * parts by index and assemble them in finish, while the Responses decoder assembles on its
 * completed event. A reply that breaks the expected order or stays incomplete throws
 * ModelProtocolException.
 */
#include <velmor_agent/model/model_decoders.hpp>

#include <algorithm>
#include <cctype>

#include "readers.hpp"

namespace velmor::agent::detail {

namespace {

[[noreturn]] void fail(const char* message) { throw ModelProtocolException(message); }

// Gives nothing for a missing key or a non-integer, but lets a negative number through, so callers
// check the sign or look the index up.
std::optional<std::int64_t> index(const Json& event, const char* key) {
  const auto found = event.find(key);
  if (found == event.end() || !isInteger(*found)) return std::nullopt;
  return found->get<std::int64_t>();
}

// A key set to null counts as absent. Code below also calls this before operator[], which on a
// const Json needs the key to exist.
bool present(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

// The reference points into object or at the shared static null, so object must outlive it.
const Json& memberOrNull(const Json& object, const char* key) {
  static const Json null;
  const auto found = object.find(key);
  return found == object.end() ? null : *found;
}

// The text of a value, empty for anything else: comparing a Json with a literal builds a Json of
// the literal each time.
std::string_view textOf(const Json& value) noexcept {
  // The view borrows the string inside value and is valid only while value stays alive and
  // unchanged.
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

bool blankText(const std::string& text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// ---- Anthropic Messages ----

std::string MessagesDecoder::add(std::string_view payload) {
  const Json event = protocolEvent(payload);
  const std::string_view type = textOf(memberOrNull(event, "type"));
  // Checked first, so a ping is accepted before the start and after the stop.
  if (type == "ping") return {};
  if (stopped_) fail("Content after message stop");
  if (type == "message_start") {
    if (started_) fail("Duplicate message start");
    started_ = true;
    return {};
  }
  if (!started_) fail("Missing message start");
  if (type == "content_block_start") {
    const auto i = index(event, "index");
    if (!i || *i < 0 || blocks_.contains(*i)) fail("Invalid content block index");
    Json block = protocolObject(memberOrNull(event, "content_block"));
    const std::string kind(textOf(memberOrNull(block, "type")));
    if (kind != "text" && kind != "tool_use" && kind != "thinking" && kind != "redacted_thinking") {
      fail("Unsupported content block");
    }
    std::string text;
    // A text block can open with text of its own, which is returned now, since the deltas bring
    // only what follows.
    if (kind == "text") text = protocolString(memberOrNull(block, "text"));
    // Creates an empty buffer; argument JSON arrives in pieces and is parsed only at the block's
    // stop.
    if (kind == "tool_use") argumentBuffers_[*i];
    blocks_.emplace(*i, std::move(block));
    openBlocks_.insert(*i);
    return text;
  }
  if (type == "content_block_delta") {
    const auto i = index(event, "index");
    // openBlocks_ holds only blocks that are started and not yet stopped, so this also refuses
    // negative and late indexes.
    if (!i || !openBlocks_.contains(*i)) fail("Delta outside content block");
    const Json& delta = protocolObject(memberOrNull(event, "delta"));
    Json& block = blocks_.at(*i);
    const std::string_view kind = textOf(memberOrNull(block, "type"));
    const std::string_view deltaType = textOf(memberOrNull(delta, "type"));
    // In place: copying the text so far for every delta made long answers quadratic.
    const auto append = [&](const char* key, const std::string& piece) {
      Json& slot = block[key];
      // The start block may lack this key; operator[] then inserts null, which must become a
      // string before the piece is added.
      if (!slot.is_string()) slot = std::string();
      slot.get_ref<std::string&>() += piece;
    };
    if (deltaType == "text_delta") {
      if (kind != "text") fail("Unexpected text delta");
      const std::string piece = protocolString(memberOrNull(delta, "text"));
      append("text", piece);
      return piece;
    }
    if (deltaType == "input_json_delta") {
      if (kind != "tool_use") fail("Unexpected tool delta");
      // A piece need not be valid JSON alone: {"a": and 1} parse only once joined.
      argumentBuffers_[*i] += protocolString(memberOrNull(delta, "partial_json"));
      return {};
    }
    if (deltaType == "thinking_delta") {
      if (kind != "thinking") fail("Unexpected thinking delta");
      append("thinking", protocolString(memberOrNull(delta, "thinking")));
      return {};
    }
    if (deltaType == "signature_delta") {
      if (kind != "thinking") fail("Unexpected signature delta");
      append("signature", protocolString(memberOrNull(delta, "signature")));
      return {};
    }
    fail("Unsupported content delta");
  }
  if (type == "content_block_stop") {
    const auto i = index(event, "index");
    // erase both closes the block and reports whether it was open, so a second stop for the same
    // index fails.
    if (!i || openBlocks_.erase(*i) == 0) fail("Invalid block stop");
    // Without argument pieces the input from the start block stays; otherwise the parsed text
    // replaces it.
    if (const auto buffer = argumentBuffers_.find(*i); buffer != argumentBuffers_.end() && !buffer->second.empty()) {
      Json input = Json::parse(buffer->second, nullptr, false);
      if (input.is_discarded()) fail("Incomplete tool arguments");
      protocolObject(input);
      blocks_.at(*i)["input"] = std::move(input);
    }
    return {};
  }
  if (type == "message_delta") {
    const Json& delta = protocolObject(memberOrNull(event, "delta"));
    // Kept for finish; a delta without a stop reason leaves an earlier one in place.
    if (present(delta, "stop_reason")) stopReason_ = protocolString(delta["stop_reason"]);
    return {};
  }
  if (type == "message_stop") {
    if (!openBlocks_.empty()) fail("Unfinished content blocks");
    stopped_ = true;
  }
  return {};
}

ModelResponse MessagesDecoder::finish() {
  // Needs the stop event and a reason that marks a full answer; a reply cut off by the token limit
  // reports another reason and fails here.
  if (!stopped_ || !stopReason_ ||
      (*stopReason_ != "end_turn" && *stopReason_ != "stop_sequence" && *stopReason_ != "tool_use")) {
    fail("Missing or incomplete message");
  }
  // Indexes must run from 0 without gaps, which relies on blocks_ being walked in ascending order:
  // 0 and 2 fail at 2, where 1 was expected.
  std::int64_t expected = 0;
  for (const auto& [i, block] : blocks_) {
    if (i != expected++) fail("Non-contiguous content indexes");
  }
  std::vector<Json> history;
  std::vector<ToolCall> calls;
  std::set<std::string> ids;
  bool duplicate = false;
  std::string text;
  for (const auto& [i, block] : blocks_) {
    // Blocks go into the history whole, so thinking and its signature can be sent back in a later
    // request.
    history.push_back(block);
    const Json& kind = block["type"];
    if (kind == "text") {
      text += protocolString(memberOrNull(block, "text"));
    } else if (kind == "tool_use") {
      const Json& id = memberOrNull(block, "id");
      const Json& name = memberOrNull(block, "name");
      if (!id.is_string() || !name.is_string() || id.get_ref<const std::string&>().empty() ||
          name.get_ref<const std::string&>().empty()) {
        fail("Missing tool identity");
      }
      const Json& input = protocolObject(memberOrNull(block, "input"));
      duplicate = duplicate || !ids.insert(id.get<std::string>()).second;
      calls.emplace_back(id.get<std::string>(), name.get<std::string>(), input);
    }
  }
  // The stop reason and the calls must agree both ways: tool_use needs at least one call, and
  // calls need tool_use.
  if ((*stopReason_ == "tool_use") != !calls.empty() || duplicate) fail("Invalid tool completion");
  return ModelResponse(std::move(calls), std::move(text), std::nullopt,
                       ProtocolHistory(std::move(history), ModelProtocol::anthropicMessages).toProviderData());
}

// ---- OpenAI Chat Completions ----

std::string ChatDecoder::add(std::string_view payload) {
  // The false argument makes parse return a discarded value instead of throwing, so bad JSON ends
  // as a protocol error.
  const Json chunk = Json::parse(payload, nullptr, false);
  if (chunk.is_discarded()) fail("Invalid streaming JSON");
  if (!chunk.is_object()) fail("Expected a streaming object");
  if (present(chunk, "error")) fail("Gateway reported a streaming error");
  const Json& choices = memberOrNull(chunk, "choices");
  if (!choices.is_array()) fail("Missing choices");
  // A chunk with an empty choices list, such as one carrying only usage, is let through even after
  // the finish reason.
  if (choices.empty()) return {};
  if (choices.size() != 1 || !choices[0].is_object()) fail("Expected exactly one choice");
  const Json& choice = choices[0];
  const Json& choiceIndex = memberOrNull(choice, "index");
  if (!isInteger(choiceIndex) || choiceIndex.get<std::int64_t>() != 0) fail("Unexpected choice index");
  if (finishReason_) fail("Content after finish reason");
  const Json& delta = memberOrNull(choice, "delta");
  if (!delta.is_object()) fail("Missing delta");
  std::string content;
  if (const Json& piece = memberOrNull(delta, "content"); !piece.is_null()) {
    if (!piece.is_string()) fail("Unsupported text content");
    content = piece.get<std::string>();
  }
  text_ += content;
  if (const Json& toolCalls = memberOrNull(delta, "tool_calls"); !toolCalls.is_null()) {
    if (!toolCalls.is_array()) fail("Invalid tool calls");
    for (const Json& element : toolCalls) {
      if (!element.is_object()) fail("Invalid tool call index");
      const auto i = index(element, "index");
      if (!i || *i < 0) fail("Invalid tool call index");
      // operator[] starts an empty call at a new index, and later fragments with that index add to
      // it.
      Call& call = calls_[*i];
      if (present(element, "type") && element["type"] != "function") fail("Unsupported tool type");
      if (present(element, "id")) {
        const Json& id = element["id"];
        if (!id.is_string()) fail("Conflicting tool identity");
        // An id comes whole and may repeat unchanged, unlike name and arguments, which are joined
        // from pieces.
        if (!call.id.empty() && call.id != id.get_ref<const std::string&>()) fail("Conflicting tool identity");
        call.id = id.get<std::string>();
      }
      if (present(element, "function")) {
        const Json& function = element["function"];
        if (!function.is_object()) fail("Invalid function");
        if (present(function, "name")) {
          if (!function["name"].is_string()) fail("Invalid function name");
          call.name += function["name"].get<std::string>();
        }
        if (present(function, "arguments")) {
          if (!function["arguments"].is_string()) fail("Invalid function arguments");
          call.arguments += function["arguments"].get<std::string>();
        }
      }
    }
  }
  if (present(choice, "finish_reason")) {
    if (!choice["finish_reason"].is_string()) fail("Invalid finish reason");
    // Stored after the delta was read, so one chunk may carry both content and the finish reason.
    finishReason_ = choice["finish_reason"].get<std::string>();
  }
  return content;
}

ModelResponse ChatDecoder::finish() {
  if (!finishReason_ || (*finishReason_ != "stop" && *finishReason_ != "tool_calls")) {
    fail("Missing or incomplete completion");
  }
  // Fails when the reason is tool_calls and no call came, or the reason is stop and a call did.
  if ((*finishReason_ == "tool_calls") == calls_.empty()) fail("Finish reason does not match tool calls");
  std::int64_t expected = 0;
  for (const auto& [i, call] : calls_) {
    if (i != expected++) fail("Non-contiguous tool call indexes");
  }
  std::vector<ToolCall> calls;
  std::set<std::string> ids;
  for (const auto& [i, call] : calls_) {
    if (call.id.empty() || call.name.empty() || !ids.insert(call.id).second) {
      fail("Missing or duplicate tool identity");
    }
    // The fragments are complete only now, so this is the first point where they can be parsed.
    Json arguments = Json::parse(call.arguments, nullptr, false);
    if (arguments.is_discarded()) fail("Incomplete tool arguments");
    if (!arguments.is_object()) fail("Tool arguments must be an object");
    calls.emplace_back(call.id, call.name, std::move(arguments));
  }
  return ModelResponse(std::move(calls), text_);
}

// ---- OpenAI Responses ----

std::string ResponsesDecoder::add(std::string_view payload) {
  const Json event = protocolEvent(payload);
  if (completed_) fail("Content after completion");
  const std::string_view type = textOf(memberOrNull(event, "type"));
  const auto outputIndex = [&] {
    const auto i = index(event, "output_index");
    if (!i || *i < 0) fail("Missing output item index");
    return *i;
  };
  // Refusal text is shown like normal text. The joined text becomes the answer only when the
  // completed event brings no output and no items were stored.
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    const std::string& piece = protocolString(memberOrNull(event, "delta"));
    streamedText_ += piece;
    return piece;
  }
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    const std::int64_t i = outputIndex();
    const Json& item = protocolObject(memberOrNull(event, "item"));
    const bool done = type == "response.output_item.done";
    // An added event may not follow done for the same index, because it would replace the finished
    // item.
    if (doneItems_.contains(i) && !done) fail("Content after item completion");
    items_[i] = item;
    if (memberOrNull(item, "type") == "function_call") sawToolCall_ = true;
    if (done) {
      if (present(item, "status") && item["status"] != "completed") fail("Incomplete output item");
      doneItems_.insert(i);
    }
    return {};
  }
  if (type == "response.function_call_arguments.delta") {
    // The pieces are not kept, since the done event carries the full arguments.
    sawToolCall_ = true;
    return {};
  }
  if (type == "response.function_call_arguments.done") {
    sawToolCall_ = true;
    const std::int64_t i = outputIndex();
    const auto stored = items_.find(i);
    // The arguments need a stored function_call item to go into, and an item_id, if sent, must be
    // that item's id.
    if (stored == items_.end() || memberOrNull(stored->second, "type") != "function_call" ||
        (present(event, "item_id") && event["item_id"] != memberOrNull(stored->second, "id"))) {
      fail("Missing tool item identity");
    }
    Json item = stored->second;
    item["arguments"] = protocolString(memberOrNull(event, "arguments"));
    stored->second = std::move(item);
    // Full arguments make the call item complete, even without its own response.output_item.done
    // event.
    doneItems_.insert(i);
    return {};
  }
  if (type == "response.failed" || type == "response.incomplete") fail("Incomplete response");
  if (type == "response.completed") complete(event);
  return {};
}

// Builds the response from the first source that has content: the event's own output, then the
// stored items, then the streamed text wrapped as one message. Stored items are used only if all
// of them are done.
void ResponsesDecoder::complete(const Json& event) {
  const Json& response = protocolObject(memberOrNull(event, "response"));
  const Json& output = memberOrNull(response, "output");
  if (memberOrNull(response, "status") != "completed" || !output.is_array()) fail("Missing complete response");

  std::vector<Json> chosen;
  if (!output.empty()) {
    chosen.assign(output.begin(), output.end());
  } else {
    for (const auto& [i, item] : items_) {
      if (!doneItems_.contains(i)) fail("Incomplete output item");
    }
    if (items_.empty()) {
      // With no items stored, the call was announced only by argument deltas, and answering with
      // text alone would drop it.
      if (sawToolCall_) fail("Missing completed tool call");
      if (!streamedText_.empty()) {
        chosen.push_back(Json{
            {"type", "message"},
            {"role", "assistant"},
            {"content",
             Json::array({Json{{"type", "output_text"}, {"text", streamedText_}, {"annotations", Json::array()}}})}});
      }
    } else {
      for (const auto& [i, item] : items_) chosen.push_back(item);
    }
  }

  std::vector<Json> history;
  std::vector<ToolCall> calls;
  std::set<std::string> ids;
  std::string text;
  for (const Json& item : chosen) {
    protocolObject(item);
    const Json& kind = memberOrNull(item, "type");
    if (kind == "function_call") {
      const std::string& argumentsText = protocolString(memberOrNull(item, "arguments"));
      Json arguments = Json::parse(argumentsText, nullptr, false);
      if (arguments.is_discarded()) fail("Incomplete tool arguments");
      const Json& callId = memberOrNull(item, "call_id");
      const Json& name = memberOrNull(item, "name");
      if (!callId.is_string() || !name.is_string() || callId.get_ref<const std::string&>().empty() ||
          name.get_ref<const std::string&>().empty()) {
        fail("Missing tool identity");
      }
      protocolObject(arguments);
      if (!ids.insert(callId.get<std::string>()).second) fail("Duplicate tool identity");
      calls.emplace_back(callId.get<std::string>(), name.get<std::string>(), std::move(arguments));
      // Keeps the type, call id, name and argument text as received; other fields of the item are
      // dropped.
      history.push_back(
          Json{{"type", "function_call"}, {"call_id", callId}, {"name", name}, {"arguments", argumentsText}});
    } else if (kind == "message") {
      const Json& content = memberOrNull(item, "content");
      if (!content.is_array()) fail("Invalid message content");
      Json parts = Json::array();
      for (const Json& part : content) {
        protocolObject(part);
        const Json& partType = memberOrNull(part, "type");
        if (partType == "output_text") {
          const std::string& piece = protocolString(memberOrNull(part, "text"));
          text += piece;
          const Json& annotations = memberOrNull(part, "annotations");
          parts.push_back(Json{{"type", "output_text"},
                               {"text", piece},
                               {"annotations", annotations.is_null() ? Json::array() : annotations}});
        } else if (partType == "refusal") {
          const std::string& piece = protocolString(memberOrNull(part, "refusal"));
          text += piece;
          parts.push_back(Json{{"type", "refusal"}, {"refusal", piece}});
        } else {
          fail("Unsupported response content");
        }
      }
      history.push_back(Json{{"type", "message"}, {"role", "assistant"}, {"content", std::move(parts)}});
    } else if (kind == "reasoning") {
      // Reasoning stays whole, so its encrypted content can go back unchanged.
      history.push_back(item);
    } else {
      fail("Unsupported response output");
    }
  }
  // Reasoning alone is no answer: there must be visible text or a call. Empty text counts as
  // blank.
  if (blankText(text) && calls.empty()) fail("Empty completed response");

  std::optional<TokenUsage> usage;
  // Usage is optional; anything but an object leaves it unset.
  if (const Json& raw = memberOrNull(response, "usage"); raw.is_object()) {
    // Returns a copy, or null when the details object or the key is missing, so absent counters
    // reach fromJson as null.
    const auto nested = [&](const char* details, const char* key) -> Json {
      const Json& object = memberOrNull(raw, details);
      return object.is_object() ? memberOrNull(object, key) : Json();
    };
    Json mapped = Json::object();
    mapped["inputTokens"] = memberOrNull(raw, "input_tokens");
    mapped["outputTokens"] = memberOrNull(raw, "output_tokens");
    mapped["totalTokens"] = memberOrNull(raw, "total_tokens");
    mapped["cachedInputTokens"] = nested("input_tokens_details", "cached_tokens");
    mapped["reasoningOutputTokens"] = nested("output_tokens_details", "reasoning_tokens");
    usage = TokenUsage::fromJson(mapped);
  }
  // Setting completed_ also closes the decoder: a later add fails on it.
  completed_.emplace(std::move(calls), std::move(text), usage,
                     ProtocolHistory(std::move(history), ModelProtocol::openAiResponses).toProviderData());
}

ModelResponse ResponsesDecoder::finish() {
  if (!completed_) fail("Missing response completion");
  return *completed_;
}

}  // namespace velmor::agent::detail
