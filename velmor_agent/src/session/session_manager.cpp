/*
 * Creates sessions and starts or resumes their runs. prompt and resume both lead to open, which
 * takes the session's lease, checks the stored snapshot, saves it as running under the next
 * revision and then starts an AgentRun. The run gets a release callback that gives the lease back;
 * if anything fails before the run exists, open gives it back itself.
 */
#include <velmor_agent/session/session_manager.hpp>

#include <set>

#include <velmor_agent/errors.hpp>
#include <velmor_agent/storage/journal.hpp>

namespace velmor::agent {

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

SessionManager::SessionManager(AgentRun::CompletionCheck completionCheck, const HarnessContextBuilder& builder,
                               const ModelAdapter& adapter, SessionStore& store, std::vector<AgentTool> tools)
    : completionCheck_(std::move(completionCheck)),
      builder_(builder),
      adapter_(adapter),
      store_(store),
      tools_(std::move(tools)) {
  // Tool names must be unique; insert reports false for the second use of a name.
  std::set<std::string> names;
  for (const AgentTool& tool : tools_) {
    if (!names.insert(tool.name()).second) throwArgument("Duplicate tool names");
  }
}

std::string SessionManager::randomId() { return newJournalGeneration(); }

async::Task<SessionSnapshot> SessionManager::create(std::string sessionId, std::string system) {
  if (sessionId.empty()) throwArgument("Invalid session identity or depth");
  SessionSnapshot snapshot(SnapshotFields{.id = sessionId, .system = std::move(system)});
  // Passing no expected revision says that the session must not exist yet; FileSessionStore then
  // accepts only revision 0 on an empty journal.
  auto saving = store_.save(snapshot, std::nullopt);
  co_await saving;
  co_return snapshot;
}

async::Task<std::shared_ptr<AgentRun>> SessionManager::prompt(std::string sessionId, std::string text,
                                                              std::string system) {
  return open(std::move(sessionId), defaultPromptTurns, std::move(text), std::move(system));
}

async::Task<std::shared_ptr<AgentRun>> SessionManager::resume(std::string sessionId, std::int64_t maxTurns) {
  return open(std::move(sessionId), maxTurns, std::nullopt, std::nullopt);
}

// The presence of text picks the path: with it a new run begins, without it the stored one goes
// on. A caller that passes text must pass system too, since it is dereferenced unchecked.
async::Task<std::shared_ptr<AgentRun>> SessionManager::open(std::string sessionId, std::int64_t maxTurns,
                                                            std::optional<std::string> text,
                                                            std::optional<std::string> system) {
  if (maxTurns < 1) throwArgument("maxTurns must be positive");
  if (text && blank(*text)) throwArgument("Empty prompt");
  auto acquiring = store_.acquire(sessionId);
  SessionLease lease = co_await acquiring;
  // co_await isn't allowed inside a catch handler, so the error is kept here and the lease is
  // released after the block.
  std::exception_ptr failure;
  std::shared_ptr<AgentRun> run;
  try {
    const std::optional<SessionSnapshot> stored = co_await store_.read(sessionId);
    if (!stored) throwState("Session not found: " + sessionId);
    SnapshotChanges changes;
    if (!text) {
      if (!stored->runId() || stored->status() == RunStatus::completed) throwState("No unfinished execution");
      changes.set("maxTurns", maxTurns);
    } else {
      const RunStatus status = stored->status();
      if (!stored->pending().empty() || !stored->queued().empty() || status == RunStatus::paused ||
          status == RunStatus::waiting || status == RunStatus::running) {
        throwState("Resume the unfinished run before starting another");
      }
      std::vector<AgentMessage> history = stored->history();
      // The index the new user message will get: with 4 messages stored, runStart is 4 and the
      // prompt lands at index 4.
      const auto runStart = static_cast<std::int64_t>(history.size());
      history.emplace_back(MessageRole::user, *text);
      changes.set("runId", randomId())
          .set("system", *system)
          .set("runStart", runStart)
          .set("turns", 0)
          .set("stopRequested", false)
          .set("childSessionIds", Json::array())
          .set("delegatedTurns", 0)
          .set("maxTurns", maxTurns)
          .set("error", nullptr)
          .set("failure", nullptr);
      changes.history(std::move(history));
    }
    changes.set("revision", stored->revision() + 1).set("status", "running").set("completionEvidence", nullptr);
    // The status was just overwritten with running, so a cancelled run carries its cancellation on
    // in stopRequested.
    if (!text && stored->status() == RunStatus::cancelled) changes.set("stopRequested", true);
    const SessionSnapshot opened = stored->update(changes);
    // Expecting the revision that was read catches a change in between: a stored 7 is saved as 8
    // only if the store still holds 7.
    auto saving = store_.save(opened, stored->revision());
    co_await saving;
    SessionStore* store = &store_;
    // The id and lease are copied into the callback, but the store is held by pointer and must
    // outlive the run.
    auto release = [store, sessionId, lease]() -> async::Task<> { return store->release(sessionId, lease); };
    run = AgentRun::create(completionCheck_, builder_, adapter_, std::move(release), opened, store_, tools_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto releasing = store_.release(sessionId, lease);
    co_await releasing;
    std::rethrow_exception(failure);
  }
  run->start();
  co_return run;
}

}  // namespace velmor::agent
