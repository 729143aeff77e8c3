/*
 * Checks three model protocols from both ends: adapters that build an endpoint and a request body,
 * and decoders that turn streamed JSON events into a ModelResponse. Each adapter renders the same
 * conversation, and the result is compared with golden JSON text. Decoders take their events
 * through add and are closed with finish, and the tests expect either success or an exact failure
 * message. Macros assemble the events from string literals, so that a table row shows little more
 * than what sets it apart.
 */
#include <gtest/gtest.h>

#include <velmor_agent/errors.hpp>
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_agent/model/model_decoders.hpp>

namespace velmor::agent {
namespace {

// Gives the message of a refused construction, or an empty string if it succeeds. Only
// AgentException is caught, so another type of exception fails the test.
std::string argumentError(const std::function<void()>& build) {
  try {
    build();
  } catch (const AgentException& e) {
    return e.what();
  }
  return "";
}

TEST(ModelAdapterConfig, ComposesAndRefusesEndpoints) {
  // Trailing slashes are dropped before the path is joined, so v1/// becomes v1/responses. Plain
  // HTTP passes for the loopback addresses ::1 and 127.0.0.1. The empty API key is accepted in
  // these calls.
  EXPECT_EQ(OpenAiResponsesAdapter("", "https://api.example.com/v1///", "m").endpoint(),
            "https://api.example.com/v1/responses");
  EXPECT_EQ(OpenAiChatAdapter("", "http://[::1]:8080", "m").endpoint(), "http://[::1]:8080/chat/completions");
  EXPECT_EQ(AnthropicMessagesAdapter("", "http://127.0.0.1:9", "m").endpoint(), "http://127.0.0.1:9/messages");
  const std::string bad = "Expected an HTTP base URL without credentials, query or fragment";
  // In order: a query, a fragment, credentials, a missing host and a foreign scheme. With a query
  // or fragment in the base, the appended path would become part of it instead of the URL path.
  for (const char* url : {"https://h/v1?x=1", "https://h/v1#f", "https://u:p@h/v1", "https:///v1", "ftp://h/v1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(argumentError([&] { AnthropicMessagesAdapter("", url, "m"); }), bad);
  }
  EXPECT_EQ(argumentError([] { AnthropicMessagesAdapter("", "http://example.com/v1", "m"); }),
            "Plain HTTP is allowed only for loopback hosts");
  // A model name of blanks counts as missing.
  EXPECT_EQ(argumentError([] { AnthropicMessagesAdapter("", "https://h", "  "); }),
            "Invalid model transport configuration");
  // A line break in the key is refused, since it would end the HTTP header that carries it.
  EXPECT_EQ(argumentError([] { OpenAiResponsesAdapter("a\nb", "https://h", "m"); }),
            "Invalid model transport configuration");
  // The chat adapter words this refusal in its own way, so its text is pinned separately.
  EXPECT_EQ(argumentError([] { OpenAiChatAdapter("", "https://h", " "); }),
            "Model is required and the API key must be valid");
}

// Two calls in an assistant turn without text, then one good and one failed result, then a user
// message. This sequence brings out where the formats differ: grouping of results, empty text and
// the error flag.
ModelRequest conversation() {
  ModelRequest request;
  request.maxOutputTokens = 100;
  request.messages.emplace_back(MessageRole::user, "hi");
  request.messages.emplace_back(
      MessageFields{.role = MessageRole::assistant,
                    .calls = {ToolCall("c1", "t", Json{{"a", 1}}), ToolCall("c2", "t", Json::object())}});
  request.messages.emplace_back(MessageFields{.role = MessageRole::tool, .text = "r1", .callId = "c1"});
  request.messages.emplace_back(
      MessageFields{.role = MessageRole::tool, .text = "r2", .callId = "c2", .isError = true});
  request.messages.emplace_back(MessageRole::user, "next");
  return request;
}

TEST(ModelAdapterBody, MatchesTheGoldenBodies) {
  const ModelRequest request = conversation();
  // Both results and the user text after them share one user message, results first, and arguments
  // stay a JSON object. The comparison is between texts, so member order is fixed as well.
  EXPECT_EQ(
      compactJson(AnthropicMessagesAdapter("", "https://h", "m").body(request)),
      R"({"model":"m","stream":true,"max_tokens":100,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"t","input":{"a":1}},{"type":"tool_use","id":"c2","name":"t","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1","is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"c2","content":"r2","is_error":true},{"type":"text","text":"next"}]}]})");
  // Here each result is a tool message of its own, and the error flag of c2 does not appear in the
  // body. Arguments are a string that holds JSON, hence the escaped quotes, and the empty
  // assistant text is sent as empty content.
  EXPECT_EQ(
      compactJson(OpenAiChatAdapter("", "https://h", "m").body(request)),
      R"({"model":"m","stream":true,"max_completion_tokens":100,"messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{\"a\":1}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"t","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"r1","tool_call_id":"c1"},{"role":"tool","content":"r2","tool_call_id":"c2"},)"
      R"({"role":"user","content":"next"}]})");
  // Calls and results are separate input items tied together by call_id. The assistant turn has no
  // text and so leaves no message item, only its two calls.
  EXPECT_EQ(
      compactJson(OpenAiResponsesAdapter("", "https://h", "m").body(request)),
      R"({"model":"m","stream":true,"store":false,"include":["reasoning.encrypted_content"],"max_output_tokens":100,)"
      R"("input":[{"role":"user","content":"hi"},{"type":"function_call","call_id":"c1","name":"t","arguments":"{\"a\":1}"},)"
      R"({"type":"function_call","call_id":"c2","name":"t","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"c1","output":"r1"},{"type":"function_call_output","call_id":"c2","output":"r2"},)"
      R"({"role":"user","content":"next"}]})");
}

template <class Decoder>
std::string decodeFailure(std::initializer_list<const char*> payloads) {
  Decoder decoder;
  try {
    for (const char* payload : payloads) (void)decoder.add(payload);
    (void)decoder.finish();
  } catch (const ModelProtocolException& e) {
    return e.message();
  }
  return "";
}

// Each payload is one complete JSON event, fed in order. The pointers refer to string literals,
// which live for the whole run.
struct DecoderCase {
  const char* name;
  std::vector<const char*> payloads;
  const char* failure;  // empty when the stream decodes
};

template <class Decoder>
void expectDecoderCases(const std::vector<DecoderCase>& cases) {
  for (const DecoderCase& c : cases) {
    // A new decoder for each row, because a decoder gathers state over its stream. The failure may
    // come from add or from finish, and finish is reached only if each add succeeded, so a row can
    // end at the offending event.
    Decoder decoder;
    std::string failure;
    try {
      for (const char* payload : c.payloads) (void)decoder.add(payload);
      (void)decoder.finish();
    } catch (const ModelProtocolException& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

#define MSG_START R"({"type":"message_start"})"
#define MSG_STOP R"({"type":"message_stop"})"
// #i turns the index into digits, while t has to be a string literal so that the pieces join at
// compile time. TEXT_BLOCK(0, "x") gives
// {"type":"content_block_start","index":0,"content_block":{"type":"text","text":"x"}}.
#define TEXT_BLOCK(i, t) \
  R"({"type":"content_block_start","index":)" #i R"(,"content_block":{"type":"text","text":")" t R"("}})"
// Input starts as an empty object; the argument text arrives later in input_json_delta pieces.
#define TOOL_BLOCK(i, id)                                                                           \
  R"({"type":"content_block_start","index":)" #i R"(,"content_block":{"type":"tool_use","id":")" id \
  R"(","name":"t","input":{}}})"
#define BLOCK_STOP(i) R"({"type":"content_block_stop","index":)" #i "}"
#define STOP_REASON(r) R"({"type":"message_delta","delta":{"stop_reason":")" r R"("}})"

TEST(ModelDecoders, AnthropicEdgeCases) {
  // Block indexes have to be contiguous, and a closed index cannot be opened again. Stop reason
  // and content must agree both ways: tool_use needs a call and end_turn excludes one. A reply cut
  // off by max_tokens is refused with the same message as a stream without message_stop. The
  // broken arguments end after {"a": and therefore never become valid JSON.
  expectDecoderCases<detail::MessagesDecoder>({
      {"ping around the message",
       {R"({"type":"ping"})", MSG_START, TEXT_BLOCK(0, "x"), BLOCK_STOP(0), STOP_REASON("end_turn"), MSG_STOP,
        R"({"type":"ping"})"},
       ""},
      {"blocks 0 and 2",
       {MSG_START, TEXT_BLOCK(0, ""), BLOCK_STOP(0), TEXT_BLOCK(2, "x"), BLOCK_STOP(2), STOP_REASON("end_turn"),
        MSG_STOP},
       "Non-contiguous content indexes"},
      {"block 0 restarted",
       {MSG_START, TEXT_BLOCK(0, "x"), BLOCK_STOP(0), TEXT_BLOCK(0, "y")},
       "Invalid content block index"},
      {"broken partial arguments",
       {MSG_START, TOOL_BLOCK(0, "c1"),
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
        BLOCK_STOP(0), STOP_REASON("tool_use"), MSG_STOP},
       "Incomplete tool arguments"},
      {"tool_use without a tool",
       {MSG_START, TEXT_BLOCK(0, "x"), BLOCK_STOP(0), STOP_REASON("tool_use"), MSG_STOP},
       "Invalid tool completion"},
      {"end_turn with a tool",
       {MSG_START, TOOL_BLOCK(0, "c1"), BLOCK_STOP(0), STOP_REASON("end_turn"), MSG_STOP},
       "Invalid tool completion"},
      {"two tools with one id",
       {MSG_START, TOOL_BLOCK(0, "c1"), BLOCK_STOP(0), TOOL_BLOCK(1, "c1"), BLOCK_STOP(1), STOP_REASON("tool_use"),
        MSG_STOP},
       "Invalid tool completion"},
      {"max_tokens", {MSG_START, STOP_REASON("max_tokens"), MSG_STOP}, "Missing or incomplete message"},
      {"no message_stop",
       {MSG_START, TEXT_BLOCK(0, "x"), BLOCK_STOP(0), STOP_REASON("end_turn")},
       "Missing or incomplete message"},
  });
}

// body is a run of members without outer braces; the macro supplies index 0 and closes the choice,
// the list and the chunk.
#define CHUNK(body) R"({"choices":[{"index":0,)" body "}]}"

TEST(ModelDecoders, ChatEdgeCases) {
  // The finish reason ends the content but not the stream: a usage chunk with an empty choices
  // list may still follow, more text may not. Arguments are judged as a whole, so a call without
  // them is incomplete, while [] parses but is not an object.
  expectDecoderCases<detail::ChatDecoder>({
      {"usage chunk after the finish",
       {CHUNK(R"("delta":{"content":"x"},"finish_reason":"stop")"),
        R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"},
       ""},
      {"two choices",
       {R"({"choices":[{"index":0,"delta":{}},{"index":1,"delta":{}}]})"},
       "Expected exactly one choice"},
      {"choice index 1", {R"({"choices":[{"index":1,"delta":{"content":"x"}}]})"}, "Unexpected choice index"},
      {"another id at one index",
       {CHUNK(R"("delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"t","arguments":"{}"}}]})"),
        CHUNK(R"("delta":{"tool_calls":[{"index":0,"id":"b"}]})")},
       "Conflicting tool identity"},
      {"tool indexes 0 and 2",
       {CHUNK(R"("delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"t","arguments":"{}"}}]})"),
        CHUNK(
            R"("delta":{"tool_calls":[{"index":2,"id":"b","function":{"name":"t","arguments":"{}"}}]},"finish_reason":"tool_calls")")},
       "Non-contiguous tool call indexes"},
      {"no arguments",
       {CHUNK(R"("delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"t"}}]},"finish_reason":"tool_calls")")},
       "Incomplete tool arguments"},
      {"arguments []",
       {CHUNK(
           R"("delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":"[]"}}]},"finish_reason":"tool_calls")")},
       "Tool arguments must be an object"},
      {"stop with calls",
       {CHUNK(
           R"("delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"t","arguments":"{}"}}]},"finish_reason":"stop")")},
       "Finish reason does not match tool calls"},
      {"tool_calls without calls",
       {CHUNK(R"("delta":{"content":"x"},"finish_reason":"tool_calls")")},
       "Finish reason does not match tool calls"},
      {"length", {CHUNK(R"("delta":{"content":"x"},"finish_reason":"length")")}, "Missing or incomplete completion"},
      {"content after the finish",
       {CHUNK(R"("delta":{"content":"x"},"finish_reason":"stop")"), CHUNK(R"("delta":{"content":"y"})")},
       "Content after finish reason"},
  });
}

TEST(ModelDecoders, ChatJoinsPiecesOfOneCall) {
  detail::ChatDecoder decoder;
  // Pieces at one index are appended in order: time and line_split make timeline_split, and {"x"
  // and :1} make {"x":1}. The repeated id "a" marks the same call, where a different id would be a
  // conflict.
  for (const char* payload :
       {CHUNK(R"("delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"time","arguments":"{\"x\""}}]})"),
        CHUNK(R"("delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"line_split","arguments":":1}"}}]})"),
        CHUNK(R"("delta":{},"finish_reason":"tool_calls")")}) {
    (void)decoder.add(payload);
  }
  const ModelResponse response = decoder.finish();
  ASSERT_EQ(response.toolCalls().size(), 1u);
  EXPECT_EQ(response.toolCalls()[0].name(), "timeline_split");
  EXPECT_EQ(compactJson(*response.toolCalls()[0].arguments()), R"({"x":1})");
}

// output is pasted in as raw JSON, so "[]" stands for an empty list, not a string.
#define COMPLETED(output) R"({"type":"response.completed","response":{"status":"completed","output":)" output "}}"

TEST(ModelDecoders, ResponsesEdgeCases) {
  // Reasoning alone does not count as a reply. The streamed Hi before the late event keeps that
  // completion from being empty, so the row can fail only on what follows it. The last row has
  // different item ids, f1 and f2, because it is the shared call_id that makes a result ambiguous.
  expectDecoderCases<detail::ResponsesDecoder>({
      {"incomplete", {R"({"type":"response.incomplete"})"}, "Incomplete response"},
      {"no completion", {R"({"type":"response.output_text.delta","delta":"Hi"})"}, "Missing response completion"},
      {"event after completion",
       {R"({"type":"response.output_text.delta","delta":"Hi"})", COMPLETED("[]"),
        R"({"type":"response.output_text.delta","delta":"x"})"},
       "Content after completion"},
      {"blank completion", {COMPLETED("[]")}, "Empty completed response"},
      {"reasoning only",
       {COMPLETED(R"([{"type":"reasoning","id":"r","encrypted_content":"e","summary":[]}])")},
       "Empty completed response"},
      {"call added, never done",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"f","call_id":"c","name":"t","arguments":""}})",
        COMPLETED("[]")},
       "Incomplete output item"},
      {"two calls, one call_id",
       {COMPLETED(R"([{"type":"function_call","id":"f1","call_id":"c","name":"t","arguments":"{}"},)"
                  R"({"type":"function_call","id":"f2","call_id":"c","name":"t","arguments":"{}"}])")},
       "Duplicate tool identity"},
  });
}

TEST(ModelDecoders, ResponsesSynthesisesTheStreamedMessage) {
  detail::ResponsesDecoder decoder;
  // add returns the new text an event brings: Hi for the delta, nothing for the completion.
  EXPECT_EQ(decoder.add(R"({"type":"response.output_text.delta","delta":"Hi"})"), "Hi");
  EXPECT_EQ(decoder.add(R"({"type":"response.completed","response":{"status":"completed","output":[]}})"), "");
  const ModelResponse response = decoder.finish();
  EXPECT_EQ(response.text(), "Hi");
  // The completion listed no output, so the message item has to be built from the streamed text.
  // Without it, the history read back from the provider data would lack the reply.
  const auto history = ProtocolHistory::fromProviderData(ModelProtocol::openAiResponses, *response.providerData());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->items().size(), 1u);
  EXPECT_EQ(compactJson(*history->items()[0]),
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]})");
}

}  // namespace
}  // namespace velmor::agent
