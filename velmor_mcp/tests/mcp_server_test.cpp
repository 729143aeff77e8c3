// The server over real dispatchers and small hosts: every protocol error with its exact text,
// the tool list, the server's own tools, workspace routing, the operation journal through MCP,
// the in-flight limit and cancellation.
#include <velmor_mcp/mcp_server.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_hosts.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::mcp {
namespace {

using testing::AnsweringHost;
using testing::SlowHost;
using Op = editor::EditorOperation;

const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// id and params are spliced in as raw JSON, so callers choose the id's type: a number, a quoted
// string, null or 1.0. params is a list of members without braces, so "x":1 ends up beside _meta.
std::string request(const std::string& id, const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + kMeta +
         (params.empty() ? "" : "," + params) + "}}";
}
// arguments is a whole JSON value with its braces, unlike the params of request(). The tool name
// is not escaped.
std::string callTool(const std::string& id, const std::string& tool, const std::string& arguments) {
  return request(id, "tools/call", R"("name":")" + tool + R"(","arguments":)" + arguments);
}

// One connection to a server with three workspaces, each over its own host, so a test can tell
// from a host's state which calls reached it. Coroutines advance on the manual executor, so a test
// decides when work runs and when time passes.
class McpServerProtocol : public ::testing::Test {
 protected:
  McpServerProtocol() {
    app = std::make_shared<AnsweringHost>(std::vector<Op>{Op::queryProjects});
    sequence = std::make_shared<AnsweringHost>(std::vector<Op>{Op::queryTimeline, Op::insert, Op::split});
    slow = std::make_shared<SlowHost>();
    workspaces = {{"application", "application", std::make_shared<tools::EditorToolDispatcher>(app)},
                  {"seq", "Sequence", std::make_shared<tools::EditorToolDispatcher>(sequence)},
                  {"slow", "slow", std::make_shared<tools::EditorToolDispatcher>(slow)}};
    // The callable reads the member anew, so a test that changes workspaces changes what the
    // server offers from then on without building a new one.
    server.emplace([this] { return workspaces; }, workspaces);
    connection = server->connect();
  }

  // Throws when runUntil() gives up before the call is done; an empty optional means the server
  // had no answer to give.
  std::optional<Json> handle(const std::string& text) {
    async::Task<std::optional<Json>> task = connection->handleJson(text);
    if (!executor.runUntil([&] { return task.done(); })) throw std::runtime_error("no answer");
    return task.result();
  }
  std::string answer(const std::string& text) {
    const std::optional<Json> response = handle(text);
    return response ? project::writeJson(*response) : "nothing";
  }
  // Returns the whole result member; callers pick structuredContent out of it. A protocol error
  // has no result and throws, and the message is made by sending the text once more.
  Json structured(const std::string& text) {
    const std::optional<Json> response = handle(text);
    if (!response || !response->contains("result")) throw std::runtime_error("no result: " + answer(text));
    return (*response)["result"];
  }

  async::ManualExecutor executor;
  std::shared_ptr<AnsweringHost> app;
  std::shared_ptr<AnsweringHost> sequence;
  std::shared_ptr<SlowHost> slow;
  std::vector<McpWorkspace> workspaces;
  std::optional<VelmorMcpServer> server;
  std::shared_ptr<McpConnection> connection;
};

// Builds the expected text of an error answer. An empty id leaves the member out, as expected when
// the message is not a usable request: error("", -32700, "Invalid JSON") gives
// {"jsonrpc":"2.0","error":{"code":-32700,"message":"Invalid JSON"}}. data is raw JSON.
std::string error(const std::string& id, int code, const std::string& message, const std::string& data = "") {
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + "\"" + (data.empty() ? "" : R"(,"data":)" + data) + "}}";
}

// nested(2) gives [[0]]: the number lies inside as many arrays as levels says.
std::string nested(int levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); }

// Compares whole texts, so the order of members and the presence of an id count too. The cases
// share one connection and reuse ids, which also shows that a refused request does not leave its
// id active.
TEST_F(McpServerProtocol, EveryProtocolErrorIsAnsweredWithItsExactText) {
  const std::string noMeta = R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})";
  const std::string noCapabilities =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  const std::string oldVersion =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})";
  // params is level 0 and _meta level 1: the innermost 0 lies at 64, then at 65.
  const auto deepMeta = [](int levels) {
    // x is a member of _meta, so its outermost array is at level 2 and the 0 at levels + 2: 62
    // gives 64 and 63 gives 65.
    return R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"x":)" +
           nested(levels) + "}}}";
  };
  // Neighbouring cases show which check comes first. initialize is refused by name even without
  // metadata. A million closed levels are answered with the id and -32602, while a million open
  // brackets are just broken JSON, -32700, without an id. notifications/cancelled with an id
  // counts as a request and is refused; a notification without an id gets no answer at all.
  const struct {
    std::string name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       error("1", -32601, "Use server/discover with per-request metadata")},
      {"initialize with metadata", request("1", "initialize"),
       error("1", -32601, "Use server/discover with per-request metadata")},
      {"not json", "{", error("", -32700, "Invalid JSON")},
      {"empty", "", error("", -32700, "Invalid JSON")},
      {"batch", "[" + request("1", "tools/list") + "]",
       error("", -32600, "Expected one JSON-RPC request or notification")},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"x"})",
       error("", -32600, "Expected one JSON-RPC request or notification")},
      {"method not text", R"({"jsonrpc":"2.0","id":1,"method":7})",
       error("", -32600, "Expected one JSON-RPC request or notification")},
      {"response", R"({"jsonrpc":"2.0","id":1,"method":"x","result":{}})",
       error("", -32600, "Expected one JSON-RPC request or notification")},
      {"null id", request("null", "tools/list"), error("", -32600, "Request ID must be a string or integer")},
      {"real id", request("1.0", "tools/list"), error("", -32600, "Request ID must be a string or integer")},
      {"no params", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       error("2", -32602, "Request params are required")},
      {"params not object", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":[]})",
       error("2", -32602, "Request params are required")},
      {"no meta", noMeta,
       error("3", -32602, "Every request requires protocolVersion and clientCapabilities in params._meta")},
      {"no capabilities", noCapabilities,
       error("3", -32602, "Every request requires protocolVersion and clientCapabilities in params._meta")},
      {"old version", oldVersion,
       error("4", -32022, "Unsupported protocol version", R"({"supported":["2026-07-28"],"requested":"2025-11-25"})")},
      {"65 levels", deepMeta(63), error("5", -32602, "Invalid or excessively nested JSON")},
      {"a million levels", R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"x":)" + nested(1'000'000) + "}}",
       error("5", -32602, "Invalid or excessively nested JSON")},
      {"a million brackets", std::string(1'000'000, '['), error("", -32700, "Invalid JSON")},
      {"exponent 400", request("5", "tools/list", R"("x":1e400)"),
       error("5", -32602, "Invalid or excessively nested JSON")},
      {"huge integer", request("5", "tools/list", R"("x":-)" + std::string(400, '9')),
       error("5", -32602, "Invalid or excessively nested JSON")},
      {"unexpected parameter", request("6", "tools/list", R"("x":1)"),
       error("6", -32602, "Unexpected method parameter")},
      {"cursor null", request("6", "tools/list", R"("cursor":null)"),
       error("6", -32602, "No continuation cursor is valid for this single-page catalog")},
      {"discover with extra", request("6", "server/discover", R"("cursor":"a")"),
       error("6", -32602, "Unexpected method parameter")},
      {"no tool name", request("7", "tools/call", R"("name":"")"), error("7", -32602, "Tool name is required")},
      {"arguments not object", request("7", "tools/call", R"("name":"timeline.query","arguments":[])"),
       error("7", -32602, "Tool arguments must be an object")},
      {"unknown tool", callTool("7", "timeline.nothing", "{}"), error("7", -32602, "Unknown tool")},
      {"other method", request("8", "resources/list"),
       error("8", -32601, "Method not supported by this tools-only server")},
      {"cancel sent as request", request("8", "notifications/cancelled", R"("requestId":1)"),
       error("8", -32601, "Method not supported by this tools-only server")},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.message), c.expected) << c.name;
  // The accepted side of the limit: 64 levels pass. It also shows that an unknown member inside
  // _meta is allowed, while one directly in params was refused above.
  const std::optional<Json> accepted = handle(deepMeta(62));
  ASSERT_TRUE(accepted && accepted->contains("result")) << answer(deepMeta(62));
}

// The list is merged over the workspaces: timeline.query works in both "seq" and "slow" but
// appears once. Indexes 3 and 4 below rely on the order checked first.
TEST_F(McpServerProtocol, ToolListStartsWithTheServerToolsThenNamesInOrderWithTheirRoutingArguments) {
  const Json result = structured(request("1", "tools/list"));
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"], (Json{{"name", "velmor"}, {"version", "0.1.0"}}));
  std::vector<std::string> names;
  for (const Json& tool : result["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"velmor.workspaces", "velmor.operation", "project.query", "timeline.insert",
                                      "timeline.query", "timeline.split", "tools.capabilities"}));
  const Json& insert = result["tools"][3];
  EXPECT_EQ(insert["annotations"]["readOnlyHint"], false);
  // Routing arguments are appended after the tool's own: an edit ends with workspaceId and
  // operationId, a read with workspaceId alone.
  const Json& required = insert["inputSchema"]["required"];
  EXPECT_EQ(required[required.size() - 2], "workspaceId");
  EXPECT_EQ(required.back(), "operationId");
  EXPECT_EQ(insert["inputSchema"]["properties"].back()["minLength"], 1);
  const Json& query = result["tools"][4];
  EXPECT_EQ(query["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(query["inputSchema"]["required"].back(), "workspaceId");
  EXPECT_FALSE(query["inputSchema"]["properties"].contains("operationId"));

  workspaces.clear();
  EXPECT_EQ(structured(request("2", "tools/list"))["tools"].size(), 2u) << "with no workspace";
}

// For timeline.insert a false readOnlyHint goes with an operationId, and for timeline.query a true
// one goes without. Caption export breaks that pairing: clients are told it is not read-only, yet
// it takes no operationId.
TEST_F(McpServerProtocol, CaptionExportIsNotAdvertisedAsHarmless) {
  sequence = std::make_shared<AnsweringHost>(std::vector<Op>{Op::exportCaptions});
  workspaces = {{"seq", "Sequence", std::make_shared<tools::EditorToolDispatcher>(sequence)}};
  const Json listed = structured(request("1", "tools/list"));
  for (const Json& tool : listed["tools"]) {
    if (tool["name"] != "caption.export") continue;
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], false);
    EXPECT_FALSE(tool["inputSchema"]["properties"].contains("operationId")) << "it still runs as a read";
    return;
  }
  // Reached when no listed tool matched, so that a missing tool cannot pass the test.
  FAIL() << "caption.export is not listed";
}

// A call to a known tool that cannot be carried out gives a result with isError, not a JSON-RPC
// error, so structured() accepts it. An unknown tool name, by contrast, is a protocol error.
TEST_F(McpServerProtocol, ToolRefusalsAreErrorResultsWithTheirCodes) {
  const std::string split = R"("clipId":"a","at":{"numerator":"1","denominator":1})";
  const struct {
    std::string tool;
    std::string arguments;
    std::string code;
    std::string message;
  } cases[] = {
      {"timeline.query", R"({"workspaceId":"seq","operationId":"x"})", "invalidArguments",
       "Read-only tools do not take an operationId"},
      {"timeline.insert", R"({"workspaceId":"seq","mediaId":"m"})", "invalidArguments",
       "operationId must be a nonempty string"},
      {"timeline.query", R"({"workspaceId":""})", "invalidArguments", "workspaceId must be a nonempty string"},
      {"timeline.query", R"({"workspaceId":"gone"})", "unknownWorkspace", "Workspace is unavailable"},
      {"timeline.split", R"({"workspaceId":"application","operationId":"o",)" + split + "}", "unsupported",
       "Tool is unavailable in this workspace"},
      {"velmor.workspaces", R"({"workspaceId":"seq"})", "invalidArguments", "This tool takes no arguments"},
      {"velmor.operation", R"({"workspaceId":"seq","operationId":"o","x":1})", "invalidArguments",
       "Unexpected argument"},
      {"velmor.operation", R"({"workspaceId":"seq"})", "invalidArguments", "operationId must be a nonempty string"},
      {"timeline.split", R"({"workspaceId":"seq","operationId":"o","clipId":"a"})", "invalidArguments", ""},
  };
  // An empty message in the table means that just the code is checked, as for the split without
  // "at".
  for (const auto& c : cases) {
    const Json result = structured(callTool("1", c.tool, c.arguments));
    EXPECT_EQ(result["isError"], true) << c.tool << " " << c.arguments;
    EXPECT_EQ(result["structuredContent"]["code"], c.code) << c.tool << " " << c.arguments;
    if (!c.message.empty()) {
      EXPECT_EQ(result["structuredContent"]["message"], c.message) << c.tool;
    }
    EXPECT_EQ(result["content"][0]["text"], project::writeJson(result["structuredContent"]));
  }
  // No refused call reached the host behind "seq"; each was stopped before execution.
  EXPECT_EQ(sequence->calls, 0);
}

// Follows one operationId from unknown, through a first run and a repeat, to its receipt. The
// steps depend on their order, as the host's call count and the journal carry over.
TEST_F(McpServerProtocol, CallsRouteByWorkspaceAndEditsAreJournaledByTheirOperationId) {
  const Json workspacesResult = structured(callTool("1", "velmor.workspaces", "{}"));
  EXPECT_EQ(workspacesResult["isError"], false);
  const Json& listed = workspacesResult["structuredContent"]["data"]["workspaces"];
  ASSERT_EQ(listed.size(), 3u);
  // Here tools keep the order in which the host was given its operations, after
  // tools.capabilities; tools/list sorts them by name.
  EXPECT_EQ(listed[1],
            (Json{{"workspaceId", "seq"},
                  {"title", "Sequence"},
                  {"tools", {"tools.capabilities", "timeline.query", "timeline.insert", "timeline.split"}}}));

  const Json query = structured(callTool("2", "timeline.query", R"({"workspaceId":"seq"})"));
  // A read carries no operationId from the client and runs under this fixed one.
  EXPECT_EQ(query["structuredContent"]["data"]["operationId"], "mcp-read");

  const std::string lookup = R"({"workspaceId":"seq","operationId":"op1"})";
  EXPECT_EQ(structured(callTool("3", "velmor.operation", lookup))["structuredContent"]["data"],
            (Json{{"state", "notRecorded"}}));
  const std::string split =
      R"({"workspaceId":"seq","operationId":"op1","clipId":"a","at":{"numerator":"1","denominator":1}})";
  const Json first = structured(callTool("4", "timeline.split", split));
  EXPECT_EQ(first["isError"], false);
  // The id passed on is a JSON array of workspace and operationId, so equal ids in two workspaces
  // stay apart and no separator can be confused.
  EXPECT_EQ(first["structuredContent"]["data"]["operationId"], R"(["seq","op1"])");
  // The repeat returns the recorded result without running the split again, which the call count
  // below confirms. structured() leaves out the request id, so the answers to 4 and 5 compare
  // equal.
  EXPECT_EQ(structured(callTool("5", "timeline.split", split)), first);
  EXPECT_EQ(sequence->calls, 2) << "the query and one split";
  const Json receipt = structured(callTool("6", "velmor.operation", lookup))["structuredContent"]["data"];
  EXPECT_EQ(receipt["state"], "completed");
  // The receipt holds the same structured content the caller was given, so a lost answer can be
  // recovered.
  EXPECT_EQ(receipt["result"], first["structuredContent"]);
}

// Fills the connection to its limit, frees one slot by cancelling, then closes it with the others
// still waiting.
TEST_F(McpServerProtocol, IdsAreActiveByTypeAndValueUpToTheInFlightLimit) {
  const auto slowCall = [](const std::string& id) {
    return callTool(id, "timeline.query", R"({"workspaceId":"slow"})");
  };
  std::vector<async::Task<std::optional<Json>>> running;
  running.push_back(connection->handleJson(slowCall(R"("1")")));
  running.push_back(connection->handleJson(slowCall("1")));
  executor.runUntilIdle();
  EXPECT_EQ(connection->activeRequests(), 2u) << "the text \"1\" and the number 1 differ";
  EXPECT_EQ(answer(slowCall(R"("1")")), error(R"("1")", -32600, "Request ID is already active"));
  // Adds 30 calls, ids 2 to 31, to the two above: 32 are in flight, and 99 would be the 33rd.
  for (int i = 2; i < 32; ++i) running.push_back(connection->handleJson(slowCall(std::to_string(i))));
  executor.runUntilIdle();
  EXPECT_EQ(answer(slowCall("99")), error("99", 1001, "Too many in-flight requests"));

  // Cancelled: the host sees it and nothing is answered; the slot is free again.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})"), "nothing");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}})"), "nothing");
  // The slow host waits on the executor's clock, so it notices the cancellation once time has
  // moved past its next poll.
  executor.advance(SlowHost::kPoll * 2);
  executor.runUntilIdle();
  ASSERT_TRUE(running[0].done());
  EXPECT_FALSE(running[0].result());
  EXPECT_TRUE(slow->sawCancelled);
  // The number 1 goes on: cancelling matches the id's type as well as its value.
  EXPECT_FALSE(running[1].done());
  const std::optional<Json> admitted = handle(request("100", "server/discover"));
  ASSERT_TRUE(admitted && admitted->contains("result"));
  EXPECT_EQ((*admitted)["result"]["supportedVersions"], Json::array({"2026-07-28"}));

  // Closing cancels the remaining calls; their tasks still finish, but without an answer. Index 0
  // was checked above.
  connection->close();
  executor.advance(SlowHost::kPoll * 2);
  executor.runUntilIdle();
  for (std::size_t i = 1; i < running.size(); ++i) {
    ASSERT_TRUE(running[i].done());
    EXPECT_FALSE(running[i].result()) << "closing drops every answer";
  }
  EXPECT_EQ(answer(request("1", "tools/list")), "nothing");
}

// Two servers over fresh hosts, one answering as values and one as text: the text must be what
// writeJson gives for the value, also where strings need escaping twice over (a tool's result is
// also quoted inside its "content" text).
class McpAnswerTwins {
 public:
  // Each side has its own host, so an edit runs once on each and neither sees the other's journal.
  // Both workspaces of a side share that host; their ids and titles differ. The callables refer
  // into sides_, so the object must stay where it was made.
  McpAnswerTwins() {
    for (Side& side : sides_) {
      const auto host = std::make_shared<AnsweringHost>(std::vector<Op>{Op::queryTimeline, Op::split});
      side.workspaces = {{"seq", "Sequence", std::make_shared<tools::EditorToolDispatcher>(host)},
                         {kOddText, kOddText, std::make_shared<tools::EditorToolDispatcher>(host)}};
      side.server.emplace([&side] { return side.workspaces; }, side.workspaces);
      side.connection = side.server->connect();
    }
  }
  // Quotes, a backslash, control characters, DEL, two- and four-byte UTF-8.
  static constexpr const char* kOddText = "q\"b\\s\x01\n\t\x7f \xc3\xa9 \xf0\x9f\x98\x80";

  std::string asValue(const std::string& text) {
    Side& side = sides_[0];
    async::Task<std::optional<Json>> task = side.connection->handleJson(text);
    side.executor.runUntilIdle();
    const std::optional<Json> answer = task.result();
    return answer ? project::writeJson(*answer) : "nothing";
  }
  // Takes the path the stdio server uses, where the connection hands back finished text.
  std::string asText(const std::string& text) {
    Side& side = sides_[1];
    async::Task<std::optional<std::string>> task = side.connection->handleText(text);
    side.executor.runUntilIdle();
    return task.result().value_or("nothing");
  }

 private:
  struct Side {
    async::ManualExecutor executor;
    std::vector<McpWorkspace> workspaces;
    std::optional<VelmorMcpServer> server;
    std::shared_ptr<McpConnection> connection;
  };
  Side sides_[2];
};

TEST(McpServerTextAnswers, AreWhatWriteJsonGivesForTheAnswerAsValue) {
  McpAnswerTwins twins;
  const std::string odd = McpAnswerTwins::kOddText;
  // Built with writeJson so the odd text is escaped correctly inside the arguments; callTool()
  // splices them in as they are.
  const std::string split = project::writeJson(Json{
      {"workspaceId", odd}, {"operationId", odd}, {"clipId", "a"}, {"at", {{"numerator", "1"}, {"denominator", 1}}}});
  const std::string lookup = project::writeJson(Json{{"workspaceId", odd}, {"operationId", odd}});
  // Order matters: 6 runs the split, 7 gets the recorded answer and 8 looks it up, so a result
  // kept in the journal is compared as well as a fresh one. The rest covers a quoted id, refusals,
  // protocol errors and a notification.
  const std::vector<std::string> requests{
      request("1", "tools/list"),
      request(R"("t\"2")", "tools/list"),
      request("3", "server/discover"),
      callTool("4", "velmor.workspaces", "{}"),
      callTool("5", "timeline.query", R"({"workspaceId":"seq"})"),
      callTool("6", "timeline.split", split),
      callTool("7", "timeline.split", split),
      callTool("8", "velmor.operation", lookup),
      callTool("9", "timeline.query", R"({"workspaceId":"seq","operationId":"x"})"),
      callTool("10", "nobody.offers", "{}"),
      request("11", "tools/list", R"("cursor":null)"),
      R"({"jsonrpc":"2.0","id":12,"method":"tools/list","params":{}})",
      "not json",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
  };
  for (const std::string& text : requests) {
    // Both sides get the same texts in the same order, so their journals stay in step.
    const std::string expected = twins.asValue(text);
    EXPECT_EQ(twins.asText(text), expected) << text;
  }
}

TEST_F(McpServerProtocol, DuplicateInitialWorkspacesAndFailingWorkspaceListsAreRefused) {
  // The same workspace twice in the initial list would make routing by workspaceId ambiguous, so
  // the constructor throws.
  EXPECT_THROW(VelmorMcpServer([] { return std::vector<McpWorkspace>{}; }, {workspaces[0], workspaces[0]}),
               timeline::ArgumentFailure);
  // Construction succeeds with an empty initial list; the callable's failure shows when the tools
  // are listed.
  VelmorMcpServer failing([]() -> std::vector<McpWorkspace> { throw std::runtime_error("gone"); }, {});
  connection = failing.connect();
  // The exception's own text, "gone", does not reach the client, which gets a fixed message.
  EXPECT_EQ(answer(request("1", "tools/list")), error("1", -32603, "Internal server error"));
}

}  // namespace
}  // namespace velmor::mcp
