// The program preview's playhead in step with the view's: seeks, skims, snapshots, play and pause
// and the editor's tool calls, on the scripted engine and a virtual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "preview_fixture.hpp"
#include <velmor_editor/commands/result.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview::testing {
namespace {

using namespace std::chrono_literals;
using native_bridge::MediaTime;

// Started, with the calls of the start forgotten.
struct StartedPreview : PreviewFixture {
  explicit StartedPreview(std::vector<Clip> clips = {{"v", "asset-v", 10}}) : PreviewFixture(std::move(clips)) {
    start();
    // Checked here so that a failed start shows up at once and not as odd call counts later in a
    // test.
    EXPECT_TRUE(preview->ready());
    engine->clearCalls();
  }
  // Runs one tool call to its end and reduces the outcome to text: a rejection reads "code:
  // message", any other exception gives its message alone. Tests can then compare results in one
  // line.
  std::string control(PreviewAction action, std::optional<CommandTime> at = std::nullopt,
                      const SequenceId& sequence = kSequence) {
    const auto out = watch(preview->controlPreview(sequence, action, at));
    executor().runUntil([&] { return out->done; });
    if (!out->error) return "";
    try {
      std::rethrow_exception(out->error);
    } catch (const editor::CommandRejected& e) {
      return e.code() + ": " + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    // Rethrowing never returns, so this line only gives the function a value on its last path.
    return "?";
  }
};

// The end of the timeline is not a frame. A move to ten seconds is sent as the tick where the last
// frame starts, which is below 10 * kSecond.
TEST(PreviewPlaybackTest, ASeekAtTheEndShowsTheLastFrame) {
  StartedPreview f;
  f.view->seekTo(10 * kSecond);
  f.runUntilIdle();
  EXPECT_EQ(f.seekTicks(), (std::vector<std::int64_t>{14'064'960'000}));
}

// Only one seek is in flight at a time, and moves made meanwhile overwrite each other. With the
// seek to 1 held, 2 and 3 are replaced by 4, so the engine sees 1 and 4 only.
TEST(PreviewPlaybackTest, MovesDuringASeekInFlightSendTheLatestOnly) {
  StartedPreview f;
  f.engine->script("seek", {Answer::hold()});
  f.view->seekTo(1 * kSecond);
  f.runUntilIdle();
  ASSERT_EQ(f.engine->held("seek"), 1U);
  f.view->seekTo(2 * kSecond);
  f.view->seekTo(3 * kSecond);
  f.view->seekTo(4 * kSecond);
  f.runUntilIdle();
  f.engine->release("seek");
  f.runUntilIdle();
  EXPECT_EQ(f.seekTicks(), (std::vector<std::int64_t>{1 * kSecond, 4 * kSecond}));
}

TEST(PreviewPlaybackTest, ABurstOfMovesSendsOneSeekAtATime) {
  StartedPreview f;
  // Each seek takes 20 ms while the playhead moves every millisecond, so about twenty moves fall
  // into one seek.
  f.engine->latency("seek", 20ms);
  std::int64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    // 7919 shares no factor with 1000, so the loop visits every hundredth of a second below ten
    // seconds once, in scattered order: i = 1 gives 9.19 s, i = 2 gives 8.38 s.
    last = (i * 7919LL % 1000) * (kSecond / 100);
    f.view->seekTo(last);
    f.advance(1ms);
  }
  // Leaves time for the seek in flight and for one more to the final position.
  f.advance(100ms);
  const std::vector<std::int64_t> seeks = f.seekTicks();
  // The moves span 1000 ms, room for 50 seeks of 20 ms, and one more may follow for the last
  // position.
  EXPECT_LE(seeks.size(), 51U);
  ASSERT_FALSE(seeks.empty());
  // Positions in between may be skipped, but the last one must reach the engine.
  EXPECT_EQ(seeks.back(), last);
}

TEST(PreviewPlaybackTest, ASeekCancelledThreeTimesIsAFailure) {
  // Both cases send three seeks. With two cancellations the third attempt succeeds; with three
  // that attempt is cancelled as well and the preview gives up with a failure.
  for (const int cancellations : {2, 3}) {
    StartedPreview f;
    std::vector<Answer> answers(static_cast<std::size_t>(cancellations), Answer::cancelled());
    f.engine->script("seek", std::move(answers));
    f.view->seekTo(kSecond);
    f.runUntilIdle();
    const std::vector<std::int64_t> seeks = f.seekTicks();
    if (cancellations == 2) {
      EXPECT_FALSE(f.preview->failure()) << "re-queued at the playhead";
      EXPECT_EQ(seeks, (std::vector<std::int64_t>{kSecond, kSecond, kSecond}));
    } else {
      EXPECT_TRUE(f.preview->failure()) << "the third cancellation of the same request";
      EXPECT_EQ(seeks.size(), 3U);
    }
  }
}

TEST(PreviewPlaybackTest, ControlPreviewRejections) {
  StartedPreview f;
  struct Case {
    PreviewAction action;
    std::optional<CommandTime> at;
    SequenceId sequence;
    std::string expected;
  };
  // The bounds are exact: ten seconds is accepted, one tick more is refused. A time that falls
  // between two ticks is refused rather than rounded.
  const std::vector<Case> cases{
      {PreviewAction::play, std::nullopt, SequenceId("sequence-9"),
       "previewUnavailable: This sequence has no active preview"},
      {PreviewAction::seek, std::nullopt, kSequence, "invalidArguments: Seek requires a time"},
      {PreviewAction::pause, CommandTime(1, 1), kSequence, "invalidArguments: This action does not accept a time"},
      {PreviewAction::seek, CommandTime(10 * kSecond + 1, kSecond), kSequence,
       "invalidTime: Seek exceeds timeline duration"},
      {PreviewAction::seek, CommandTime(10, 1), kSequence, ""},
      {PreviewAction::seek, CommandTime(1, 3'000'000'000), kSequence,
       "is not exactly representable by this timeline clock"},
  };
  for (const Case& c : cases) {
    const std::string result = f.control(c.action, c.at, c.sequence);
    if (c.expected.empty()) {
      EXPECT_EQ(result, "");
    } else {
      // A substring is enough, because the clock's message is listed only in part.
      EXPECT_THAT(result, ::testing::HasSubstr(c.expected));
    }
  }
}

TEST(PreviewPlaybackTest, ControlPreviewRefusesWhatTheStateForbids) {
  StartedPreview f;
  // A toggle holds the preview busy while the engine starts playing.
  f.engine->script("play", {Answer::hold()});
  const auto toggled = watch(f.preview->togglePlayback());
  f.runUntilIdle();
  ASSERT_TRUE(f.preview->busy());
  // A busy preview also counts as not ready. Only retry reports the busy state itself; seek and
  // play report that the preview is not ready.
  EXPECT_EQ(f.control(PreviewAction::retry), "previewBusy: Preview is busy");
  EXPECT_EQ(f.control(PreviewAction::seek, CommandTime(1, 1)), "previewNotReady: Preview is not ready for seeking");
  EXPECT_EQ(f.control(PreviewAction::play), "previewNotReady: Preview is not ready for playback");
  f.engine->release("play");
  f.executor().runUntil([&] { return toggled->done; });
  EXPECT_TRUE(f.preview->playing());
  // A synchronisation that fails leaves a tool call waiting on it with the state error.
  f.engine->script("applyPatch", {Answer::hold()});
  // The edit has to be synchronised to the engine as a patch. Holding that answer keeps the
  // preview between two revisions.
  f.edit(0.5);
  f.runUntilIdle();
  // The call is accepted and waits instead of being refused at once, since its state check comes
  // after the synchronisation. The failed patch then turns it into the not-ready error.
  const auto seek = watch(f.preview->controlPreview(kSequence, PreviewAction::seek, CommandTime(1, 1)));
  f.runUntilIdle();
  EXPECT_FALSE(seek->done) << "tool calls wait for the synchronisation first";
  f.engine->release("applyPatch", Answer::error("failed", "No"));
  f.executor().runUntil([&] { return seek->done; });
  EXPECT_EQ(seek->failure, "Preview is not ready for seeking");
  // The preview was playing when the patch failed, so the engine had to be stopped.
  EXPECT_EQ(f.engine->callsOf("pause").size(), 1U) << "the failure paused the engine";
}

// A pause goes to the engine whatever the preview believes about its state. A play is sent only
// when the preview is not already playing, and the repeated call still succeeds.
TEST(PreviewPlaybackTest, PauseIsAlwaysSentPlayOnlyWhenPaused) {
  StartedPreview f;
  EXPECT_EQ(f.control(PreviewAction::pause), "");
  EXPECT_EQ(f.engine->callsOf("").size(), 1U);
  EXPECT_EQ(f.engine->callsOf("pause").size(), 1U) << "a pause while paused is still sent";
  EXPECT_EQ(f.control(PreviewAction::play), "");
  EXPECT_EQ(f.engine->callsOf("play").size(), 1U);
  ASSERT_TRUE(f.preview->playing());
  EXPECT_EQ(f.control(PreviewAction::play), "");
  EXPECT_EQ(f.engine->callsOf("play").size(), 1U) << "play while playing sends nothing";
}

TEST(PreviewPlaybackTest, PlayAtTheEndStartsAgainAtZero) {
  StartedPreview f;
  f.view->seekTo(10 * kSecond);
  f.runUntilIdle();
  // Forgets the seek to the end, so the list below holds only what the toggle sends.
  f.engine->clearCalls();
  const auto toggled = watch(f.preview->togglePlayback());
  f.executor().runUntil([&] { return toggled->done; });
  // The rewind must come before the play, or playback would begin at the end.
  EXPECT_EQ(f.engine->operations(), (std::vector<std::string>{"seek", "play"}));
  EXPECT_EQ(f.seekTicks(), (std::vector<std::int64_t>{0}));
}

TEST(PreviewPlaybackTest, APauseDuringAWaitingToggleStopsThePlay) {
  StartedPreview f;
  // A toggle waits for the seek in flight before it plays, so holding the seek keeps it waiting.
  f.engine->script("seek", {Answer::hold()});
  f.view->seekTo(kSecond);
  f.runUntilIdle();
  const auto toggled = watch(f.preview->togglePlayback());
  f.runUntilIdle();
  // The pause completes while the seek is still held, so it does not queue behind it. It also
  // withdraws the waiting toggle, which then ends without sending a play.
  EXPECT_EQ(f.control(PreviewAction::pause), "");
  f.engine->release("seek");
  f.executor().runUntil([&] { return toggled->done; });
  EXPECT_TRUE(f.engine->callsOf("play").empty());
  EXPECT_FALSE(f.preview->playing());
}

TEST(PreviewPlaybackTest, SnapshotsMoveTheViewOnlyWhenNothingElseIsInFlight) {
  StartedPreview f;
  const std::int64_t revision = f.revision();
  f.runUntilIdle();
  // Two counters are watched: one for general changes and one for the position alone, so that
  // playback does not notify everyone at each step.
  const int notifications = f.notifications;
  const int positions = f.positionNotifications;

  f.engine->snapshot("paused", revision, MediaTime(3, 1));
  f.runUntilIdle();
  EXPECT_EQ(f.view->playheadTick(), 3 * kSecond);
  EXPECT_EQ(f.notifications, notifications) << "a position-only snapshot notifies only the position";
  EXPECT_EQ(f.positionNotifications, positions + 1);

  // A position under another revision belongs to a different plan and must not move the view.
  f.engine->snapshot("paused", revision + 1, MediaTime(4, 1));
  f.runUntilIdle();
  EXPECT_EQ(f.view->playheadTick(), 3 * kSecond) << "another revision moves nothing";

  f.engine->script("seek", {Answer::hold()});
  f.view->seekTo(kSecond);
  f.runUntilIdle();
  // The view already stands at the requested second; following this snapshot would pull it away
  // from where the user put it.
  f.engine->snapshot("paused", revision, MediaTime(5, 1));
  f.runUntilIdle();
  EXPECT_EQ(f.view->playheadTick(), kSecond) << "nothing moves during a seek drain";
  f.engine->release("seek");
  f.runUntilIdle();

  f.engine->script("play", {Answer::hold()});
  const auto toggled = watch(f.preview->togglePlayback());
  f.runUntilIdle();
  // While the play is unanswered, the toggle owns the playhead, so even a snapshot that says
  // "playing" is not followed.
  f.engine->snapshot("playing", revision, MediaTime(6, 1));
  f.runUntilIdle();
  EXPECT_EQ(f.view->playheadTick(), kSecond) << "nothing moves during a toggle";
  f.engine->release("play");
  f.executor().runUntil([&] { return toggled->done; });
  const int before = f.notifications;
  // 7/2 is three and a half seconds; the time is a fraction, so halves arrive without rounding.
  f.engine->snapshot("playing", revision, MediaTime(7, 2));
  f.runUntilIdle();
  EXPECT_EQ(f.view->playheadTick(), 7 * kSecond / 2);
  EXPECT_EQ(f.notifications, before) << "still playing: the position alone";
  f.engine->snapshot("paused", revision, MediaTime(4, 1));
  f.runUntilIdle();
  EXPECT_FALSE(f.preview->playing());
  EXPECT_EQ(f.notifications, before + 1) << "playing changed: everyone hears of it";
}

TEST(PreviewPlaybackTest, AFailedSnapshotIsRecordedOnce) {
  StartedPreview f;
  const std::int64_t revision = f.revision();
  f.engine->snapshot("failed", revision, MediaTime(1, 1), "1", std::string("Decoder stalled"));
  f.runUntilIdle();
  ASSERT_TRUE(f.preview->failure());
  // The same failure reported again with another text: the first message stays and no second event
  // is written.
  f.engine->snapshot("failed", revision, MediaTime(1, 1), "1", std::string("Another"));
  f.runUntilIdle();
  try {
    std::rethrow_exception(f.preview->failure());
  } catch (const native_bridge::RuntimeException& e) {
    EXPECT_EQ(e.code(), "playbackFailed");
    EXPECT_EQ(e.message(), "Decoder stalled");
  }
  std::vector<native_bridge::DiagnosticEvent> reported;
  // The list may also hold events of other components, so only those of the preview are counted.
  for (const auto& event : f.events)
    if (event.component == "preview") reported.push_back(event);
  ASSERT_EQ(reported.size(), 1U);
  // The event names the revision that failed, which ties the report to a plan.
  EXPECT_EQ(reported[0].context["executionRevision"], revision);
}

// A scrub is one skimming session on the engine: begin first, end last, each once, with skims in
// between.
TEST(PreviewPlaybackTest, ScrubbingSkimsBetweenOneBeginAndOneEnd) {
  StartedPreview f;
  f.view->beginScrubbing();
  f.runUntilIdle();
  for (const std::int64_t tick : {kSecond, 2 * kSecond, 3 * kSecond}) {
    f.view->seekTo(tick);
    // Each move is settled before the next, so the skims are not all merged into one.
    f.runUntilIdle();
  }
  f.view->endScrubbing();
  f.runUntilIdle();
  const std::vector<Call> sent = f.engine->callsOf("");
  std::vector<std::string> operations;
  for (const Call& call : sent) operations.push_back(call.operation);
  ASSERT_GE(operations.size(), 3U);
  EXPECT_EQ(operations.front(), "beginSkimming");
  EXPECT_EQ(sent.front().request["mode"], "audible");
  EXPECT_EQ(operations.back(), "endSkimming");
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "beginSkimming"), 1);
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "endSkimming"), 1);
  // At least one rather than exactly three, since the test does not fix how many moves become a
  // skim.
  EXPECT_GE(std::count(operations.begin(), operations.end(), "skim"), 1);
  // The end carries the final position, three seconds, so the engine finishes where the playhead
  // was left.
  EXPECT_EQ(floorTicks(MediaTime::fromMap(sent.back().request["time"])), 3 * kSecond);
}

// The query returns its answer directly, with no task to await. For a foreign sequence this is a
// filled state with every flag false and no position, not an empty optional.
TEST(PreviewPlaybackTest, QueryOfAnotherSequenceIsUnavailableAtOnce) {
  StartedPreview f;
  const std::optional<EditorPreviewState> other = f.preview->queryPreview(SequenceId("sequence-9"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->available || other->ready || other->busy || other->playing || other->failed);
  EXPECT_FALSE(other->position);
  const std::optional<EditorPreviewState> own = f.preview->queryPreview(kSequence);
  ASSERT_TRUE(own && own->duration);
  EXPECT_TRUE(own->available && own->ready);
  // The duration stays in ticks over ticks per second and is not reduced to 10/1.
  EXPECT_EQ(own->duration->numerator(), 10 * kSecond);
  EXPECT_EQ(own->duration->denominator(), kSecond);
}

}  // namespace
}  // namespace velmor::preview::testing
