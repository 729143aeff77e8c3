/*
 * Drives AgentRun with scripted model turns and counted tools, then compares the final snapshot,
 * the event list, the stored session and the call counters with what is expected. A test queues
 * the model's turns, builds a start snapshot, starts the run and lets it settle before reading the
 * result. Where the moment of an action matters, a gate or a stalled stream holds the run at a
 * known point, and the test waits for a visible sign of that point before it cancels or writes.
 * The later tests begin from a session with a call already marked as started, or make a tool fail,
 * to show when a run waits instead of repeating work.
 */
#include <velmor_agent/run/agent_run.hpp>

#include <gtest/gtest.h>

#include "support/run_fixture.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent {
namespace {

using testing::answerText;
using testing::answerWithCalls;
using testing::callOf;
using testing::RunFixture;

using AgentRunTest = RunFixture;

AgentMessage user(const std::string& text) { return AgentMessage(MessageRole::user, text); }

// Hands out the results in order and repeats the last one for each further check, so a single
// failing result makes all checks fail. The list must not be empty, because front() is read
// without a test. Queue and counter are shared pointers: copies of the lambda draw from one queue,
// and the test can read the count afterwards.
AgentRun::CompletionCheck checkAnswering(std::vector<ToolResult> results, std::shared_ptr<int> calls) {
  auto queue = std::make_shared<std::vector<ToolResult>>(std::move(results));
  return [queue, calls](SessionSnapshot, CancellationToken) -> async::Task<ToolResult> {
    ToolResult next = queue->front();
    if (queue->size() > 1) queue->erase(queue->begin());
    ++*calls;
    co_return next;
  };
}

TEST_F(AgentRunTest, ATurnOfTextRaisesTheSequenceByFive) {
  adapter_.push({testing::text("Hel"), testing::text("lo"), testing::respond(ModelResponse({}, "Hello"))});
  const SessionSnapshot start = seed();
  auto run = startRun(start);
  const SessionSnapshot final = settle(run);
  EXPECT_EQ(final.status(), RunStatus::completed);
  // Measured against the seeded sequence, so the test does not depend on the number a session
  // begins with.
  EXPECT_EQ(final.sequence(), start.sequence() + 5);
  EXPECT_EQ(final.turns(), 1);
  EXPECT_EQ(final.history().back().text(), "Hello");
  EXPECT_EQ(events_, (std::vector<AgentEvent>{{AgentEventKind::state, "running"},
                                              {AgentEventKind::textDelta, "Hel"},
                                              {AgentEventKind::textDelta, "lo"},
                                              {AgentEventKind::message, "Hello"},
                                              {AgentEventKind::state, "completed"}}));
  // Compares whole snapshots, so a field changed after the last save would show up here.
  EXPECT_EQ(stored(), final);
  EXPECT_EQ(settledCalls_, 1);
  const Json report = run->diagnostics()->toJson();
  std::vector<std::string> stages;
  for (const Json& span : report["spans"]) stages.push_back(span["stage"]);
  // Looks only for presence; further spans or another order do not break the test.
  EXPECT_NE(std::find(stages.begin(), stages.end(), "model"), stages.end());
  EXPECT_NE(std::find(stages.begin(), stages.end(), "prepare"), stages.end());
}

TEST_F(AgentRunTest, PausesWithoutAModelCallWhenTheTurnsAreSpent) {
  // No turn is scripted, since 3 of 3 turns are used up and the run has to stop before it asks the
  // model.
  auto run = startRun(seed({user("go")}, {.turns = 3, .maxTurns = 3}));
  const SessionSnapshot final = settle(run);
  EXPECT_EQ(final.status(), RunStatus::paused);
  EXPECT_EQ(final.error(), "Model turn budget exhausted");
  EXPECT_TRUE(adapter_.requests().empty());
}

TEST_F(AgentRunTest, MapsFailuresToStatusAndKind) {
  // Each row scripts one way for a model turn to go wrong. 401 and 403 count as authentication
  // failures, while 500 counts as a connection failure. In the last row no tool "t" is registered;
  // the first call still gets an error result, so the run reaches the second turn, where c1
  // appears again.
  const struct {
    const char* name;
    testing::ScriptedTurn turn;
    const char* error;
    RunFailure failure;
    testing::ScriptedTurn next = {};  // a second turn, when the first calls a tool
  } cases[] = {
      {"blank answer", answerText(" \n "), "ModelProtocolException: Empty model response", RunFailure::protocol},
      {"401",
       {testing::failWith(ModelHttpException(401))},
       "Model endpoint returned HTTP 401",
       RunFailure::authentication},
      {"403",
       {testing::failWith(ModelHttpException(403))},
       "Model endpoint returned HTTP 403",
       RunFailure::authentication},
      {"500", {testing::failWith(ModelHttpException(500))}, "Model endpoint returned HTTP 500", RunFailure::connection},
      {"no final response", {testing::text("x")}, "Model stream ended without a final response", RunFailure::request},
      {"event after the response",
       {testing::respond(ModelResponse({}, "a")), testing::text("b")},
       "Model emitted an event after its final response",
       RunFailure::request},
      {"repeated call id", answerWithCalls({callOf("c1", "t"), callOf("c1", "t")}), "Duplicate tool call ID: c1",
       RunFailure::request},
      {"call id of an earlier turn", answerWithCalls({callOf("c1", "t")}), "Duplicate tool call ID: c1",
       RunFailure::request, answerWithCalls({callOf("c1", "t")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the session id "s1", so each gets a folder and a store of its own.
    testing::TemporaryFolder folder;
    FileSessionStore store(executor_, folder.path());
    // The adapter belongs to the fixture and outlives the case. A case has to use up the turns it
    // pushes, or the next one would receive them.
    adapter_.push(c.turn);
    if (!c.next.empty()) adapter_.push(c.next);
    SessionSnapshot start(
        SnapshotFields{.id = "s1", .runId = "r", .status = RunStatus::running, .history = {user("go")}});
    testing::runTask(executor_, store.save(start, std::nullopt));
    auto run = AgentRun::create({}, builder_, adapter_, {}, start, store, {});
    run->start();
    // An assertion rather than an expectation: the checks below make sense only for a settled run,
    // and the time limit keeps a hanging run from blocking the suite.
    ASSERT_TRUE(executor_.runUntil([&] { return run->isSettled(); }, std::chrono::seconds(30)));
    const SessionSnapshot final = run->snapshot();
    EXPECT_EQ(final.status(), RunStatus::failed);
    EXPECT_EQ(final.error(), c.error);
    EXPECT_EQ(final.failure(), c.failure);
  }
}

TEST_F(AgentRunTest, ACallIdOfAnEarlierRunIsFineAndBlankTextWithACallIsKept) {
  auto tool = testing::countedTool("t");
  // Messages 0 to 3 are the earlier run and index 4 is the user message that opens this one, which
  // is why runStart is 4. The c1 at index 1 therefore lies outside the range in which call ids
  // must be unique.
  const std::vector<AgentMessage> earlier = {
      user("old"), AgentMessage(MessageFields{.role = MessageRole::assistant, .calls = {callOf("c1", "t")}}),
      AgentMessage(MessageFields{.role = MessageRole::tool, .text = "{}", .callId = "c1"}),
      AgentMessage(MessageRole::assistant, "done"), user("go")};
  adapter_.push(answerWithCalls({callOf("c1", "t")}, " \n"));
  adapter_.push(answerText("finished"));
  auto run = startRun(seed(earlier, {.runStart = 4}), {tool.tool});
  const SessionSnapshot final = settle(run);
  EXPECT_EQ(final.status(), RunStatus::completed);
  EXPECT_EQ(*tool.calls, 1);
  // Index 5 is the first answer of this run. Blank text alone fails with a protocol error, but
  // beside a call it is a valid answer and is stored unchanged.
  EXPECT_EQ(final.history()[5].text(), " \n");
  // The result id joins session, run and call id, so the c1 of another run leads to a different
  // result id.
  EXPECT_EQ(final.history()[6].resultId(), R"(["s1","run-1","c1"])");
  EXPECT_TRUE(final.pending().empty());
}

TEST_F(AgentRunTest, CancellingDuringTheStreamEndsCancelled) {
  // The stall keeps the stream open after "a", so the run cannot finish by itself before the
  // cancel.
  adapter_.push({testing::text("a"), testing::Stall{}});
  auto run = startRun(seed({user("go")}, {.queued = {"later"}}));
  // The two events are the running state and the delta "a"; once both are there, the run is inside
  // the stream.
  runUntil([&] { return events_.size() >= 2; });
  auto cancelling = run->cancel();
  const SessionSnapshot final = settle(run);
  EXPECT_EQ(final.status(), RunStatus::cancelled);
  EXPECT_TRUE(final.stopRequested());
  EXPECT_TRUE(final.queued().empty());
  // A cancel is no failure: the error text is set, but the failure kind stays empty.
  EXPECT_EQ(final.failure(), std::nullopt);
  EXPECT_EQ(final.error(), "AgentCancelled");
  // The task returned by cancel() yields the same final snapshot that the run settled with.
  EXPECT_EQ(testing::runTask(executor_, std::move(cancelling)), final);
}

TEST_F(AgentRunTest, ACancelDuringTheCheckCancelsOutsideItCompletes) {
  for (const bool duringCheck : {false, true}) {
    SCOPED_TRACE(duringCheck);
    testing::TemporaryFolder folder;
    FileSessionStore store(executor_, folder.path());
    adapter_.push(answerText("done"));
    // The gate holds the check open, which lets the test choose on which side of the check's end
    // the cancel falls.
    auto gate = std::make_shared<async::Completer<>>();
    auto inCheck = std::make_shared<bool>(false);
    AgentRun::CompletionCheck check = [gate, inCheck](SessionSnapshot, CancellationToken) -> async::Task<ToolResult> {
      *inCheck = true;
      co_await gate->future();
      co_return ToolResult("accepted", false);
    };
    SessionSnapshot start(
        SnapshotFields{.id = "s1", .runId = "r", .status = RunStatus::running, .history = {user("go")}});
    testing::runTask(executor_, store.save(start, std::nullopt));
    auto run = AgentRun::create(check, builder_, adapter_, {}, start, store, {});
    run->start();
    runUntil([&] { return *inCheck; });
    // Filled at one of two places below, and declared out here so that the task outlives either
    // branch.
    std::optional<async::Task<SessionSnapshot>> cancelling;
    if (duringCheck) cancelling.emplace(run->cancel());
    gate->complete();
    // The check has returned; the run is finishing and waits for its evidence to be saved. A cancel
    // now changes nothing.
    if (!duringCheck) {
      // Proves that the late cancel really lands between the end of the check and the settling of
      // the run. On a settled run the case would show nothing about that gap.
      ASSERT_FALSE(run->isSettled());
      cancelling.emplace(run->cancel());
    }
    runUntil([&] { return run->isSettled(); });
    EXPECT_EQ(run->snapshot().status(), duringCheck ? RunStatus::cancelled : RunStatus::completed);
    // The late cancel leaves no trace, not even the stop request.
    EXPECT_EQ(run->snapshot().stopRequested(), duringCheck);
  }
}

TEST_F(AgentRunTest, AFailingCheckAddsOneNoticeThenPausesWhenTurnsRunOut) {
  auto checks = std::make_shared<int>(0);
  const ToolResult failing("1 difference", true, Json{{"differences", 1}});
  adapter_.push(answerText("first"));
  adapter_.push(answerText("second"));
  // Turn one answers "first", the check fails and a notice is added. Turn two answers "second",
  // the check fails again, and with 2 of 2 turns spent the run pauses. The one queued result
  // serves both checks.
  auto run = startRun(seed({user("go")}, {.maxTurns = 2}), {}, checkAnswering({failing}, checks));
  const SessionSnapshot final = settle(run);
  EXPECT_EQ(*checks, 2);
  EXPECT_EQ(final.status(), RunStatus::paused);
  EXPECT_EQ(final.error(), "Artifact verification has unresolved differences");
  ASSERT_TRUE(final.completionEvidence());
  // The first star opens the optional, which the assertion above has shown to be filled; the
  // second reaches the JSON behind it.
  EXPECT_EQ((**final.completionEvidence())["result"], failing.toJson());
  int notices = 0;
  for (const AgentMessage& m : final.history()) {
    if (m.runtimeNotice()) {
      ++notices;
      EXPECT_TRUE(
          m.text().starts_with("[Runtime artifact verification, not a new user request] {\"text\":\"1 "
                               "difference\""));
    }
  }
  // Two checks failed but there is one notice, as no model turn is left to read a second.
  EXPECT_EQ(notices, 1);
}

TEST_F(AgentRunTest, APassingCheckLeavesItsEvidence) {
  auto checks = std::make_shared<int>(0);
  adapter_.push(answerText("done"));
  auto run = startRun(seed(), {}, checkAnswering({ToolResult("accepted", false)}, checks));
  const SessionSnapshot final = settle(run);
  EXPECT_EQ(final.status(), RunStatus::completed);
  // Equality on the whole object also rules out extra keys in the evidence.
  EXPECT_EQ(**final.completionEvidence(),
            (Json{{"runId", "run-1"}, {"result", ToolResult("accepted", false).toJson()}}));
  // The check is announced like a tool, under the name completion_check, directly before the last
  // event.
  EXPECT_EQ(events_[events_.size() - 2], (AgentEvent{AgentEventKind::toolStarted, "completion_check"}));
}

TEST_F(AgentRunTest, AfterAFailedSaveNothingMoreIsWritten) {
  auto gate = std::make_shared<async::Completer<>>();
  // The gate stops the model's stream so that the foreign save happens while the run still holds
  // the older revision.
  adapter_.push({testing::Gate{gate}, testing::respond(ModelResponse({}, "done"))});
  const SessionSnapshot start = seed();
  auto run = startRun(start);
  runUntil([&] { return adapter_.requests().size() == 1; });
  // Another writer takes the next revisions behind the run's back.
  SessionSnapshot foreign = stored();
  foreign = foreign.update(SnapshotChanges(Json{{"revision", foreign.revision() + 1}, {"error", "foreign"}}));
  // The second argument is the revision the save expects to find. For the foreign snapshot that is
  // the stored one, so this save goes through and the run's next one conflicts.
  testing::runTask(executor_, store_.save(foreign, foreign.revision() - 1));
  gate->complete();
  const std::exception_ptr failure = settleFailure(run);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failureText(failure), "Session revision conflict: s1");
  // The run must not record its own failure over the other writer's session.
  EXPECT_EQ(stored(), foreign);
  // Settling is still reported once, even though the run ended with an exception.
  EXPECT_EQ(settledCalls_, 1);
}

TEST_F(AgentRunTest, RefusesARuntimeToolNameAndASecondStart) {
  auto clash = testing::countedTool("update_plan");
  // The inner handler checks the message and rethrows, so that the macro can check the type as
  // well. The refusal comes from create(), before anything is started.
  EXPECT_THROW(
      {
        try {
          (void)AgentRun::create({}, builder_, adapter_, {}, seed(), store_, {clash.tool});
        } catch (const AgentException& e) {
          EXPECT_STREQ(e.what(), "Reserved runtime tool name: update_plan");
          throw;
        }
      },
      AgentException);
  adapter_.push(answerText("x"));
  // seed() already ran as an argument of the refused create(), so the session is taken from the
  // store instead of being seeded again.
  auto run = startRun(stored());
  // The refused second start must not disturb the first, which still has to settle below.
  EXPECT_THROW(run->start(), AgentException);
  (void)settle(run);
}

// ---- pending calls ----

TEST_F(AgentRunTest, AnUnknownToolFinishesWithAnErrorAndTheOthersRun) {
  auto a = testing::countedTool("a");
  auto c = testing::countedTool("c");
  // The unknown name stands in the middle, so the test sees both that the call before it ran and
  // that the one after it was not skipped.
  adapter_.push(answerWithCalls({callOf("1", "a"), callOf("2", "nope"), callOf("3", "c")}));
  adapter_.push(answerText("done"));
  const SessionSnapshot final = settle(startRun(seed(), {a.tool, c.tool}));
  EXPECT_EQ(*a.calls, 1);
  EXPECT_EQ(*c.calls, 1);
  const auto& history = final.history();
  // User message, assistant message, three results and the final answer make six. The results
  // follow the order of the calls, which puts the one for "nope" at index 3.
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(ToolResult::fromJson(Json::parse(history[3].text())).text(), "Unknown tool: nope");
  EXPECT_TRUE(history[3].isError());
  EXPECT_EQ(final.status(), RunStatus::completed);
}

TEST_F(AgentRunTest, CancellingDuringTheSecondCallCancelsTheThird) {
  auto a = testing::countedTool("a");
  auto b = testing::countedTool("b");
  auto c = testing::countedTool("c");
  // Has to be set before the run starts, so that tool b waits inside its call until the test lets
  // it go on.
  b.gate->opens = std::make_shared<async::Completer<>>();
  adapter_.push(answerWithCalls({callOf("1", "a"), callOf("2", "b"), callOf("3", "c")}));
  auto run = startRun(seed(), {a.tool, b.tool, c.tool});
  runUntil([&] { return *b.calls == 1; });
  auto cancelling = run->cancel();
  // Opened only after the cancel. In the other order b could finish and c could start before the
  // stop request arrives.
  b.gate->opens->complete();
  const SessionSnapshot final = settle(run);
  EXPECT_EQ(*c.calls, 0);
  EXPECT_EQ(final.status(), RunStatus::cancelled);
  const ToolResult second = ToolResult::fromJson(Json::parse(final.history()[3].text()));
  // A call that was already running keeps its real result; the cancel does not overwrite it.
  EXPECT_EQ(second.text(), "ok: b");
  const ToolResult third = ToolResult::fromJson(Json::parse(final.history()[4].text()));
  EXPECT_EQ(third.text(), "Cancelled before execution by user");
  // The call that was skipped also gets a result, marked as not executed, so no call is left
  // unanswered and the pending list can be emptied.
  EXPECT_EQ(*third.data(), (Json{{"code", "cancelled"}, {"executed", false}}));
  EXPECT_TRUE(final.pending().empty());
}

// A session whose last answer called `tool` and was saved as started.
SessionSnapshot interrupted(const std::string& tool) {
  // The same call goes into the assistant message and into the pending record, and the record's id
  // is built from the session, run and call ids used here.
  const ToolCall call = callOf("c1", tool);
  return SessionSnapshot(SnapshotFields{
      .id = "s1",
      .runId = "run-1",
      .status = RunStatus::running,
      .history = {user("go"), AgentMessage(MessageFields{.role = MessageRole::assistant, .calls = {call}})},
      .pending = {CallRecord{call, R"(["s1","run-1","c1"])", CallStatus::started, {}}}});
}

TEST_F(AgentRunTest, AStartedCallWithoutRecoveryWaits) {
  auto plain = testing::countedTool("t");
  const SessionSnapshot start = interrupted("t");
  testing::runTask(executor_, store_.save(start, std::nullopt));
  // No model turn is queued: the run has to stop at the open call. It cannot tell whether the tool
  // took effect, so it neither runs it again nor invents a result.
  const SessionSnapshot final = settle(startRun(start, {plain.tool}));
  EXPECT_EQ(final.status(), RunStatus::waiting);
  EXPECT_EQ(final.error(), R"(Cannot establish outcome: ["s1","run-1","c1"])");
  EXPECT_EQ(final.pending()[0].status, CallStatus::started);
  EXPECT_EQ(*plain.calls, 0);
}

TEST_F(AgentRunTest, ANotStartedRecoveryPlansTheCallAgainAndRunsItOnce) {
  // Recovery answers that the call never took effect, which makes a repeat harmless. The counter
  // then shows one execution, and the result lands at index 2, right after the assistant message.
  auto recovers = testing::countedTool("t", [](ToolCall, ToolContext) -> async::Task<ToolRecovery> {
    co_return ToolRecovery{RecoveryStatus::notStarted, {}};
  });
  const SessionSnapshot start = interrupted("t");
  testing::runTask(executor_, store_.save(start, std::nullopt));
  adapter_.push(answerText("done"));
  const SessionSnapshot final = settle(startRun(start, {recovers.tool}));
  EXPECT_EQ(*recovers.calls, 1);
  EXPECT_EQ(final.status(), RunStatus::completed);
  EXPECT_EQ(ToolResult::fromJson(Json::parse(final.history()[2].text())).text(), "ok: t");
}

TEST_F(AgentRunTest, AFailingToolLeavesTheRunWaiting) {
  // The third argument makes the tool fail. That does not become an error result for the model,
  // because the tool may have done part of its work; the call stays started, as in an interrupted
  // session.
  auto broken = testing::countedTool("t", {}, true);
  adapter_.push(answerWithCalls({callOf("c1", "t")}));
  const SessionSnapshot final = settle(startRun(seed(), {broken.tool}));
  EXPECT_EQ(final.status(), RunStatus::waiting);
  EXPECT_EQ(final.error(), "Tool outcome requires reconciliation: tool broke");
  EXPECT_EQ(final.pending()[0].status, CallStatus::started);
}

// ---- plans ----

TEST_F(AgentRunTest, AnUnfinishedPlanSendsTheContinuationNotice) {
  // The extra pair of braces makes "steps" an array holding one object.
  const Json plan = {{"steps", {{{"step", "split"}, {"status", "in_progress"}}}}, {"checkpoint", "c"}};
  adapter_.push(answerWithCalls({callOf("p1", "update_plan", plan)}));
  adapter_.push(answerText("not yet"));
  // No tool is passed in, since update_plan is provided by the runtime. The plan call uses turn
  // one and the answer "not yet" turn two; with a step still in progress that answer does not
  // complete the run.
  const SessionSnapshot final = settle(startRun(seed({user("go")}, {.maxTurns = 2})));
  EXPECT_EQ(final.status(), RunStatus::paused);
  EXPECT_EQ(final.error(), "Unfinished plan; model turn budget exhausted");
}

}  // namespace
}  // namespace velmor::agent
