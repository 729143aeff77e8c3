/*
 * Checks how streamModelSse turns an HTTP answer into text deltas, a final response or a typed
 * failure, using the Qt client against a local server that plays a script. Most tests build a
 * script, open echoStream on the server's URL and let the harness collect the outcome; the two
 * that stop a stream midway listen themselves and turn the harness until the server sees the
 * connection close. Together they cover event parsing, the request sent, the size limit, refused
 * answers, cancelling, the deadline and connection failures. The echoing callbacks add no parsing
 * of their own, so the deltas show exactly what the transport delivered.
 */
#include <velmor_agent/model/sse_transport.hpp>

#include <gtest/gtest.h>

#include "support/local_http_server.hpp"
#include "support/qt_model_harness.hpp"
#include <velmor_agent/errors.hpp>
#include <velmor_agent_http/qt_model_http_client.hpp>

namespace velmor::agent::sse_transport_test {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::ScriptPiece;
using testing::ServerScript;

// A test can shorten the deadline alone; the client and the 8 MiB limit stay the same.
ModelTransportSettings qtTransport(std::chrono::nanoseconds timeout = 180s) {
  return ModelTransportSettings{qtModelHttpClientFactory(), timeout, 8'388'608};
}

// Streams every payload back as text; the response's text is the payload count.
ModelEventStream echoStream(const std::string& endpoint, CancellationToken token = {},
                            ModelTransportSettings settings = qtTransport()) {
  // Shared between the payload callback and the one that builds the response, both of which
  // outlive this function.
  auto count = std::make_shared<int>(0);
  return streamModelSse(
      Json{{"hello", "world"}}, std::move(token),
      [count](std::string_view payload) {
        ++*count;
        return std::string(payload);
      },
      endpoint, [count] { return ModelResponse({}, std::to_string(*count)); }, {{"x-extra", "1"}}, std::move(settings));
}

// A script changed from the default by `edit`.
template <class Edit>
ServerScript scripted(Edit edit) {
  // Lets a table row or a constructor argument hold a changed script as one expression.
  ServerScript script;
  edit(script);
  return script;
}

std::vector<ScriptPiece> pieces(std::initializer_list<std::string> parts) {
  std::vector<ScriptPiece> out;
  for (const std::string& part : parts) out.push_back({part, 0ms});
  return out;
}

// One answer and what should come of it.
struct SseCase {
  const char* name;
  // Each string is sent as a piece of its own, so the breaks between them are part of the case.
  std::vector<std::string> body;
  // Expected even when the case fails: events completed before the failure are still delivered.
  std::vector<std::string> deltas;
  const char* error;  // empty for success
};

TEST(SseTransportStream, ParsesEventsAcrossChunkBoundaries) {
  // Some rules the rows pin down: one space after the colon is dropped, so two leave " x"; a blank
  // line without data clears the event name, so the "y" after a bare error event is an ordinary
  // payload; and only an exact [DONE] ends reading, so "[DONE] " is text. A CR ending one chunk
  // and an LF opening the next form one line end, while a final CR with nothing after it still
  // completes its event.
  const std::vector<SseCase> cases = {
      {"no space", {"data:x\n\n"}, {"x"}, ""},
      {"one space", {"data: x\n\n"}, {"x"}, ""},
      {"two spaces keep one", {"data:  x\n\n"}, {" x"}, ""},
      {"two data lines", {"data: a\ndata: b\n\n"}, {"a\nb"}, ""},
      {"error event with data", {"event:  error \ndata: x\n\n"}, {}, "Gateway reported a streaming error"},
      {"error event without data", {"event: error\n\ndata: y\n\n"}, {"y"}, ""},
      {"comments, id, retry", {": hi\nid: 7\nretry: 10\ndata: x\nid: 8\n\n"}, {"x"}, ""},
      {"blank lines alone", {"\n\n\ndata: x\n\n"}, {"x"}, ""},
      {"done stops reading", {"data: a\n\ndata: [DONE]\n\ndata: b\n\n"}, {"a"}, ""},
      {"done with a blank is a payload", {"data: [DONE] \n\n"}, {"[DONE] "}, ""},
      {"ends inside an event", {"data: a\n\ndata: x"}, {"a"}, "Stream ended inside an SSE event"},
      {"crlf split inside the pair", {"data: a\r", "\n\r", "\ndata: b\r\n\r\n"}, {"a", "b"}, ""},
      {"cr alone", {"data: a\r\rdata: b\r", "\r"}, {"a", "b"}, ""},
      {"utf-8 split across chunks", {"data: caf\xc3", "\xa9\n\n"}, {"caf\xc3\xa9"}, ""},
      {"malformed utf-8", {"data: \xff\n\n"}, {}, "Model response is not valid UTF-8"},
  };
  for (const SseCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::QtModelHarness harness;
    ServerScript script;
    // The pause lets the pieces arrive apart; sent back to back they could be read as one, and the
    // split cases would test nothing.
    for (const std::string& part : c.body) script.body.push_back({part, 20ms});
    LocalHttpServer server(script);
    const testing::StreamOutcome outcome = harness.collect(echoStream(server.baseUrl() + "/v1/x"));
    EXPECT_EQ(outcome.deltas, c.deltas);
    EXPECT_EQ(testing::failureText(outcome.error), c.error);
    // A stream gives either a response or an error, and an empty expected error means a response.
    EXPECT_EQ(outcome.response.has_value(), std::string(c.error).empty());
  }
}

TEST(SseTransportStream, SendsTheRequestAsDesigned) {
  testing::QtModelHarness harness;
  LocalHttpServer server(scripted([](ServerScript& s) { s.body = pieces({"data: x\n\n"}); }));
  const testing::StreamOutcome outcome = harness.collect(echoStream(server.baseUrl() + "/v1/x"));
  ASSERT_TRUE(outcome.response) << testing::failureText(outcome.error);
  // One payload was counted. The script has no [DONE], so the end of the body after a complete
  // event is enough to finish the response.
  EXPECT_EQ(outcome.response->text(), "1");
  EXPECT_EQ(outcome.eventsAfterResponse, 0);
  const testing::RecordedRequest request = server.request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/x");
  EXPECT_EQ(request.body, R"({"hello":"world"})");
  EXPECT_EQ(request.headers.at("accept"), "text/event-stream");
  EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.headers.at("x-extra"), "1");
}

TEST(SseTransportStream, ReadsABodyFramedByItsLength) {
  testing::QtModelHarness harness;
  LocalHttpServer server(scripted([](ServerScript& s) {
    s.contentLength = true;
    // The first piece ends after the data line and the second starts with the blank line that
    // completes the event, so "a" needs both.
    s.body = {{"data: a\n"}, {"\ndata: b\n\n", 20ms}};
  }));
  const testing::StreamOutcome outcome = harness.collect(echoStream(server.baseUrl()));
  ASSERT_TRUE(outcome.response) << testing::failureText(outcome.error);
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"a", "b"}));
}

// Tries a body of exactly the limit, which must pass, and one a byte longer, which must fail.
TEST(SseTransportStream, LimitsTheResponseToEightMebibytes) {
  constexpr std::size_t limit = 8'388'608;
  for (const std::size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    testing::QtModelHarness harness;
    const std::string event = "data: x\n\n";
    ServerScript script;
    // A comment line that fills the body up to `size` without producing a payload. The event takes
    // 9 bytes, the colon and line end 2, so at the limit there are 8,388,597 letters, and
    // 8,388,597 + 2 + 9 = 8,388,608. The ignored bytes therefore count towards the limit too.
    std::string padding = ":" + std::string(size - event.size() - 2, 'p') + "\n";
    // Sent in pieces of 1 MiB, eight in all, the last one shorter.
    for (std::size_t at = 0; at < padding.size(); at += 1 << 20) {
      script.body.push_back({padding.substr(at, 1 << 20), 0ms});
    }
    script.body.push_back({event, 0ms});
    LocalHttpServer server(script);
    const testing::StreamOutcome outcome = harness.collect(echoStream(server.baseUrl()));
    EXPECT_EQ(testing::failureText(outcome.error), size == limit ? "" : "Response limit exceeded");
  }
}

TEST(SseTransportStream, RefusesAnswersOtherThanAnEventStream) {
  struct Case {
    ServerScript script;
    // Zero when the failure carries no HTTP status and only the message is checked.
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      // The head alone decides: the server holds back the body.
      {scripted([](ServerScript& s) {
         s.status = 429;
         s.holdBody = true;
       }),
       429, "Model endpoint returned HTTP 429"},
      // An authentication answer is not held for a retry with credentials.
      {scripted([](ServerScript& s) {
         s.status = 401;
         s.headers.push_back({"WWW-Authenticate", "Bearer"});
         s.holdBody = true;
       }),
       401, "Model endpoint returned HTTP 401"},
      {scripted([](ServerScript& s) {
         s.status = 407;
         s.holdBody = true;
       }),
       407, "Model endpoint returned HTTP 407"},
      {scripted([](ServerScript& s) {
         // The redirect must be reported, not followed, even though it claims the right content
         // type.
         s.status = 301;
         s.headers = {{"Location", "/elsewhere"}, {"Content-Type", "text/event-stream"}};
       }),
       301, "Model endpoint returned HTTP 301"},
      {scripted([](ServerScript& s) {
         // Only the content type is wrong here, so the refusal has to come from that check and not
         // from the status.
         s.headers = {{"Content-Type", "application/json"}};
         s.body = pieces({"{}"});
       }),
       0, "Expected text/event-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::QtModelHarness harness;
    LocalHttpServer server(c.script);
    const testing::StreamOutcome outcome = harness.collect(echoStream(server.baseUrl()));
    // Stops here when there is no error, since a null exception pointer must not be rethrown.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(testing::failureText(outcome.error), c.message);
    if (c.status != 0) {
      // Rethrown to check the type as well: callers can read the status only from a
      // ModelHttpException.
      try {
        std::rethrow_exception(outcome.error);
      } catch (const ModelHttpException& e) {
        EXPECT_EQ(e.httpStatus(), c.status);
      } catch (...) {
        ADD_FAILURE() << "not an HTTP failure";
      }
    }
  }
}

TEST(SseTransportStream, CancellingBeforeTheHeadClosesTheConnection) {
  testing::QtModelHarness harness;
  LocalHttpServer server(scripted([](ServerScript& s) { s.silent = true; }));
  // The stream gets a copy, and cancelling this one later has to reach it.
  CancellationToken token;
  testing::StreamOutcome outcome;
  auto subscription = echoStream(server.baseUrl(), token)
                          .listen([](const ModelEvent&) {}, [&](std::exception_ptr e) { outcome.error = e; },
                                  [&] { outcome.done = true; });
  // Waits until the server has the request, so that the cancel meets a request under way and not
  // one still to be sent.
  ASSERT_TRUE(harness.runUntil([&] { return server.received(); }));
  token.cancel();
  ASSERT_TRUE(harness.runUntil([&] { return outcome.done; }));
  EXPECT_THROW(std::rethrow_exception(outcome.error), AgentCancelled);
  // The error alone is not enough: the connection must be closed too, not left open behind a
  // cancelled stream.
  EXPECT_TRUE(harness.runUntil([&] { return server.sawClientClose(); }));
}

TEST(SseTransportStream, StoppingListeningEndsTheRequest) {
  testing::QtModelHarness harness;
  const ServerScript script = scripted([](ServerScript& s) {
    s.body = pieces({"data: a\n\n"});
    // The server keeps the answer open after its one event, so the close it sees can only come
    // from the client.
    s.end = testing::ScriptEnd::stall;
  });
  LocalHttpServer server(script);
  bool sawDelta = false;
  auto subscription = echoStream(server.baseUrl()).listen([&](const ModelEvent&) { sawDelta = true; }, {}, {});
  ASSERT_TRUE(harness.runUntil([&] { return sawDelta; }));
  // No token is involved here; ending the subscription must be enough to drop the request.
  subscription.cancel();
  EXPECT_TRUE(harness.runUntil([&] { return server.sawClientClose(); }));
}

TEST(SseTransportStream, DeadlineCoversTheWholeAnswer) {
  testing::QtModelHarness harness;
  ServerScript script;
  // The first event goes with the head, so a loaded machine still sees it well within the deadline;
  // the rest keep the answer going five times as long as the deadline.
  script.body.push_back({"data: x\n\n", 0ms});
  for (int i = 0; i < 100; ++i) script.body.push_back({"data: x\n\n", 50ms});
  LocalHttpServer server(script);
  // Data comes every 50 ms, so a timeout that restarted with each piece would not run out at 1 s.
  // Only a deadline over the whole answer does.
  const testing::StreamOutcome outcome = harness.collect(echoStream(server.baseUrl(), {}, qtTransport(1s)));
  EXPECT_FALSE(outcome.deltas.empty());
  try {
    std::rethrow_exception(outcome.error);
  } catch (const ModelConnectionException& e) {
    EXPECT_EQ(e.kind(), ModelConnectionKind::timeout);
    // The head and the first events are in by then, so the timeout belongs to receiving and not to
    // connecting.
    EXPECT_EQ(e.stage(), ModelConnectionStage::receiving);
    EXPECT_FALSE(e.osErrorCode());
  } catch (...) {
    ADD_FAILURE() << testing::failureText(outcome.error);
  }
}

TEST(SseTransportStream, ReportsConnectionFailuresWithTheirStage) {
  struct Case {
    bool tls;
    ModelConnectionKind kind;
    // The operating system's error number, or nullopt when the failure comes from no system call.
    std::optional<int> code;
  };
  // The first case speaks TLS to a server that answers in plain HTTP, so the handshake fails; the
  // second connects to a closed port and is refused with the system's code 111.
  for (const Case& c :
       {Case{true, ModelConnectionKind::tls, std::nullopt}, Case{false, ModelConnectionKind::socket, 111}}) {
    SCOPED_TRACE(c.tls);
    testing::QtModelHarness harness;
    // Filled only for the TLS case, and declared out here so that the server lives until the
    // stream has been collected.
    std::optional<LocalHttpServer> server;
    std::string url;
    if (c.tls) {
      server.emplace(ServerScript{});
      url = "https://127.0.0.1:" + std::to_string(server->port());
    } else {
      url = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    }
    const testing::StreamOutcome outcome = harness.collect(echoStream(url));
    try {
      std::rethrow_exception(outcome.error);
    } catch (const ModelConnectionException& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // The handshake counts as connecting, so both failures report the same stage.
      EXPECT_EQ(e.stage(), ModelConnectionStage::connecting);
      EXPECT_EQ(e.osErrorCode(), c.code);
    } catch (...) {
      ADD_FAILURE() << testing::failureText(outcome.error);
    }
  }
}

TEST(SseTransportStream, ACancelledTokenFailsBeforeAnyRequest) {
  testing::QtModelHarness harness;
  CancellationToken token;
  token.cancel();
  // No server is started: if the request were tried, it would end in a connection failure and not
  // in AgentCancelled.
  const testing::StreamOutcome outcome = harness.collect(echoStream("http://127.0.0.1:1", token));
  EXPECT_THROW(std::rethrow_exception(outcome.error), AgentCancelled);
}

}  // namespace
}  // namespace velmor::agent::sse_transport_test
