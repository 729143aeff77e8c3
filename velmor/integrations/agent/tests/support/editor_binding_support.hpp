#pragma once
// The smallest application a binding's tests need, over real editing sessions of project folders:
// timelines by (project id, timeline id), leases that check the session and the project folder's
// manifest as the workspace's do, sequence dispatchers over each session's command host shared
// with a reference count per holder, and an application dispatcher over a host of the application
// operations. A real workspace replaces all of it.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/session_fixture.hpp"
#include <velmor/integrations/agent/editor_agent_binding.hpp>
#include <velmor_agent/session/session_snapshot.hpp>
#include <velmor_editor/session/editor_session.hpp>

namespace velmor::integrations::agent::testing {

// Answers the application operations: "timeline.open" and "timeline.create" succeed (the created
// timeline is "t-new"), "project.create" fails as a host whose outcome is not known, every other
// one succeeds with no data.
class RecordingApplicationHost final : public editor::EditorCommandHost {
 public:
  [[nodiscard]] std::vector<editor::EditorOperation> supportedOperations() const override;
  async::Task<editor::CommandResult> execute(std::shared_ptr<const editor::EditorCommand> command,
                                             editor::CommandContext context) override;
  std::vector<std::string> operationIds;
};

class FixtureWorkspace final : public EditorAgentWorkspace {
 public:
  struct Timeline {
    editor::EditorSession* session;
    std::filesystem::path projectFolder;
    std::string manifestProjectId;
  };

  FixtureWorkspace();
  // The fixture's session serves (projectId, timelineId).
  void add(const std::string& projectId, const std::string& timelineId, editor::testing::SessionFixture& fixture);

  async::Task<void> openTimeline(std::string projectId, std::string timelineId) override;
  async::Task<std::shared_ptr<EditorAgentTimelineLease>> leaseTimeline(std::string projectId,
                                                                       std::string timelineId) override;
  std::shared_ptr<tools::EditorToolDispatcher> applicationDispatcher() override { return application; }

  // As another holder (an MCP workspace) would: one more reference to the sequence's dispatcher.
  std::shared_ptr<tools::EditorToolDispatcher> hold(editor::EditorSession& session, const std::string& sequence);
  // Holders of the dispatcher; 0 once it was given back for the last time.
  [[nodiscard]] int references(const std::shared_ptr<tools::EditorToolDispatcher>& dispatcher) const;
  // The session's dispatcher of the sequence, null when there is none.
  [[nodiscard]] std::shared_ptr<tools::EditorToolDispatcher> dispatcherOf(editor::EditorSession& session,
                                                                          const std::string& sequence) const;

  std::shared_ptr<RecordingApplicationHost> applicationHost = std::make_shared<RecordingApplicationHost>();
  std::shared_ptr<tools::EditorToolDispatcher> application;
  std::map<std::pair<std::string, std::string>, Timeline> timelines;
  int leasesTaken = 0;
  int leasesReleased = 0;

  // Per session: each sequence's dispatcher, and each dispatcher's holders.
  struct SessionTools {
    std::map<std::string, std::shared_ptr<tools::EditorToolDispatcher>> bySequence;
    std::map<tools::EditorToolDispatcher*, int> references;
  };
  std::map<editor::EditorSession*, SessionTools> tools;
};

// Turns every executor (each session fixture has its own) and waits for their workers' replies
// until `done` holds; false after `limit`.
bool pumpExecutors(const std::vector<async::ManualExecutor*>& executors, const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

template <class T>
T finishOn(const std::vector<async::ManualExecutor*>& executors, async::Task<T> task) {
  if (!pumpExecutors(executors, [&] { return task.done(); })) throw std::runtime_error("the task did not finish");
  return task.result();
}

// A run's messages: the user's prompt, then the calls and their results as the run loop keeps them.
class RunHistory {
 public:
  explicit RunHistory(std::vector<async::ManualExecutor*> executors, std::string prompt = "Edit the clips");
  // Validates and executes the tool as the run loop does, then records the call and its result; a
  // failing execution is rethrown and records nothing.
  velmor::agent::ToolResult call(const std::vector<AgentTool>& tools, const std::string& name, editor::Json arguments);
  // Records a call and the result it had, without running it.
  void record(const std::string& name, editor::Json arguments, const velmor::agent::ToolResult& result);
  // A new run begins here: its start is the next message, a new user prompt.
  void beginRun(std::string prompt);
  [[nodiscard]] velmor::agent::SessionSnapshot snapshot() const;
  // The acceptance's check of this run, to its end.
  velmor::agent::ToolResult check(const velmor::agent::AgentRun::CompletionCheck& check);

  std::vector<async::ManualExecutor*> executors;
  std::vector<velmor::agent::AgentMessage> messages;
  std::int64_t runStart = 0;
  velmor::agent::CancellationToken token;

 private:
  int nextCall_ = 0;
};

[[nodiscard]] const AgentTool& toolNamed(const std::vector<AgentTool>& tools, const std::string& name);

}  // namespace velmor::integrations::agent::testing
