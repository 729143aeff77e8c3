// The editor execution binding over a session with a real kernel and a runtime session that the
// test answers.
#include <velmor_execution/editor_execution.hpp>

#include <gtest/gtest.h>

#include "support/async_outcome.hpp"
#include "support/scripted_runtime_session.hpp"
#include "support/test_editor_session.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_execution/execution_error.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::execution::test {
namespace {

using project::Json;
using Status = ExecutionSyncStatus;
// The fixture's shown sequence and the id that edit() puts in its announcements carry the same
// text, which lets an edit's context count for this sequence. An announcement naming "elsewhere"
// does not.
const timeline::SequenceId sequenceId("seq");

// Both four-second clips use payload "p", so the single media binding that prepareMedia supplies
// covers the whole storyline.
TestEditorSession makeSession() {
  Builder b;
  b.storyline("main", {"a", "b"});
  b.clipAt("a", 0, 4 * second, 4 * second, payload("p"));
  b.clipAt("b", 0, 4 * second, 4 * second, payload("p"));
  return TestEditorSession(b.kernel());
}

// Member order matters: execution is built from the executor, session and runtime, and its host
// lambdas read shown, held and the counters, so these are declared before it and outlive it.
class BindingTest : public ::testing::Test {
 protected:
  BindingTest() {
    subscription = execution.states().listen([this](const ExecutionSyncState& s) { statuses.push_back(s.status); });
  }
  // The listener writes to statuses, which is destroyed before execution, so the subscription is
  // cancelled first. Shutting down the executor afterwards happens while every member still
  // exists.
  ~BindingTest() override {
    subscription.cancel();
    executor.shutdown();
  }

  // A kernel edit announced by the session, made inside an edit of the sequence.
  void edit(const std::string& operation = "trim") {
    // The edit is built on a fork of the current version. The kernel has to publish it before the
    // session announces the change, or a run started by the announcement would find the old
    // version current.
    auto& kernel = session.kernel();
    auto tx = kernel.forkVersion(kernel.current());
    const auto& q = kernel.current()->sharedQuery();
    const auto a = *q.elementById(timeline::ElementId("a"));
    // Each call takes 1/24 s off clip "a" as it stands now, so repeated edits keep giving a
    // different duration: 4 s, then 95/24 s, then 94/24 s.
    tx.rippleTrim(a, timeline::RationalTime::timelineTicks(q.element(a).duration() - second / 24));
    (void)kernel.publishPreview(tx.finishPreview());
    session.changed(Json{{"operation", operation}, {"sequenceId", "seq"}});
  }
  // Synchronisation work is queued, so the executor must run before a call can be found. With no
  // call, the expectation fails and an empty one is returned, letting the test report the failure
  // instead of dereferencing null.
  std::shared_ptr<ScriptedRuntimeSession::Call> sent() {
    executor.runUntilIdle();
    auto call = runtime.next();
    EXPECT_NE(call, nullptr);
    return call ? call : std::make_shared<ScriptedRuntimeSession::Call>();
  }
  // The second run delivers the answer to the waiting code. Without it, state and results would
  // still be those from before the acknowledgement.
  void ack(std::int64_t revision) {
    ScriptedRuntimeSession::ack(*sent(), revision);
    executor.runUntilIdle();
  }

  async::ManualExecutor executor;
  TestEditorSession session = makeSession();
  ScriptedRuntimeSession runtime;
  std::optional<timeline::SequenceId> shown = sequenceId;
  bool held = false;
  // Counts the runs that got as far as asking for media, which shows whether a synchronize() call
  // was joined to earlier work or did its own.
  int prepares = 0;
  int detached = 0;
  EditorExecution execution{executor, session, runtime, native_bridge::RenderToneMapping::none(),
                            EditorExecutionHost{
                                .isHeld = [this] { return held; },
                                .currentSequence = [this] { return shown; },
                                .prepareMedia =
                                    [this](const timeline::SequenceId&, const timeline::TimelineVersionRef&) {
                                      ++prepares;
                                      EditorExecutionMedia media;
                                      media.mediaBindings[PayloadRef("p")] = videoBinding("m");
                                      // The future is already complete, so the runtime's answer is
                                      // the only thing a test has to supply by hand.
                                      return async::SharedFuture<EditorExecutionMedia>::ready(std::move(media));
                                    },
                                .detach = [this] { ++detached; },
                            }};
  std::vector<Status> statuses;
  async::StreamSubscription<ExecutionSyncState> subscription;
};

// Construction only queues work: the state is idle and the runtime untouched until ack() runs the
// executor. The first plan goes out as a load, and the later edit, having an applied plan to start
// from, as a patch.
TEST_F(BindingTest, TheFirstSynchronisationRunsAfterTheCurrentTaskAndLoads) {
  EXPECT_EQ(execution.state().status, Status::idle);
  EXPECT_TRUE(runtime.calls().empty());
  ack(1);
  EXPECT_EQ(runtime.methods(), std::vector<std::string>{"load"});
  EXPECT_EQ(execution.state().status, Status::synchronized);
  EXPECT_EQ(execution.state().revision, 1);
  EXPECT_EQ(execution.applied()->input().version(), session.kernel().current());
  edit();
  ack(2);
  EXPECT_EQ(runtime.methods(), (std::vector<std::string>{"load", "applyPatch"}));
  EXPECT_EQ(execution.diagnosticContext(), (Json{{"operation", "trim"}, {"sequenceId", "seq"}}));
}

TEST_F(BindingTest, TheSameSessionVersionIsSynchronisedOnceUntilItFailsOrMediaIsInvalidated) {
  ack(1);
  // No edit lies between these calls and the acknowledged load, so both complete without another
  // media request or runtime call.
  const auto first = watch(execution.synchronize());
  const auto second = watch(execution.synchronize());
  executor.runUntilIdle();
  EXPECT_EQ(prepares, 1) << "the version was synchronised at attach already";
  EXPECT_EQ(runtime.calls().size(), 1U);
  EXPECT_TRUE(first->done && second->done);

  // Invalidation drops the state to idle and makes the unchanged version eligible again. The two
  // requests that follow share one run: prepares goes from 1 to 2, not 3.
  execution.invalidateMedia();
  EXPECT_EQ(execution.state().status, Status::idle);
  (void)execution.synchronize();
  (void)execution.synchronize();
  ScriptedRuntimeSession::ack(*sent(), 2);
  executor.runUntilIdle();
  EXPECT_EQ(prepares, 2);
  EXPECT_EQ(runtime.methods(), (std::vector<std::string>{"load", "load"})) << "after an invalidation: whole";
}

// The failed patch leaves its version unsynchronised, so an explicit synchronize() sends it again
// without a new edit. The successful retry adds no second report.
TEST_F(BindingTest, AFailureIsReportedOnceWithTheRunsContextAndTheSameVersionCanBeTriedAgain) {
  ack(1);
  edit("move");
  ScriptedRuntimeSession::fail(*sent(), std::make_exception_ptr(native_bridge::RuntimeException("failed", "no")));
  executor.runUntilIdle();
  ASSERT_EQ(session.reports.size(), 1U);
  EXPECT_EQ(session.reports[0].operation, "synchronizePreview");
  EXPECT_EQ(session.reports[0].context, (Json{{"operation", "move"}, {"sequenceId", "seq"}}));
  EXPECT_EQ(execution.state().status, Status::failed);
  EXPECT_EQ(failureText(execution.state().error), "RuntimeException(platform/failed): no");
  EXPECT_EQ(execution.diagnosticContext()["operation"], "move");

  const auto retry = watch(execution.synchronize());
  ack(2);
  EXPECT_EQ(retry->value->revision, 2);
  EXPECT_EQ(session.reports.size(), 1U);
}

TEST_F(BindingTest, OnlyTheSixteenLatestRevisionsKeepTheirContexts) {
  ack(1);
  // Sixteen edits follow the load, acknowledged as revisions 2 to 17. Together they trim 16/24 s,
  // so clip "a" still has about 3.33 s left.
  for (int i = 2; i <= 17; ++i) {
    edit("edit " + std::to_string(i));
    ack(i);
  }
  // Seventeen revisions with room for sixteen leave 2 to 17, and a dropped revision answers with
  // an empty object rather than an error.
  EXPECT_EQ(execution.diagnosticContextForRevision(1), Json::object());
  EXPECT_EQ(execution.diagnosticContextForRevision(2)["operation"], "edit 2");
  EXPECT_EQ(execution.diagnosticContextForRevision(17)["operation"], "edit 17");
  EXPECT_EQ(execution.diagnosticContext()["operation"], "edit 17");
}

TEST_F(BindingTest, AnEditOfAnotherSequenceLendsNoContextAndTheAmbientContextIsKept) {
  ack(1);
  // Holding keeps the announcement from starting a run by itself, so the run comes from the
  // explicit synchronize() below. The kernel is not edited here, yet that call still sends
  // something: the announcement alone makes the session's state new.
  held = true;
  session.changed(Json{{"operation", "other"}, {"sequenceId", "elsewhere"}});
  held = false;
  const auto result = native_bridge::withDiagnosticContext(Json{{"entryPoint", "preview"}}, [&] {
    EXPECT_EQ(native_bridge::currentDiagnosticContext(), (Json{{"entryPoint", "preview"}}));
    return watch(execution.synchronize());
  });
  EXPECT_EQ(native_bridge::currentDiagnosticContext(), Json::object());
  // Neither the foreign operation "other" nor the caller's "entryPoint" enters the run's context;
  // only the shown sequence's id is left.
  EXPECT_EQ(execution.diagnosticContext(), (Json{{"sequenceId", "seq"}}));
  ack(2);
  EXPECT_EQ(result->value->revision, 2);
}

TEST_F(BindingTest, ARunOvertakenByANewerOneFinishesSupersededButKeepsItsRevisionsContext) {
  ack(1);
  edit("older");
  // Joins the run that the edit already started, which gives the test a handle on that run's
  // result.
  const auto older = watch(execution.synchronize());
  const auto patch = sent();
  ScriptedRuntimeSession::start(*patch);
  edit("newer");  // starts the newer run; the older one's patch is on its way
  executor.runUntilIdle();
  ScriptedRuntimeSession::ack(*patch, 2);
  executor.runUntilIdle();
  // The older caller is told superseded although the runtime accepted its patch. Revision 2 still
  // exists in the runtime, so its context must remain available for diagnostics that mention it.
  EXPECT_EQ(*older->value, ExecutionSyncResult::superseded());
  EXPECT_EQ(execution.diagnosticContextForRevision(2)["operation"], "older");
  EXPECT_EQ(execution.state().status, Status::applying) << "the newer run's state stands";
  ack(3);
  EXPECT_EQ(execution.state().status, Status::synchronized);
  EXPECT_EQ(execution.diagnosticContext()["operation"], "newer");
}

TEST_F(BindingTest, HeldOrClosingSessionsStartNothingAndNoSequenceInvalidates) {
  ack(1);
  held = true;
  edit();
  // Closing is set before the hold is lifted, so each condition is tried by itself: the first edit
  // meets only the hold, the second only the closing session. The load stays the single runtime
  // call.
  session.isClosing = true;
  held = false;
  edit();
  executor.runUntilIdle();
  EXPECT_EQ(runtime.calls().size(), 1U);

  // With no sequence to show, the request ends as superseded instead of failing, the state returns
  // to idle and the runtime receives one cancellation.
  shown.reset();
  const auto none = watch(execution.synchronize());
  EXPECT_FALSE(none->done) << "completes on a later turn";
  executor.runUntilIdle();
  EXPECT_EQ(*none->value, ExecutionSyncResult::superseded());
  EXPECT_EQ(execution.state().status, Status::idle);
  EXPECT_EQ(runtime.cancellations(), 1);
}

TEST_F(BindingTest, DisposalWaitsForOutstandingResultsAndPublishesDisposedOnce) {
  ack(1);
  edit();
  const auto outstanding = watch(execution.synchronize());
  const auto patch = sent();
  // The patch is started but unanswered when dispose() is called, so disposal has to stay pending
  // until the acknowledgement arrives.
  ScriptedRuntimeSession::start(*patch);
  const auto disposal = watch(execution.dispose());
  executor.runUntilIdle();
  EXPECT_FALSE(disposal->done);
  ScriptedRuntimeSession::ack(*patch, 2);
  executor.runUntilIdle();
  EXPECT_TRUE(disposal->done);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), Status::disposed), 1);
  EXPECT_EQ(statuses.back(), Status::disposed);
  // The acknowledgement of revision 2 arrives during disposal and is not published, so the final
  // state still shows 1.
  EXPECT_EQ(execution.state().revision, 1) << "kept from the last published state";
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(session.listenerCount(), 0U);
  // After disposal a request fails through its future rather than by throwing, and a repeated
  // dispose() is complete at once.
  EXPECT_EQ(failureText(watch(execution.synchronize())->error), "Execution is disposed");
  EXPECT_TRUE(execution.dispose().isCompleted());
}

}  // namespace
}  // namespace velmor::execution::test
