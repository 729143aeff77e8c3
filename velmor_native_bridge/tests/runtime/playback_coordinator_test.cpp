// The playback coordinator through a session on the scripted plug-in: suspensions, recovery,
// the retry after a playback/invalidState rejection, cancellation and close.
#include <chrono>

#include "support/session_fixture.hpp"

namespace velmor::native_bridge {
namespace {

using testing::event;
using testing::ScriptedAnswer;
using testing::snapshotMap;
using testing::watch;
using Strings = std::vector<std::string>;

// A plan without layers or media. The scripted plug-in decides how a load ends, so the content
// plays no part in these tests.
ExecutionPlan plan() {
  return ExecutionPlan(ExecutionPlanFields{.audioLayers = {},
                                           .duration = MediaTime(1, 1),
                                           .frameDuration = MediaTime(1, 30),
                                           .media = {},
                                           .renderSize = RenderSize(64, 36),
                                           .toneMapping = RenderToneMapping::none(),
                                           .visualLayers = {},
                                           .revision = 1});
}

// The domain is a parameter because recovery depends on it: the same code from the "media" domain
// goes straight to the caller.
WireMap invalidState(const char* domain = "playback") {
  return {{"code", "invalidState"}, {"message", "not now"}, {"domain", domain}};
}

struct PlaybackCoordination : testing::SessionFixture {
  // Opened by a member initializer, which runs after the base fixture is built. Its plug-in id is
  // "3", the one push() sends to.
  std::shared_ptr<NativeRuntimeSession> session = open();
  // Running the executor here lets the session take in the snapshot before the test issues its
  // next command.
  void push(const WireMap& snapshot) {
    plugin->emit("3", event(snapshot));
    executor.runUntilIdle();
  }
};

TEST_F(PlaybackCoordination, SuspendedCommandsWaitAndReportOnceAfterTenSeconds) {
  push(snapshotMap("ready", 1, {"background"}));
  auto seek = watch(session->seek(MediaTime(1, 1)));
  // 25 s is past the ten-second mark twice over, yet one report is expected: it is made once for a
  // wait and not at an interval.
  executor.advance(std::chrono::seconds(25));
  EXPECT_FALSE(seek->done);
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].operation, "playbackSuspended");
  EXPECT_EQ(reported[0].context, (WireMap{{"nativeSessionId", "3"}, {"suspensions", {"background"}}}));
  // A snapshot without suspensions releases the waiting seek, which is sent now for the first
  // time.
  push(snapshotMap("ready", 2));
  EXPECT_TRUE(seek->done && seek->failure.empty()) << seek->failure;
  EXPECT_EQ(sent(), (Strings{"seek"}));
}

TEST_F(PlaybackCoordination, CloseEndsASuspendedWait) {
  push(snapshotMap("ready", 1, {"background"}));
  auto seek = watch(session->seek(MediaTime(1, 1)));
  // Lets the seek settle into its wait, so that close() meets a command that is already suspended.
  executor.runUntilIdle();
  (void)session->close();
  executor.runUntilIdle();
  EXPECT_EQ(seek->failure, "RuntimeException(platform/closed): Session is closed");
  EXPECT_EQ(sent(), (Strings{"close"}));
}

TEST_F(PlaybackCoordination, AFailedEngineSessionIsRecoveredBeforeTheCommand) {
  push(snapshotMap("failed", 1));
  // The snapshot fetched after the recovery decides whether the load may go ahead.
  plugin->script("snapshot", {ScriptedAnswer::value(snapshotMap("ready", 2))});
  plugin->script("load", {ScriptedAnswer::value("1")});
  auto load = watch(session->load(plan()));
  executor.runUntilIdle();
  // The plug-in sends the number as text, "1", and the session hands it on as an integer.
  EXPECT_EQ(load->value, 1) << load->failure;
  EXPECT_EQ(sent(), (Strings{"recover", "snapshot", "load"}));
}

TEST_F(PlaybackCoordination, RecoveryThatLeavesTheFailureFailsTheCommand) {
  push(snapshotMap("failed", 1));
  plugin->script("snapshot", {ScriptedAnswer::value(snapshotMap("failed", 2))});
  auto load = watch(session->load(plan()));
  executor.runUntilIdle();
  EXPECT_EQ(load->failure, "RuntimeException(playback/invalidState): Playback recovery did not restore availability");
  // The snapshot still says "failed", so the load is not sent at all.
  EXPECT_EQ(sent(), (Strings{"recover", "snapshot"}));
}

TEST_F(PlaybackCoordination, PlaybackInvalidStateRecoversAndRetriesOnce) {
  // Two rejections are scripted: the first sets off the recovery, the second shows that the retry
  // is not followed by another.
  plugin->script("load", {ScriptedAnswer::error(invalidState()), ScriptedAnswer::error(invalidState())});
  // The last argument makes the first snapshot ask for recovery. The second one, read after it,
  // clears the way for the retry.
  plugin->script("snapshot", {ScriptedAnswer::value(snapshotMap("ready", 1, {}, true)),
                              ScriptedAnswer::value(snapshotMap("ready", 2))});
  auto load = watch(session->load(plan()));
  executor.runUntilIdle();
  EXPECT_EQ(load->failure, "RuntimeException(playback/invalidState): not now");
  EXPECT_EQ(sent(), (Strings{"load", "snapshot", "recover", "snapshot", "load"}));
}

TEST_F(PlaybackCoordination, RejectionsWithoutRecoveryReachTheCaller) {
  struct Case {
    const char* name;
    WireMap error;
    Strings sent;
  } cases[] = {
      {"playback invalidState, no recovery needed", invalidState(), {"load", "snapshot"}},
      {"media domain", invalidState("media"), {"load"}},
      {"other code", {{"code", "failed"}, {"domain", "playback"}}, {"load"}},
  };
  // Asks for no recovery, so even the matching rejection ends after one look at the snapshot.
  plugin->script("snapshot", {ScriptedAnswer::value(snapshotMap("ready"))});
  for (const auto& c : cases) {
    // The call log grows over all cases, so each case compares just the calls added after this
    // point.
    const std::size_t before = plugin->calls().size();
    plugin->script("load", {ScriptedAnswer::error(c.error)});
    auto load = watch(session->load(plan()));
    executor.runUntilIdle();
    EXPECT_FALSE(load->failure.empty()) << c.name;
    Strings names;
    for (std::size_t i = before; i < plugin->calls().size(); ++i) names.push_back(plugin->calls()[i].operation);
    EXPECT_EQ(names, c.sent) << c.name;
  }
}

TEST_F(PlaybackCoordination, CancellingFailsOnlyPlanWorkThatHasNotStarted) {
  // The held seek keeps the queue busy, so the load behind it has not started when the cancel
  // comes.
  plugin->script("seek", {ScriptedAnswer::hold()});
  plugin->script("load", {ScriptedAnswer::hold()});
  auto seek = watch(session->seek(MediaTime(1, 1)));
  auto waiting = watch(session->load(plan()));
  session->cancelPendingExecution();
  executor.runUntilIdle();
  EXPECT_EQ(waiting->failure, "RuntimeException(platform/cancelled): Execution preparation cancelled");
  EXPECT_FALSE(seek->done);
  // Queued after the cancel, so that cancel does not reach it. It goes out once the seek is
  // answered.
  auto later = watch(session->load(plan()));
  plugin->release("seek", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(seek->done && seek->failure.empty());
  // One load in the list: the cancelled one did not reach the plug-in.
  EXPECT_EQ(sent(), (Strings{"seek", "load"}));
  session->cancelPendingExecution();  // the running load is not touched
  plugin->release("load", ScriptedAnswer::value("4"));
  executor.runUntilIdle();
  EXPECT_EQ(later->value, 4) << later->failure;
}

TEST_F(PlaybackCoordination, CloseFailsQueuedCommandsAndTheOneInFlight) {
  plugin->script("seek", {ScriptedAnswer::hold()});
  auto running = watch(session->seek(MediaTime(1, 1)));
  auto queued = {watch(session->seek(MediaTime(2, 1))), watch(session->play()), watch(session->prepareExecution())};
  executor.runUntilIdle();
  (void)session->close();
  // Checked before the executor runs again, so close() itself must have failed the queued
  // commands.
  for (const auto& q : queued) EXPECT_EQ(q->failure, "RuntimeException(platform/closed): Session is closed");
  // The plug-in reports success for the seek, but after the close its caller still gets the closed
  // error.
  plugin->release("seek", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_EQ(running->failure, "RuntimeException(platform/closed): Session is closed");
  EXPECT_EQ(sent(), (Strings{"seek", "close"}));
}

TEST(ExecutionCancellation, ListenersRunOnceInOrderAndLateOnesAtOnce) {
  auto signal = std::make_shared<ExecutionCancellation>();
  Strings calls;
  // listen() returns a function that takes the listener off again; calling b() below does that for
  // the second one.
  auto a = signal->listen([&] { calls.push_back("a"); });
  auto b = signal->listen([&] { calls.push_back("b"); });
  auto c = signal->listen([&] { calls.push_back("c"); });
  b();
  signal->cancel();
  // A second cancel must not call the listeners again.
  signal->cancel();
  EXPECT_EQ(calls, (Strings{"a", "c"}));
  (void)signal->listen([&] { calls.push_back("late"); });
  // A listener added after the cancel is called inside listen() itself.
  EXPECT_EQ(calls, (Strings{"a", "c", "late"}));
}

}  // namespace
}  // namespace velmor::native_bridge
