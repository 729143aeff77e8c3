/*
 * Drives the session manager through creating, prompting, cancelling and resuming sessions, with a
 * scripted model behind it. A wrapper around the fixture's store notes the snapshots the manager
 * saves, so the tests can see the state written when a run opens and not just the final one. Model
 * turns must be pushed before the prompt that uses them, and a run has to be settled before the
 * next prompt on its session.
 */
#include <velmor_agent/session/session_manager.hpp>

#include <gtest/gtest.h>

#include "support/run_fixture.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent {
namespace {

using testing::answerText;

// The file store, keeping every snapshot saved through it.
class RecordingStore final : public SessionStore {
 public:
  // Holds a reference only, so the wrapped store must outlive this object.
  explicit RecordingStore(SessionStore& inner) : inner_(inner) {}
  async::Task<std::optional<SessionSnapshot>> read(std::string id) override { return inner_.read(std::move(id)); }
  async::Task<void> save(SessionSnapshot snapshot, std::optional<std::int64_t> expected) override {
    // Recorded before the snapshot is moved on and before the inner store has answered, so a save
    // that is then refused is listed too.
    saved.push_back(snapshot);
    return inner_.save(std::move(snapshot), expected);
  }
  async::Task<SessionLease> acquire(std::string id) override { return inner_.acquire(std::move(id)); }
  async::Task<void> release(std::string id, SessionLease lease) override {
    return inner_.release(std::move(id), std::move(lease));
  }
  std::vector<SessionSnapshot> saved;

 private:
  SessionStore& inner_;
};

class SessionManagerTest : public testing::RunFixture {
 protected:
  SessionManagerTest() : recording_(store_), manager_({}, builder_, adapter_, recording_, {}) {}

  template <class T>
  T run(async::Task<T> task) {
    return testing::runTask(executor_, std::move(task));
  }
  // Gives an empty string on success, so a comparison with an expected message fails if the task
  // goes through.
  template <class T>
  std::string failureOf(async::Task<T> task) {
    try {
      (void)run(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Must be declared before manager_, which is constructed with it; members are built in
  // declaration order and destroyed in reverse.
  RecordingStore recording_;
  SessionManager manager_;
};

TEST_F(SessionManagerTest, CreateAndPromptStoreRevisionsZeroAndOne) {
  adapter_.push(answerText("hello"));
  const SessionSnapshot created = run(manager_.create("s1", "sys"));
  EXPECT_EQ(created.revision(), 0);
  auto agentRun = run(manager_.prompt("s1", "split the clip", "sys"));
  const SessionSnapshot final = settle(agentRun);
  EXPECT_EQ(final.status(), RunStatus::completed);
  // An ASSERT, because the lines below index the first two saves: the one from create and the one
  // that opens the run.
  ASSERT_GE(recording_.saved.size(), 2u);
  EXPECT_EQ(recording_.saved[0].revision(), 0);
  const SessionSnapshot& opened = recording_.saved[1];
  EXPECT_EQ(opened.revision(), 1);
  EXPECT_EQ(opened.status(), RunStatus::running);
  EXPECT_EQ(opened.runStart(), 0);
  // The prompt sets its own limit of 80, not the 20 a bare snapshot starts with.
  EXPECT_EQ(opened.maxTurns(), 80);
  ASSERT_EQ(opened.history().size(), 1u);
  EXPECT_EQ(opened.history()[0].text(), "split the clip");
  ASSERT_TRUE(opened.runId());
  EXPECT_EQ(opened.runId()->size(), 24u);
  // The lease went back when the run ended: the session can be prompted again.
  adapter_.push(answerText("again"));
  // The first run left a prompt and an answer at positions 0 and 1, so the second run starts at 2.
  EXPECT_EQ(settle(run(manager_.prompt("s1", "more", "sys"))).runStart(), 2);
}

TEST_F(SessionManagerTest, ASecondPromptWaitsForTheRunAndItsEnd) {
  auto gate = std::make_shared<async::Completer<>>();
  // The gate holds the model's turn open, which keeps the first run, and with it the session's
  // lease, alive during the refusals below.
  adapter_.push({testing::Gate{gate}, testing::respond(ModelResponse({}, "done"))});
  (void)run(manager_.create("s1", "sys"));
  auto first = run(manager_.prompt("s1", "one", "sys"));
  EXPECT_EQ(failureOf(manager_.prompt("s1", "two", "sys")), "Session already has a writer: s1");
  // Whitespace alone counts as empty. This message, and the one about maxTurns, appear while
  // another writer holds the session, so arguments are checked before the lease.
  EXPECT_EQ(failureOf(manager_.prompt("s1", " \n", "sys")), "Empty prompt");
  EXPECT_EQ(failureOf(manager_.resume("s1", 0)), "maxTurns must be positive");
  gate->complete();
  (void)settle(first);

  // A run that ended paused must be resumed first.
  SessionSnapshot last = stored();
  // Written straight to the store, past the manager; the revision goes up by one and the save
  // names the previous revision as the expected one.
  const SessionSnapshot paused =
      last.update(SnapshotChanges(Json{{"revision", last.revision() + 1}, {"status", "paused"}}));
  run(store_.save(paused, last.revision()));
  EXPECT_EQ(failureOf(manager_.prompt("s1", "two", "sys")), "Resume the unfinished run before starting another");
  EXPECT_EQ(failureOf(manager_.prompt("nobody", "x", "sys")), "Session not found: nobody");
}

TEST_F(SessionManagerTest, ResumesOnlyUnfinishedRuns) {
  (void)run(manager_.create("s1", "sys"));
  EXPECT_EQ(failureOf(manager_.resume("s1", 80)), "No unfinished execution");
  adapter_.push({testing::Stall{}});
  auto first = run(manager_.prompt("s1", "one", "sys"));
  // Waits until the request has reached the model, so the cancel hits a run in the middle of its
  // call.
  runUntil([&] { return adapter_.requests().size() == 1; });
  auto cancelling = first->cancel();
  EXPECT_EQ(settle(first).status(), RunStatus::cancelled);

  // The count before resuming is the index of the next save, which is the snapshot that opens the
  // resumed run.
  const std::size_t before = recording_.saved.size();
  auto resumed = run(manager_.resume("s1", 90));
  // A reference into the saved list, so it is read before settle, whose further saves could make
  // the list move its elements.
  const SessionSnapshot& opened = recording_.saved.at(before);
  // The stop request outlives the cancelled run, so resuming ends as cancelled again without a
  // scripted turn.
  EXPECT_TRUE(opened.stopRequested());
  EXPECT_EQ(opened.maxTurns(), 90);
  EXPECT_EQ(opened.status(), RunStatus::running);
  EXPECT_EQ(settle(resumed).status(), RunStatus::cancelled);

  // Unlike a paused run, a cancelled one does not block a new prompt; once that completes, nothing
  // is left to resume.
  adapter_.push(answerText("done"));
  EXPECT_EQ(settle(run(manager_.prompt("s1", "two", "sys"))).status(), RunStatus::completed);
  EXPECT_EQ(failureOf(manager_.resume("s1", 80)), "No unfinished execution");
}

TEST_F(SessionManagerTest, RefusesDuplicateToolsAndEmptyIds) {
  auto a = testing::countedTool("a");
  // The same tool twice means two tools of one name, which the constructor refuses.
  EXPECT_THROW(SessionManager({}, builder_, adapter_, store_, {a.tool, a.tool}), AgentException);
  EXPECT_EQ(failureOf(manager_.create("", "sys")), "Invalid session identity or depth");
  const std::string id = SessionManager::randomId();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(id, SessionManager::randomId());
}

}  // namespace
}  // namespace velmor::agent
