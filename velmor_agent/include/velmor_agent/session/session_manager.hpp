#pragma once
// Where agent sessions are created and their runs started or resumed: one adapter, one harness
// builder, one store and one tool set. Each prompt or resume takes the session's write lease,
// checks that the session allows it, stores the run's opening revision and hands the session to
// a new AgentRun, which releases the lease when it ends. Holds no mutable state; the adapter,
// builder and store must outlive it and its runs.

#include <memory>
#include <string>
#include <vector>

#include <velmor_agent/run/agent_run.hpp>

namespace velmor::agent {

class SessionManager {
 public:
  // AgentException(argument, "Duplicate tool names").
  SessionManager(AgentRun::CompletionCheck completionCheck, const HarnessContextBuilder& builder,
                 const ModelAdapter& adapter, SessionStore& store, std::vector<AgentTool> tools);

  // Stores a new, empty session (revision 0); AgentException(argument, "Invalid session identity
  // or depth") for an empty id; the store refuses one that exists.
  [[nodiscard]] async::Task<SessionSnapshot> create(std::string sessionId, std::string system);
  // A new run with the prompt appended, at most 80 model turns.
  [[nodiscard]] async::Task<std::shared_ptr<AgentRun>> prompt(std::string sessionId, std::string text,
                                                              std::string system);
  // Continues the session's unfinished run with a new turn limit.
  [[nodiscard]] async::Task<std::shared_ptr<AgentRun>> resume(std::string sessionId, std::int64_t maxTurns);

  // 18 secure random bytes in Base64url: 24 characters.
  [[nodiscard]] static std::string randomId();

 private:
  async::Task<std::shared_ptr<AgentRun>> open(std::string sessionId, std::int64_t maxTurns,
                                              std::optional<std::string> text, std::optional<std::string> system);

  AgentRun::CompletionCheck completionCheck_;
  const HarnessContextBuilder& builder_;
  const ModelAdapter& adapter_;
  SessionStore& store_;
  std::vector<AgentTool> tools_;
};

}  // namespace velmor::agent
