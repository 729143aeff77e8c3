// The official MCP client SDK (pinned in scripts/node) drives the stdio host program through
// mcp_client.mjs; the script prints one line per check and exits non-zero on the first failure.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ScriptRun {
  int status = -1;
  std::string output;
};

ScriptRun runClientScript() {
  const std::string command =
      std::string("node '") + VELMOR_MCP_CLIENT_SCRIPT + "' '" + VELMOR_MCP_HOST + "' '" + VELMOR_NODE_DIR + "' 2>&1";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) run.output += buffer.data();
  run.status = ::pclose(pipe);
  return run;
}

TEST(McpOfficialClient, TheSdkClientSpeaksToTheServerOverStdio) {
  ASSERT_TRUE(
      std::filesystem::exists(std::filesystem::path(VELMOR_NODE_DIR) / "node_modules/@modelcontextprotocol/sdk"))
      << "the client SDK is not installed: run scripts/setup (npm ci in scripts/node)";
  const ScriptRun run = runClientScript();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("all checks passed"), std::string::npos) << run.output;
}

}  // namespace
