#pragma once
// A run's world for the tests: a real file store in a temporary folder, a manual executor, a
// scripted model, test tools, and the events a run emitted.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "scripted_model.hpp"
#include <velmor_agent/run/agent_run.hpp>
#include <velmor_agent/storage/file_session_store.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::agent::testing {

// A tool whose every call is counted; its outcome comes from `outcome` (by default "ok: <name>").
struct CountedTool {
  std::shared_ptr<int> calls;
  std::shared_ptr<Gate> gate;  // when its completer is set, each call waits for it
  AgentTool tool;
};
CountedTool countedTool(const std::string& name, AgentTool::Recover recover = {}, bool throws = false);

ToolCall callOf(const std::string& id, const std::string& tool, Json arguments = Json::object());
ScriptedTurn answerWithCalls(std::vector<ToolCall> calls, std::string text = "");
ScriptedTurn answerText(std::string text);

class RunFixture : public ::testing::Test {
 protected:
  RunFixture() : store_(executor_, folder_.path()) {}

  // Stores revision 0 of a running session with `history` and returns it.
  SessionSnapshot seed(std::vector<AgentMessage> history = {AgentMessage(MessageRole::user, "go")},
                       SnapshotFields fields = {});
  std::shared_ptr<AgentRun> startRun(const SessionSnapshot& snapshot, std::vector<AgentTool> tools = {},
                                     AgentRun::CompletionCheck check = {});
  // Runs until the run settles; its final snapshot (ADD_FAILURE and the current one on failure).
  SessionSnapshot settle(const std::shared_ptr<AgentRun>& run);
  std::exception_ptr settleFailure(const std::shared_ptr<AgentRun>& run);
  SessionSnapshot stored(const std::string& id = "s1");
  void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(executor_.runUntil(done, std::chrono::seconds(30))); }

  TemporaryFolder folder_;
  async::ManualExecutor executor_;
  FileSessionStore store_;
  ScriptedModelAdapter adapter_;
  HarnessContextBuilder builder_;
  std::vector<AgentEvent> events_;
  std::vector<async::StreamSubscription<AgentEvent>> subscriptions_;
  int settledCalls_ = 0;
};

}  // namespace velmor::agent::testing
