// The loopback bridge: the token line, its limits and the connection limit, over real sockets.
#include <velmor/integrations/mcp/local_mcp_bridge.hpp>

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"
#include <velmor/integrations/mcp/tool_registry.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {
namespace {

using testing::RawClient;
using testing::requestLine;

// 45 characters long, within the 32 to 1024 that the bridge accepts.
const std::string kBridgeToken = "velmor-test-token-0123456789abcdefghijklmnop=";

// A bridge on an ephemeral port over a server with only the "application" workspace.
struct BridgeFixture {
  // The deadline limits how long a connection may take to send its token line. Five seconds leaves
  // ordinary tests ample time; a test of the timeout passes a shorter one.
  explicit BridgeFixture(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto host = std::make_shared<ApplicationCommandHost>(
        std::make_shared<WorkspaceCommandDependencies>(workspaceWithoutProjects(), container),
        []() -> async::Task<void> { co_return; });
    access = std::make_shared<EditorToolAccess>(EditorToolRegistry::application(std::move(host)));
    bridge = LocalMcpBridge::start(loop.executor, access->server(), 0, kBridgeToken, deadline);
  }
  // Closing needs the loop, which is still alive here because members are destroyed only after
  // this body has run.
  ~BridgeFixture() { loop.run(bridge->close()); }

  testing::ToolLoop loop;
  providers::ProviderContainer container{loop.executor};
  std::shared_ptr<EditorToolAccess> access;
  std::shared_ptr<LocalMcpBridge> bridge;
};

// A response without a result yields the raw line as its only name, so a failing size check prints
// the server's actual error.
std::vector<std::string> toolNames(const std::string& line) {
  std::vector<std::string> names;
  const project::Json response = project::Json::parse(line);
  if (!response.contains("result")) return {line};
  for (const auto& tool : response["result"]["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

// Bytes that arrive behind the token's line feed already belong to the first request. If the
// bridge dropped the rest of that read, no answer would come.
TEST(LocalMcpBridgeTest, TheTokenAndTheFirstRequestInOneWriteAreServed) {
  BridgeFixture f;
  RawClient client(f.bridge->port());
  client.write(QByteArray::fromStdString(kBridgeToken + "\n" + requestLine(1, "tools/list")));
  const std::optional<std::string> line = client.readLine();
  ASSERT_TRUE(line);
  const std::vector<std::string> names = toolNames(*line);
  ASSERT_GE(names.size(), 2u) << names.front();
  EXPECT_EQ(names[0], "velmor.workspaces");
  EXPECT_EQ(names[1], "velmor.operation");
}

// The opposite of the single write: the 45 characters and the line feed go out in 46 separate
// writes, so the bridge has to collect them until the line is complete.
TEST(LocalMcpBridgeTest, ATokenSentOneByteAtATimeIsAccepted) {
  BridgeFixture f;
  RawClient client(f.bridge->port());
  for (const char c : kBridgeToken + "\n") client.write(QByteArray(1, c));
  client.write(QByteArray::fromStdString(requestLine(7, "tools/list")));
  const std::optional<std::string> line = client.readLine();
  ASSERT_TRUE(line);
  // The ID 7 in the answer ties it to this request.
  EXPECT_EQ(project::Json::parse(*line).at("id"), 7);
}

// The token line must match byte for byte and end in a bare line feed. Closing without a reply
// means a client gets no hint of which rule it broke.
TEST(LocalMcpBridgeTest, AFirstLineOtherThanTheTokenClosesTheConnectionWithoutAReply) {
  // Both variants change only the byte at index 3, so the length stays right and the content alone
  // decides. The second uses 0xff, which never occurs in valid UTF-8.
  std::string wrong = kBridgeToken;
  wrong[3] = 'X';
  std::string malformed = kBridgeToken;
  malformed[3] = '\xff';
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"carriage return before the line feed", kBridgeToken + "\r\n"},
      {"a wrong token of the same length", wrong + "\n" + requestLine(1, "tools/list")},
      {"malformed UTF-8", malformed + "\n"},
      {"a shorter prefix", kBridgeToken.substr(0, 10) + "\n"},
      {"4097 bytes without a line feed", std::string(4097, 'a')},
      {"nothing until the deadline", ""},
  };
  // The silent case has to run into the deadline, so it is cut to 300 ms, well inside the 5
  // seconds each client waits for the close.
  BridgeFixture f(std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    RawClient client(f.bridge->port());
    if (!c.bytes.empty()) client.write(QByteArray::fromStdString(c.bytes));
    EXPECT_TRUE(client.waitClosed(std::chrono::seconds(5))) << c.name;
    EXPECT_TRUE(client.received().isEmpty()) << c.name;
  }
  // Checks the bridge's side too: refused connections must leave the count, or they would use up
  // the connection limit.
  EXPECT_TRUE(testing::runLoopUntil([&] { return f.bridge->connectionCount() == 0; })) << "every connection finished";
}

// These clients never send a token, so connections still waiting for one count toward the limit.
// It also means the checks must finish within the fixture's 5-second deadline, after which silent
// connections are closed.
TEST(LocalMcpBridgeTest, AThirtyThirdConnectionIsClosedAtOnceWhileThirtyTwoStayOpen) {
  BridgeFixture f;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<RawClient>(f.bridge->port()));
  // Connecting on the client side does not mean the bridge has registered it yet, so the test
  // waits for the count to reach 32 before trying one more.
  ASSERT_TRUE(testing::runLoopUntil([&] { return f.bridge->connectionCount() == 32; }));
  RawClient extra(f.bridge->port());
  EXPECT_TRUE(extra.waitClosed(std::chrono::seconds(5)));
  EXPECT_TRUE(extra.received().isEmpty());
  // The refused connection must neither be counted nor push out one of the earlier ones.
  EXPECT_EQ(f.bridge->connectionCount(), 32u);
  for (const auto& client : clients) EXPECT_TRUE(client->connected());
  // A finished connection makes room again.
  clients.front().reset();
  // Waits until the bridge has noticed the closed client, since a connection made before that
  // would still be over the limit. The full exchange that follows shows the freed place is usable.
  ASSERT_TRUE(testing::runLoopUntil([&] { return f.bridge->connectionCount() == 31; }));
  RawClient again(f.bridge->port());
  again.write(QByteArray::fromStdString(kBridgeToken + "\n" + requestLine(2, "tools/list")));
  EXPECT_TRUE(again.readLine().has_value());
}

// Tests both edges of the limits: 31 and 1025 characters are refused, 32 and 1024 accepted. The
// token of 40 characters plus a line feed has a permitted length, so it is refused for the line
// feed, which would end the token line early.
TEST(LocalMcpBridgeTest, StartRefusesPortsAndTokensOutsideTheLimits) {
  testing::ToolLoop loop;
  providers::ProviderContainer container{loop.executor};
  auto host = std::make_shared<ApplicationCommandHost>(
      std::make_shared<WorkspaceCommandDependencies>(workspaceWithoutProjects(), container),
      []() -> async::Task<void> { co_return; });
  EditorToolAccess access(EditorToolRegistry::application(std::move(host)));
  const struct {
    std::int64_t port;
    std::string token;
    bool accepted;
  } cases[] = {{65536, std::string(44, 't'), false},    {-1, std::string(44, 't'), false},
               {0, std::string(31, 't'), false},        {0, std::string(1025, 't'), false},
               {0, std::string(40, 't') + "\n", false}, {0, std::string(32, 't'), true},
               {0, std::string(1024, 't'), true}};
  for (const auto& c : cases) {
    if (c.accepted) {
      // Port 0 is allowed as a request for any free port, so the bound port must come back greater
      // than 0.
      auto bridge = LocalMcpBridge::start(loop.executor, access.server(), c.port, c.token);
      EXPECT_GT(bridge->port(), 0) << c.token.size();
      loop.run(bridge->close());
      continue;
    }
    try {
      (void)LocalMcpBridge::start(loop.executor, access.server(), c.port, c.token);
      ADD_FAILURE() << "accepted port " << c.port << " with a token of " << c.token.size();
    } catch (const timeline::ArgumentFailure& e) {
      // Every refusal gives the same text, whether the port or the token was at fault.
      EXPECT_EQ(e.message(), "MCP requires a valid port and a 32-1024 character token");
      EXPECT_EQ(std::string(e.what()).find(c.token), std::string::npos) << "the message never shows the token";
    }
  }
}

}  // namespace
}  // namespace velmor::integrations::mcp
