// The plan synchroniser against a runtime session that the test answers call by call.
#include <velmor_execution/execution_synchronizer.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "support/async_outcome.hpp"
#include "support/execution_fixture.hpp"
#include "support/scripted_runtime_session.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::execution::test {
namespace {

using native_bridge::RuntimeException;
using Call = ScriptedRuntimeSession::Call;
using Status = ExecutionSyncStatus;

// Holds a two-clip kernel, a scripted runtime and the synchroniser between them. Nothing moves
// until the manual executor is drained, so a test decides exactly which submissions, answers and
// invalidations fall between two steps.
class SynchronizerTest : public ::testing::Test {
 protected:
  SynchronizerTest() {
    Builder b;
    b.storyline("main", {"a", "b"});
    b.clipAt("a", 0, 4 * second, 4 * second, payload("p"));
    b.clipAt("b", 0, 4 * second, 4 * second, payload("p"));
    kernel.emplace(b.kernel());
    // Records status changes only: the idle state at the start is not replayed, which is why the
    // full list in the first test begins with applying. The listener captures this, so it must be
    // cancelled before the fixture goes away.
    subscription = sync.states().listen([this](const ExecutionSyncState& s) { statuses.push_back(s.status); });
  }
  ~SynchronizerTest() override {
    // The listener goes first so that work ended by the shutdown can't write to statuses any more.
    subscription.cancel();
    executor.shutdown();
  }

  // A new version of the kernel: clip "a" one frame shorter.
  void edit() {
    // Forks the current version and publishes the result as the new current one. Each call takes
    // another 1/24 s off, so repeated edits keep giving different plans; the clip's 4 s allow for
    // far more of them than a test makes.
    auto tx = kernel->forkVersion(kernel->current());
    const auto& q = kernel->current()->sharedQuery();
    const auto a = *q.elementById(timeline::ElementId("a"));
    tx.rippleTrim(a, timeline::RationalTime::timelineTicks(q.element(a).duration() - second / 24));
    (void)kernel->publishPreview(tx.finishPreview());
  }
  // Reads the kernel's current version at the time of the call, so an edit must come before the
  // submission that is to carry it.
  ExecutionInput input() { return inputFor(*kernel, {{PayloadRef("p"), videoBinding("m")}}); }
  // Only queues the input and doesn't drain the executor, so that several submissions can fall
  // into one task.
  std::shared_ptr<Outcome<ExecutionSyncResult>> submit() { return watch(detail::enqueue(sync, input())); }
  // The latest call, which must be unanswered and of that method.
  std::shared_ptr<Call> sent(const std::string& method) {
    // Draining first lets the synchroniser compile and send; before that there is no call to find.
    executor.runUntilIdle();
    auto call = runtime.next();
    EXPECT_NE(call, nullptr) << "no " << method << " was sent";
    if (call) {
      EXPECT_EQ(call->method, method);
    }
    // A function that returns a value can't use the ASSERT macros, so a missing call yields an
    // empty one and the test fails without dereferencing null.
    return call ? call : std::make_shared<Call>();
  }
  // Drains after answering, so the submission's result and the state are settled when this
  // returns.
  void ack(const std::shared_ptr<Call>& call, std::int64_t revision) {
    ScriptedRuntimeSession::ack(*call, revision);
    executor.runUntilIdle();
  }
  // One submission acknowledged with `revision`.
  void applied(std::int64_t revision, const std::string& method) {
    // The method must match the state: "load" if nothing is applied or a whole plan is due,
    // otherwise "applyPatch". A failed ASSERT leaves only this helper, not the test that called
    // it.
    const auto result = submit();
    ack(sent(method), revision);
    ASSERT_TRUE(result->done && result->value);
    ASSERT_EQ(result->value->revision, revision);
  }

  async::ManualExecutor executor;
  std::optional<timeline::TimelineKernel> kernel;
  ScriptedRuntimeSession runtime;
  // Built from the executor and the runtime, so it must be declared after both; members are
  // destroyed in reverse order.
  ExecutionSynchronizer sync{executor, runtime};
  std::vector<Status> statuses;
  async::StreamSubscription<ExecutionSyncState> subscription;
};

const ExecutionSyncResult applied7{ExecutionSyncDisposition::applied, 7};

TEST_F(SynchronizerTest, InputsOfOneTaskLeaveOnlyTheLastToBeSentWhole) {
  const auto first = submit();
  edit();
  const auto second = submit();
  edit();
  const auto third = submit();
  // Both are already done although the executor has not run: a newer input settles the older one
  // inside the enqueue call.
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(*first->value, ExecutionSyncResult::superseded());
  EXPECT_EQ(*second->value, ExecutionSyncResult::superseded());
  EXPECT_TRUE(runtime.calls().empty()) << "nothing is sent before the current task ends";

  const auto load = sent("load");
  EXPECT_EQ(load->map["revision"], "1");
  EXPECT_EQ(sync.state().status, Status::applying);
  EXPECT_EQ(sync.state().requestedVersion, kernel->current());
  // The plan was sent as revision 1 and is acknowledged as 7. Numbering goes on from the
  // acknowledged value, hence base 7 and revision 8 for the patch below.
  ack(load, 7);
  EXPECT_EQ(*third->value, applied7) << "a whole plan's acknowledgement is adopted as it is";
  EXPECT_EQ(runtime.methods(), std::vector<std::string>{"load"});
  EXPECT_EQ(sync.state().status, Status::synchronized);
  EXPECT_EQ(sync.state().revision, 7);
  EXPECT_EQ(sync.applied()->plan().revision(), 7);

  edit();
  const auto next = submit();
  const auto patch = sent("applyPatch");
  EXPECT_EQ(patch->map["baseRevision"], "7");
  EXPECT_EQ(patch->map["revision"], "8");
  ack(patch, 8);
  EXPECT_EQ(*next->value, (ExecutionSyncResult{ExecutionSyncDisposition::applied, 8}));
  // Five submissions would not fit this list: the two superseded ones leave no status behind, and
  // each one sent adds applying and then its result.
  EXPECT_EQ(statuses,
            (std::vector<Status>{Status::applying, Status::synchronized, Status::applying, Status::synchronized}));
}

TEST_F(SynchronizerTest, AnInputHandedInWhileOneIsInFlightGoesNextAsAPatch) {
  const auto first = submit();
  const auto load = sent("load");
  edit();
  const auto second = submit();
  ack(load, 1);
  EXPECT_EQ(first->value->disposition, ExecutionSyncDisposition::applied);
  EXPECT_EQ(statuses.at(1), Status::applying) << "a newer input waits";
  const auto patch = sent("applyPatch");
  ack(patch, 2);
  EXPECT_EQ(second->value->revision, 2);
  EXPECT_EQ(sync.state().status, Status::synchronized);
}

// A patch must be acknowledged with exactly its own revision, while a load accepts another number
// as long as it is positive. All cases share one synchroniser, so revisions run on: the first case
// applies 7, fails on 8 and loads 8; the second applies 9, fails on 10 and loads 10; the others
// fail and load again at 11 and 12.
TEST_F(SynchronizerTest, AWrongAcknowledgementFailsTheSubmissionAndTheNextOneLoads) {
  struct Case {
    const char* name;
    bool patch;
    std::int64_t ack;
  };
  for (const Case c : {Case{"patch acked 9 for 8", true, 9}, Case{"patch acked 0", true, 0},
                       Case{"load acked 0", false, 0}, Case{"load acked -3", false, -3}}) {
    SCOPED_TRACE(c.name);
    if (c.patch) {
      applied(sync.applied() ? sync.applied()->plan().revision() + 1 : 7, sync.applied() ? "applyPatch" : "load");
    } else {
      sync.invalidate();  // the next submission is whole
    }
    edit();
    const auto result = submit();
    ack(sent(c.patch ? "applyPatch" : "load"), c.ack);
    ASSERT_TRUE(result->done);
    EXPECT_EQ(failureText(result->error), "Native execution revision did not acknowledge the submitted plan");
    EXPECT_EQ(sync.state().status, Status::failed);
    EXPECT_EQ(failureText(sync.state().error), failureText(result->error));
    // Applied stays; the numbering goes on from it, and the next submission is whole.
    const auto appliedBefore = sync.applied() ? std::optional(sync.applied()->plan().revision()) : std::nullopt;
    edit();
    const auto again = submit();
    const auto load = sent("load");
    EXPECT_EQ(load->map["revision"], std::to_string(appliedBefore.value_or(0) + 1));
    ack(load, appliedBefore.value_or(0) + 1);
    EXPECT_EQ(again->value->disposition, ExecutionSyncDisposition::applied);
  }
}

// Whether the runtime has started the step decides the outcome. Either way the submission counts
// as superseded, but only a started step can still move the applied revision, and the next
// submission is a load in both cases.
TEST_F(SynchronizerTest, AnInvalidationSupersedesTheStepInFlightAndTheNextSubmissionLoads) {
  applied(1, "load");
  // Before the step started: the runtime's cancellation fails it, the submission is superseded.
  edit();
  const auto unstarted = submit();
  const auto patch = sent("applyPatch");
  sync.invalidate();
  executor.runUntilIdle();
  EXPECT_EQ(*unstarted->value, ExecutionSyncResult::superseded());
  EXPECT_EQ(sync.state().status, Status::idle);
  EXPECT_EQ(sync.applied()->plan().revision(), 1);

  // After it started: the acknowledgement is kept and applied moves to it.
  const auto started = submit();
  const auto load = sent("load");
  // Marks the call as begun, after which cancelling no longer ends it and it still needs its
  // answer.
  ScriptedRuntimeSession::start(*load);
  sync.invalidate();
  ack(load, 2);
  EXPECT_EQ(*started->value, (ExecutionSyncResult{ExecutionSyncDisposition::superseded, 2}));
  EXPECT_EQ(sync.applied()->plan().revision(), 2);
  EXPECT_EQ(sync.state().status, Status::idle);

  edit();
  const auto after = submit();
  ack(sent("load"), 3);
  EXPECT_EQ(after->value->disposition, ExecutionSyncDisposition::applied);
  // One for each invalidate call above, the started step included.
  EXPECT_EQ(runtime.cancellations(), 2);
}

TEST_F(SynchronizerTest, AnInvalidationReleasesAWaitingPreparationAtOnce) {
  // With false the preparation waits for an answer and appears in the method list, unlike with the
  // fixture's runtime, where the first method listed is "load".
  ScriptedRuntimeSession slow(false);
  ExecutionSynchronizer held(executor, slow);
  const auto first = watch(detail::enqueue(held, input()));
  executor.runUntilIdle();
  ASSERT_EQ(slow.methods(), std::vector<std::string>{"prepareExecution"});
  held.invalidate();
  executor.runUntilIdle();
  EXPECT_EQ(*first->value, ExecutionSyncResult::superseded());
  EXPECT_EQ(slow.methods().size(), 1U) << "nothing is compiled or sent for a dropped input";
  // The preparation is still unanswered, yet disposal completes. It has to finish here because
  // these locals are destroyed before the fixture's executor shuts down.
  const auto disposal = watch(held.dispose());
  executor.runUntilIdle();
  EXPECT_TRUE(disposal->done);
}

TEST_F(SynchronizerTest, ACancelledStepWithANewerInputWaitingIsSuperseded) {
  applied(1, "load");
  edit();
  const auto cancelled = submit();
  const auto patch = sent("applyPatch");
  edit();
  const auto newer = submit();
  // The runtime reports a cancellation that the synchroniser did not ask for. With a newer input
  // waiting, this is no failure, but the patch's fate is open, so the newer input goes out whole,
  // as revision 1 + 1 = 2.
  ScriptedRuntimeSession::fail(*patch, std::make_exception_ptr(RuntimeException::cancelled()));
  executor.runUntilIdle();
  EXPECT_EQ(*cancelled->value, ExecutionSyncResult::superseded());
  const auto load = sent("load");
  ack(load, 2);
  EXPECT_EQ(newer->value->revision, 2);
}

TEST_F(SynchronizerTest, RuntimeAndPreparationFailuresFailOnlyTheirSubmission) {
  ScriptedRuntimeSession slow(false);
  ExecutionSynchronizer held(executor, slow);
  const auto prepared = watch(detail::enqueue(held, input()));
  executor.runUntilIdle();
  ScriptedRuntimeSession::fail(*slow.next(), std::make_exception_ptr(RuntimeException("failed", "boom")));
  executor.runUntilIdle();
  EXPECT_EQ(failureText(prepared->error), "RuntimeException(platform/failed): boom");
  EXPECT_EQ(held.state().status, Status::failed);
  (void)held.dispose();
  executor.runUntilIdle();

  const auto refused = submit();
  ScriptedRuntimeSession::fail(*sent("load"),
                               std::make_exception_ptr(RuntimeException("invalidPlan", "bad", "playback", false,
                                                                        native_bridge::WireMap{{"reason", "x"}})));
  executor.runUntilIdle();
  EXPECT_EQ(failureText(refused->error), "RuntimeException(playback/invalidPlan): bad {reason: x}");
  // No plan was adopted by the refused load, so the same synchroniser starts again with a whole
  // plan at revision 1.
  applied(1, "load");
}

TEST_F(SynchronizerTest, TheRevisionAfterTheLargestFailsInsteadOfWrapping) {
  // An acknowledged load is adopted as it is, which reaches the limit in one step. Adding 1 to the
  // largest signed value would be undefined behaviour, so the check has to come before the sum.
  applied(std::numeric_limits<std::int64_t>::max(), "load");
  edit();
  const auto result = submit();
  executor.runUntilIdle();
  EXPECT_EQ(failureText(result->error), "Execution revision exhausted");
  // The only call is the load, so the exhausted submission failed before it was sent.
  EXPECT_EQ(runtime.calls().size(), 1U);
}

TEST_F(SynchronizerTest, DisposalSupersedesTheWaitingSubmissionAndEndsWithDisposed) {
  const auto first = submit();
  const auto load = sent("load");
  edit();
  const auto waiting = submit();
  // Once started, the load can't be withdrawn, and disposal has to wait for its answer.
  ScriptedRuntimeSession::start(*load);
  const auto disposal = watch(sync.dispose());
  EXPECT_EQ(*waiting->value, ExecutionSyncResult::superseded());
  EXPECT_FALSE(disposal->done) << "disposal waits for the step in flight";
  ack(load, 1);
  EXPECT_TRUE(disposal->done);
  EXPECT_EQ(statuses.back(), Status::disposed);
  EXPECT_EQ(first->value->revision, 1);
  // Submitting after disposal reports the error through the outcome and does not throw from
  // enqueue.
  const auto late = submit();
  EXPECT_EQ(failureText(late->error), "Execution synchronizer is disposed");
  EXPECT_TRUE(sync.dispose().isCompleted());
  EXPECT_EQ(toString(Status::synchronized), "ExecutionSyncStatus.synchronized");
  EXPECT_EQ(toString(ExecutionSyncDisposition::superseded), "ExecutionSyncDisposition.superseded");
}

}  // namespace
}  // namespace velmor::execution::test
