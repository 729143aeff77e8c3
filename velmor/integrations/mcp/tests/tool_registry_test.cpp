// The application's tool workspaces following the open project and timeline, over a real project
// folder and real sessions, read through the MCP server the endpoint serves.
#include <velmor/integrations/mcp/tool_registry.hpp>

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"
#include <velmor/integrations/mcp/editor_tools.hpp>
#include <velmor_mcp/mcp_server.hpp>

namespace velmor::integrations::mcp {
namespace {

using testing::requestLine;

// Members are declared in the order they depend on each other: the project needs the loop and the
// workspace needs the project. The container comes last, so it is destroyed before anything its
// providers may use.
struct RegistryFixture {
  testing::ToolLoop loop;
  testing::ProjectFixture project{loop};
  std::shared_ptr<testing::TestWorkspace> workspace = std::make_shared<testing::TestWorkspace>(project);
  std::unique_ptr<providers::ProviderContainer> container;

  // The empty state is shown before the container exists, so the access is built with no project
  // open and later states reach it as changes.
  RegistryFixture() {
    workspace->show(ApplicationProjectState{});
    container = std::make_unique<providers::ProviderContainer>(
        loop.executor, std::vector<providers::Override>{applicationWorkspaceProvider.overrideWithValue(workspace)});
    (void)access();  // built before the states below, as the application builds it at start-up
  }
  ~RegistryFixture() {
    // Disposal is a task and needs the loop to finish it. It runs before the reset because
    // `access()` reads through the container.
    loop.run(access().dispose());
    container.reset();
  }
  EditorToolAccess& access() { return *container->read(applicationToolAccessProvider); }
  // Shows the state and lets the refresh it starts attach.
  void show(ApplicationProjectState state) {
    workspace->show(std::move(state));
    // The predicate never holds, so the loop simply turns for the 50 ms. A refresh that took
    // longer would leave `ids()` giving the previous list.
    testing::runLoopUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> ids;
    for (const auto& workspace : access().workspaces()) ids.push_back(workspace.workspaceId);
    return ids;
  }
  // One request through a fresh connection of the access's server.
  project::Json request(const std::string& method, project::Json params = project::Json::object()) {
    auto connection = access().server()->connect();
    std::string line = requestLine(1, method, std::move(params));
    line.pop_back();
    return *loop.run(connection->handleJson(line));
  }
};

// The id a timeline workspace is expected to have: key("t", "b", 3) gives ["p","t","b",3] as JSON
// text.
std::string key(const char* timeline, const char* sequence, int generation) {
  return project::writeJson(project::Json::array({"p", timeline, sequence, generation}));
}

// Each attach takes the next generation: 1 for "t", 2 for "u", then 3 when "t" opens again. An id
// taken from the first opening therefore does not match the third.
TEST(ToolRegistryTest, TheWorkspacesFollowTheOpenTimelineWithANewGenerationEachTime) {
  RegistryFixture f;
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"application"})) << "no project open";
  f.show(f.workspace->openState("t"));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"application", R"(["p","t","main",1])", R"(["p","t","b",1])"}));
  EXPECT_EQ(f.workspace->kept, 1) << "the open timeline's session is kept";
  f.show(f.workspace->openState("u"));
  EXPECT_EQ(f.ids()[1], key("u", "main", 2));
  f.show(f.workspace->openState("t"));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"application", key("t", "main", 3), key("t", "b", 3)}));

  // Timeline "t" is open at this point, so only the old generation can make the call fail. The
  // refusal arrives as structured content of a normal result, not as a protocol error.
  const project::Json stale =
      f.request("tools/call", {{"name", "selection.query"}, {"arguments", {{"workspaceId", key("t", "main", 1)}}}});
  const project::Json& content = stale.at("result").at("structuredContent");
  EXPECT_EQ(content.at("code"), "unknownWorkspace");
  EXPECT_EQ(content.at("message"), "Workspace is unavailable");
  const project::Json current =
      f.request("tools/call", {{"name", "selection.query"}, {"arguments", {{"workspaceId", key("t", "main", 3)}}}});
  EXPECT_EQ(current.at("result").at("structuredContent").at("status"), "succeeded");

  // Closing the project leaves the application workspace alone and brings the count of kept
  // sessions back from 1 to 0.
  f.show(ApplicationProjectState{});
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"application"}));
  EXPECT_EQ(f.workspace->kept, 0);
}

// Both states name the same timeline. If the busy one were remembered as already followed, the
// second would look unchanged and the list would stay at 1 instead of growing to 3: the
// application, "main" and "b".
TEST(ToolRegistryTest, BusyStatesDoNotReattachAndTheFirstStateAfterThemDoes) {
  RegistryFixture f;
  ApplicationProjectState busy = f.workspace->openState("t");
  busy.projectBusy = true;
  f.show(busy);
  EXPECT_EQ(f.ids().size(), 1u);
  f.show(f.workspace->openState("t"));
  EXPECT_EQ(f.ids().size(), 3u);
}

// The second state equals the first, so the replacement has to come from noticing the closed
// session. The new attach counts as generation 2 although the timeline is the same.
TEST(ToolRegistryTest, ASessionClosedBehindTheProvidersBackIsReplaced) {
  RegistryFixture f;
  f.show(f.workspace->openState("t"));
  const std::shared_ptr<testing::SessionAdapter> first = f.workspace->session("t");
  f.loop.run(first->close());
  f.show(f.workspace->openState("t"));
  EXPECT_EQ(f.workspace->invalidated, 1);
  ASSERT_NE(f.workspace->session("t"), first);
  EXPECT_EQ(f.access().registry().session(), f.workspace->session("t"));
  EXPECT_EQ(f.ids()[1], key("t", "main", 2));
}

TEST(ToolRegistryTest, DetachingReleasesTheRegistrysHoldButNotTheAssistants) {
  RegistryFixture f;
  f.show(f.workspace->openState("t"));
  const std::shared_ptr<testing::SessionAdapter> session = f.workspace->session("t");
  const auto assistant = editorToolsFor(session, timeline::SequenceId("main"));
  // Two holders show that the registry and the assistant share one set of tools for this session
  // and sequence.
  EXPECT_EQ(editorToolHolders(*session, *assistant), 2u);
  f.show(ApplicationProjectState{});
  // The registry lets go asynchronously, so the test waits for the count to drop; the check after
  // it reports a wait that ran out.
  testing::runLoopUntil([&] { return editorToolHolders(*session, *assistant) == 1; });
  EXPECT_EQ(editorToolHolders(*session, *assistant), 1u);
  // The remaining hold must keep the tools usable, not merely allocated.
  EXPECT_EQ(f.loop.run(assistant->invoke("selection.query", project::Json::object(), {"q", "", {}})).status(),
            editor::CommandStatus::succeeded);
  // The test gives back its own hold while the loop and the session still exist.
  f.loop.run(releaseEditorTools(*session, assistant));
}

}  // namespace
}  // namespace velmor::integrations::mcp
