/*
 * Runs the Anthropic Messages, Chat Completions and Responses adapters over the Qt HTTP client
 * against a local server, and checks that the same scripted turn, the text "Splitting" followed by
 * one timeline_split call, is read alike from each. A table pairs each protocol's raw events with
 * a factory for its adapter and with the path and headers its request should carry. The test plays
 * each row twice, with and without a key, on a fresh harness and server, and checks the collected
 * response before the recorded request. A new row must tell the same turn, since the expected
 * text, call id and arguments are shared.
 */
#include <memory>

#include <gtest/gtest.h>

#include "support/local_http_server.hpp"
#include "support/qt_model_harness.hpp"
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_agent_http/qt_model_http_client.hpp>

namespace velmor::agent::adapter_stream_test {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::ServerScript;

// Used by all three factories, so the protocols run with the same client, timeout and 8 MiB
// response limit.
ModelTransportSettings qtTransport() { return ModelTransportSettings{qtModelHttpClientFactory(), 180s, 8'388'608}; }

// Frames each payload as one server-sent event and cuts it at half its length, so no event is
// handed to the server whole. "[DONE]" makes a 14-byte event that goes out as "data: [" and then
// "DONE]" with its blank line.
ServerScript events(std::initializer_list<std::string> payloads) {
  ServerScript script;
  // Each event in its own chunk, split across chunk boundaries now and then.
  for (const std::string& payload : payloads) {
    const std::string event = "data: " + payload + "\n\n";
    script.body.push_back({event.substr(0, event.size() / 2), 0ms});
    script.body.push_back({event.substr(event.size() / 2), 0ms});
  }
  return script;
}

// The server plays its script whatever the request says; the test reads back just the path, some
// headers and the model name.
ModelRequest oneUserTurn() {
  ModelRequest request;
  request.system = "be brief";
  request.messages.emplace_back(MessageRole::user, "split it");
  request.maxOutputTokens = 64;
  return request;
}

// One protocol's row. It holds a factory and not an adapter because the base URL is known only
// once that pass's server runs.
struct ProtocolCase {
  const char* name;
  ServerScript script;
  std::function<std::unique_ptr<ModelAdapter>(const std::string& base, const std::string& key)> make;
  // Includes the "/v1" that the factory appends to the server's base URL.
  const char* path;
  // The protocol whose provider data the response should carry, or nullopt to skip that check. The
  // value openAiResponses also marks the row that must report usage.
  std::optional<ModelProtocol> history;
  std::vector<std::pair<std::string, std::string>> keyedHeaders;  // sent only with a key
  std::vector<std::pair<std::string, std::string>> alwaysHeaders;
};

std::vector<ProtocolCase> protocolCases() {
  return {
      {"anthropic",
       events(
           {R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":0}}})",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Spl"}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"itting"}})",
            R"({"type":"content_block_stop","index":0})",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"c1","name":"timeline_split","input":{}}})",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"at\":"}})",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})",
            R"({"type":"content_block_stop","index":1})",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
            R"({"type":"message_stop"})"}),
       [](const std::string& base, const std::string& key) {
         // The script gives the text as block 0 and the call as block 1. The call's input arrives
         // as {"at": and 2}, neither of which parses alone, so the pieces have to be joined first.
         return std::make_unique<AnthropicMessagesAdapter>(key, base + "/v1", "m", "messages", qtTransport());
       },
       "/v1/messages",
       ModelProtocol::anthropicMessages,
       {{"x-api-key", "k-1"}},
       {{"anthropic-version", "2023-06-01"}, {"accept", "text/event-stream"}}},
      {"chat",
       events(
           {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Spl"}}]})",
            R"({"choices":[{"index":0,"delta":{"content":"itting"}}]})",
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"timeline_split","arguments":"{\"at\":"}}]}}]})",
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"2}"}}]},"finish_reason":"tool_calls"}]})",
            R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":9,"total_tokens":14}})", "[DONE]"}),
       [](const std::string& base, const std::string& key) {
         // The script ends with a chunk whose choices are empty and then [DONE], which is not
         // JSON; neither may fail the stream or add a delta.
         return std::make_unique<OpenAiChatAdapter>(key, base + "/v1", "m", qtTransport());
       },
       "/v1/chat/completions",
       std::nullopt,
       {{"authorization", "Bearer k-1"}},
       {{"accept", "text/event-stream"}}},
      {"responses",
       events(
           {R"({"type":"response.created","response":{}})",
            R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","content":[]}})",
            R"({"type":"response.output_text.delta","output_index":0,"delta":"Spl"})",
            R"({"type":"response.output_text.delta","output_index":0,"delta":"itting"})",
            R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"Splitting","annotations":[]}]}})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"f1","call_id":"c1","name":"timeline_split","arguments":""}})",
            R"({"type":"response.function_call_arguments.delta","output_index":1,"item_id":"f1","delta":"{\"at\":2}"})",
            R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"f1","call_id":"c1","name":"timeline_split","arguments":"{\"at\":2}"}})",
            R"({"type":"response.completed","response":{"status":"completed","output":[],"usage":{"input_tokens":5,"output_tokens":9,"total_tokens":14}}})"}),
       [](const std::string& base, const std::string& key) {
         // The finished items repeat what the deltas already gave: "Splitting" comes again whole,
         // and so do the arguments. The test still expects just the two deltas, so the repeat must
         // not be emitted as text.
         return std::make_unique<OpenAiResponsesAdapter>(key, base + "/v1", "m", "responses", qtTransport());
       },
       "/v1/responses",
       ModelProtocol::openAiResponses,
       {{"authorization", "Bearer k-1"}},
       {{"accept", "text/event-stream"}}},
  };
}

TEST(ModelAdapterStream, StreamsOneTurnEndToEndPerProtocol) {
  for (const ProtocolCase& c : protocolCases()) {
    // The empty key stands for no key; it decides below whether the keyed headers must match or be
    // absent.
    for (const std::string key : {"k-1", ""}) {
      SCOPED_TRACE(std::string(c.name) + (key.empty() ? " without key" : " with key"));
      testing::QtModelHarness harness;
      LocalHttpServer server(c.script);
      const auto adapter = c.make(server.baseUrl(), key);
      const testing::StreamOutcome outcome = harness.collect(adapter->stream(oneUserTurn(), {}));
      ASSERT_TRUE(outcome.response) << testing::failureText(outcome.error);
      // Deltas follow events, not chunks: the halves that each event was cut into must not show up
      // as deltas.
      EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"Spl", "itting"}));
      EXPECT_EQ(outcome.eventsAfterResponse, 0);
      const ModelResponse& response = *outcome.response;
      EXPECT_EQ(response.text(), "Splitting");
      ASSERT_EQ(response.toolCalls().size(), 1u);
      EXPECT_EQ(response.toolCalls()[0].id(), "c1");
      EXPECT_EQ(response.toolCalls()[0].name(), "timeline_split");
      EXPECT_EQ(compactJson(*response.toolCalls()[0].arguments()), R"({"at":2})");
      // Only the Responses protocol reports usage; the others are read without it.
      EXPECT_EQ(response.usage().has_value(), c.history == ModelProtocol::openAiResponses);
      if (response.usage()) {
        EXPECT_EQ(response.usage()->inputTokens, 5);
        EXPECT_EQ(response.usage()->outputTokens, 9);
      }
      // The provider data has to restore to two items in stream order, the text and then the call,
      // which is why the tool name is looked for at index 1.
      if (c.history) {
        const auto history = ProtocolHistory::fromProviderData(*c.history, *response.providerData());
        ASSERT_TRUE(history);
        ASSERT_EQ(history->items().size(), 2u);
        EXPECT_EQ(history->items()[1]->value("name", ""), "timeline_split");
      }
      // Not const, because headers[name] inserts an empty value for a missing name, so a missing
      // header fails the comparison. The absence check below still holds, as in a pass without a
      // key [] touches just the alwaysHeaders names.
      testing::RecordedRequest request = server.request();
      EXPECT_EQ(request.path, c.path);
      for (const auto& [name, value] : c.alwaysHeaders) EXPECT_EQ(request.headers[name], value) << name;
      for (const auto& [name, value] : c.keyedHeaders) {
        // Without a key the header must be left out altogether, not sent with an empty value such
        // as a bare "Bearer ".
        if (key.empty()) {
          EXPECT_FALSE(request.headers.contains(name)) << name;
        } else {
          EXPECT_EQ(request.headers[name], value) << name;
        }
      }
      EXPECT_EQ(Json::parse(request.body)["model"], "m");
    }
  }
}

}  // namespace
}  // namespace velmor::agent::adapter_stream_test
