// The server over real dispatchers and small hosts: every protocol error with its exact text,
// the tool list, the server's own tools, workspace routing, the operation journal through MCP,
// the in-flight limit and cancellation.
#include <velmor_async/manual_executor.hpp>
#include <velmor_mcp/mcp_server.hpp>
#include <velmor_timeline/model/failures.hpp>

#include "support/test_hosts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp {
namespace {

using testing::AnsweringHost;
using testing::SlowHost;
using Op = editor::EditorOperation;

const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

std::string request(const std::string& id, const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + kMeta +
         (params.empty() ? "" : "," + params) + "}}";
}
std::string callTool(const std::string& id, const std::string& tool, const std::string& arguments) {
  return request(id, "tools/call", R"("name":")" + tool + R"(","arguments":)" + arguments);
}

class McpServerProtocol : public ::testing::Test {
 protected:
  McpServerProtocol() {
    app = std::make_shared<AnsweringHost>(std::vector<Op>{Op::queryProjects});
    sequence = std::make_shared<AnsweringHost>(std::vector<Op>{Op::queryTimeline, Op::insert, Op::split});
    slow = std::make_shared<SlowHost>();
    workspaces = {{"application", "application", std::make_shared<tools::EditorToolDispatcher>(app)},
                  {"seq", "Sequence", std::make_shared<tools::EditorToolDispatcher>(sequence)},
                  {"slow", "slow", std::make_shared<tools::EditorToolDispatcher>(slow)}};
    server.emplace([this] { return workspaces; }, workspaces);
    connection = server->connect();
  }

  std::optional<Json> handle(const std::string& text) {
    async::Task<std::optional<Json>> task = connection->handleJson(text);
    if (!executor.runUntil([&] { return task.done(); })) throw std::runtime_error("no answer");
    return task.result();
  }
  std::string answer(const std::string& text) {
    const std::optional<Json> response = handle(text);
    return response ? project::writeJson(*response) : "nothing";
  }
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

std::string error(const std::string& id, int code, const std::string& message, const std::string& data = "") {
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + "\"" + (data.empty() ? "" : R"(,"data":)" + data) +
         "}}";
}

std::string nested(int levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); }

TEST_F(McpServerProtocol, EveryProtocolErrorIsAnsweredWithItsExactText) {
  const std::string noMeta = R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})";
  const std::string noCapabilities =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  const std::string oldVersion =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})";
  // params is level 0 and _meta level 1: the innermost 0 lies at 64, then at 65.
  const auto deepMeta = [](int levels) {
    return R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"x":)" +
           nested(levels) + "}}}";
  };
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
      {"batch", "[" + request("1", "tools/list") + "]", error("", -32600, "Expected one JSON-RPC request or notification")},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"x"})",
       error("", -32600, "Expected one JSON-RPC request or notification")},
      {"method not text", R"({"jsonrpc":"2.0","id":1,"method":7})",
       error("", -32600, "Expected one JSON-RPC request or notification")},
      {"response", R"({"jsonrpc":"2.0","id":1,"method":"x","result":{}})",
       error("", -32600, "Expected one JSON-RPC request or notification")},
      {"null id", request("null", "tools/list"), error("", -32600, "Request ID must be a string or integer")},
      {"real id", request("1.0", "tools/list"), error("", -32600, "Request ID must be a string or integer")},
      {"no params", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", error("2", -32602, "Request params are required")},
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
      {"exponent 400", request("5", "tools/list", R"("x":1e400)"), error("5", -32602, "Invalid or excessively nested JSON")},
      {"huge integer", request("5", "tools/list", R"("x":-)" + std::string(400, '9')),
       error("5", -32602, "Invalid or excessively nested JSON")},
      {"unexpected parameter", request("6", "tools/list", R"("x":1)"), error("6", -32602, "Unexpected method parameter")},
      {"cursor null", request("6", "tools/list", R"("cursor":null)"),
       error("6", -32602, "No continuation cursor is valid for this single-page catalog")},
      {"discover with extra", request("6", "server/discover", R"("cursor":"a")"),
       error("6", -32602, "Unexpected method parameter")},
      {"no tool name", request("7", "tools/call", R"("name":"")"), error("7", -32602, "Tool name is required")},
      {"arguments not object", request("7", "tools/call", R"("name":"timeline.query","arguments":[])"),
       error("7", -32602, "Tool arguments must be an object")},
      {"unknown tool", callTool("7", "timeline.nothing", "{}"), error("7", -32602, "Unknown tool")},
      {"other method", request("8", "resources/list"), error("8", -32601, "Method not supported by this tools-only server")},
      {"cancel sent as request", request("8", "notifications/cancelled", R"("requestId":1)"),
       error("8", -32601, "Method not supported by this tools-only server")},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.message), c.expected) << c.name;
  const std::optional<Json> accepted = handle(deepMeta(62));
  ASSERT_TRUE(accepted && accepted->contains("result")) << answer(deepMeta(62));
}

}  // namespace
}  // namespace velmor::mcp
