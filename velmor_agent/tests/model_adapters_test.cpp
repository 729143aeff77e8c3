#include <velmor_agent/errors.hpp>
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_agent/model/model_decoders.hpp>

#include <gtest/gtest.h>

namespace velmor::agent {
namespace {

std::string argumentError(const std::function<void()>& build) {
  try {
    build();
  } catch (const AgentException& e) {
    return e.what();
  }
  return "";
}

TEST(ModelAdapterConfig, ComposesAndRefusesEndpoints) {
  EXPECT_EQ(OpenAiResponsesAdapter("", "https://api.example.com/v1///", "m").endpoint(),
            "https://api.example.com/v1/responses");
  EXPECT_EQ(OpenAiChatAdapter("", "http://[::1]:8080", "m").endpoint(), "http://[::1]:8080/chat/completions");
  EXPECT_EQ(AnthropicMessagesAdapter("", "http://127.0.0.1:9", "m").endpoint(), "http://127.0.0.1:9/messages");
  const std::string bad = "Expected an HTTP base URL without credentials, query or fragment";
  for (const char* url : {"https://h/v1?x=1", "https://h/v1#f", "https://u:p@h/v1", "https:///v1", "ftp://h/v1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(argumentError([&] { AnthropicMessagesAdapter("", url, "m"); }), bad);
  }
  EXPECT_EQ(argumentError([] { AnthropicMessagesAdapter("", "http://example.com/v1", "m"); }),
            "Plain HTTP is allowed only for loopback hosts");
  EXPECT_EQ(argumentError([] { AnthropicMessagesAdapter("", "https://h", "  "); }),
            "Invalid model transport configuration");
  EXPECT_EQ(argumentError([] { OpenAiResponsesAdapter("a\nb", "https://h", "m"); }),
            "Invalid model transport configuration");
  EXPECT_EQ(argumentError([] { OpenAiChatAdapter("", "https://h", " "); }),
            "Model is required and the API key must be valid");
}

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
  EXPECT_EQ(
      compactJson(AnthropicMessagesAdapter("", "https://h", "m").body(request)),
      R"({"model":"m","stream":true,"max_tokens":100,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"t","input":{"a":1}},{"type":"tool_use","id":"c2","name":"t","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1","is_error":false},)"
      R"({"type":"tool_result","tool_use_id":"c2","content":"r2","is_error":true},{"type":"text","text":"next"}]}]})");
  EXPECT_EQ(
      compactJson(OpenAiChatAdapter("", "https://h", "m").body(request)),
      R"({"model":"m","stream":true,"max_completion_tokens":100,"messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{\"a\":1}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"t","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"r1","tool_call_id":"c1"},{"role":"tool","content":"r2","tool_call_id":"c2"},)"
      R"({"role":"user","content":"next"}]})");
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

TEST(ModelDecoders, RefuseBrokenStreams) {
  EXPECT_EQ(decodeFailure<detail::MessagesDecoder>(
                {R"({"type":"message_start"})",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                 R"({"type":"content_block_stop","index":0})",
                 R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":"x"}})",
                 R"({"type":"content_block_stop","index":2})",
                 R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", R"({"type":"message_stop"})"}),
            "Non-contiguous content indexes");
  EXPECT_EQ(decodeFailure<detail::MessagesDecoder>({R"({"type":"message_start"})",
                                                    R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})",
                                                    R"({"type":"message_stop"})"}),
            "Missing or incomplete message");
  EXPECT_EQ(decodeFailure<detail::ChatDecoder>(
                {R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"length"}]})"}),
            "Missing or incomplete completion");
  EXPECT_EQ(
      decodeFailure<detail::ChatDecoder>(
          {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":"[]"}}]},"finish_reason":"tool_calls"}]})"}),
      "Tool arguments must be an object");
  EXPECT_EQ(decodeFailure<detail::ResponsesDecoder>({R"({"type":"response.incomplete"})"}), "Incomplete response");
}

TEST(ModelDecoders, ResponsesSynthesisesTheStreamedMessage) {
  detail::ResponsesDecoder decoder;
  EXPECT_EQ(decoder.add(R"({"type":"response.output_text.delta","delta":"Hi"})"), "Hi");
  EXPECT_EQ(decoder.add(R"({"type":"response.completed","response":{"status":"completed","output":[]}})"), "");
  const ModelResponse response = decoder.finish();
  EXPECT_EQ(response.text(), "Hi");
  const auto history = ProtocolHistory::fromProviderData(ModelProtocol::openAiResponses, *response.providerData());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->items().size(), 1u);
  EXPECT_EQ(compactJson(*history->items()[0]),
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]})");
}

}  // namespace
}  // namespace velmor::agent
