// The official MCP client SDK (pinned in scripts/node) against the endpoint over a real loopback
// socket: socket_client.mjs sends the token line first, then speaks MCP through the SDK.
#include <filesystem>

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include "workspace_fixture.hpp"
#include <velmor/integrations/mcp/local_mcp_bridge.hpp>
#include <velmor/integrations/mcp/mcp_settings.hpp>
#include <velmor/integrations/mcp/tool_registry.hpp>

namespace velmor::integrations::mcp {
namespace {

// Covers the whole path in one run: a separate Node process connects, sends the token and talks to
// both the application and a sequence workspace served by this process.
TEST(McpEndpointOfficialClient, TheSdkClientSpeaksToTheEndpointOverTheTokenSocket) {
  ASSERT_TRUE(
      std::filesystem::exists(std::filesystem::path(VELMOR_NODE_DIR) / "node_modules/@modelcontextprotocol/sdk"))
      << "the client SDK is not installed: run scripts/setup (npm ci in scripts/node)";
  testing::ToolLoop loop;
  testing::ProjectFixture project(loop);
  testing::TestWorkspace workspace(project);
  workspace.show(workspace.openState("t"));
  providers::ProviderContainer container{loop.executor};
  auto host = std::make_shared<ApplicationCommandHost>(
      std::make_shared<WorkspaceCommandDependencies>(std::shared_ptr<ApplicationWorkspace>(&workspace, [](auto*) {}),
                                                     container),
      []() -> async::Task<void> { co_return; });
  auto access = std::make_shared<EditorToolAccess>(EditorToolRegistry::application(std::move(host)));
  // Has to happen before the dispatcher list is read below, because attaching is what adds the
  // sequence workspaces.
  access->attach(project.openSession("t"), "p");
  const std::string token = generateMcpToken();
  // Port 0 lets the system pick a free port; the client learns the real one from bridge->port().
  auto bridge = LocalMcpBridge::start(loop.executor, access->server(), 0, token);

  QProcess node;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("VELMOR_MCP_PORT", QString::number(bridge->port()));
  environment.insert("VELMOR_MCP_TOKEN", QString::fromStdString(token));
  // Index 0 is the application workspace and attached sequences are appended after it, so index 1
  // is the first sequence.
  environment.insert("VELMOR_MCP_SEQUENCE", QString::fromStdString(access->registry().dispatchers()[1].first));
  node.setProcessEnvironment(environment);
  // Merging standard error into the output puts the script's own diagnostics into the failure
  // messages below.
  node.setProcessChannelMode(QProcess::MergedChannels);
  node.start("node", {VELMOR_MCP_SOCKET_CLIENT_SCRIPT, VELMOR_NODE_DIR});
  ASSERT_TRUE(node.waitForStarted(10000));
  // The loop has to keep running while the client works, since the bridge answers on it. A
  // blocking wait for the process would leave its requests unanswered.
  ASSERT_TRUE(testing::runLoopUntil([&] { return node.state() == QProcess::NotRunning; }, std::chrono::seconds(60)))
      << "the client did not finish";
  const std::string output = node.readAll().toStdString();
  EXPECT_EQ(node.exitCode(), 0) << output;
  EXPECT_NE(output.find("all checks passed"), std::string::npos) << output;
  // The bridge closes first, so no client can reach the dispatchers while they are being disposed.
  loop.run(bridge->close());
  loop.run(access->dispose());
}

}  // namespace
}  // namespace velmor::integrations::mcp
