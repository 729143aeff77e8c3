// The program preview's synchronisation runs: retries, unavailable media, stale runs, the loss of
// the sequence and retry, on the scripted engine.

#include <gtest/gtest.h>

#include "preview_fixture.hpp"
#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::preview::testing {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the events and passes over those of other components, so an empty list means
// that the preview itself recorded nothing.
std::vector<std::string> previewFailures(const PreviewFixture& f) {
  std::vector<std::string> operations;
  for (const auto& event : f.events)
    if (event.component == "preview") operations.push_back(event.operation);
  return operations;
}

// The medium's id and the "sourceFailure" mark in the context let the preview blame one medium and
// not the whole plan. The code comes back as the reason in unavailableMedia().
Answer sourceFailure(const std::string& mediaId, const std::string& code = "failed") {
  return Answer::error(code, "Decoder failed", WireMap{{"mediaID", mediaId}, {"sourceFailure", "true"}}, "media");
}

// A set, so the order of the media in the plan does not matter to the comparisons.
std::set<std::string> planMedia(const Call& load) {
  std::set<std::string> ids;
  for (const auto& media : load.request["plan"]["media"]) ids.insert(media["id"].get<std::string>());
  return ids;
}

// Scripted answers are used up one per call, and a call after them succeeds. Three cancelled loads
// exhaust the attempts, while after two the third load goes through and leaves no trace.
TEST(PreviewSynchronizationTest, ThreeCancellationsFailTwoDoNot) {
  {
    PreviewFixture f;
    f.engine->script("load", {Answer::cancelled(), Answer::cancelled(), Answer::cancelled()});
    f.start();
    EXPECT_TRUE(f.preview->failure());
    EXPECT_FALSE(f.preview->ready());
    EXPECT_FALSE(f.preview->busy());
    EXPECT_EQ(f.engine->callsOf("load").size(), 3U);
    // The three cancelled attempts give one event, not three.
    ASSERT_EQ(previewFailures(f), (std::vector<std::string>{"failure"}));
    // The event joins what the preview adds, such as the native session's id, to the context that
    // came with the execution's failure.
    const WireMap& context = f.events.back().context;
    EXPECT_EQ(context["timelineId"], "timeline-1");
    EXPECT_EQ(context["nativeSessionId"], "1");
    EXPECT_TRUE(context.contains("executionRevision"));
    EXPECT_EQ(context["sequenceId"], "sequence-1") << "the execution's own context is kept";
  }
  {
    PreviewFixture f;
    f.engine->script("load", {Answer::cancelled(), Answer::cancelled()});
    f.start();
    EXPECT_FALSE(f.preview->failure());
    EXPECT_TRUE(f.preview->ready());
    EXPECT_TRUE(previewFailures(f).empty());
  }
}

// The first load holds both media and fails, the second repeats it and fails, and the third goes
// without asset-w and meets no scripted answer, so it succeeds. The preview ends ready with a
// medium missing, which is not a failure.
TEST(PreviewSynchronizationTest, ASourceFailureIsRetriedOnceThenItsMediumIsLeftOut) {
  PreviewFixture f({{"v", "asset-v", 5, "First"}, {"w", "asset-w", 5, "Second"}});
  f.engine->script("load", {sourceFailure("asset-w"), sourceFailure("asset-w")});
  f.start();
  EXPECT_TRUE(f.preview->ready());
  EXPECT_FALSE(f.preview->failure());
  EXPECT_TRUE(previewFailures(f).empty());
  const std::vector<Call> loads = f.engine->callsOf("load");
  ASSERT_EQ(loads.size(), 3U);
  EXPECT_EQ(planMedia(loads[1]), (std::set<std::string>{"asset-v", "asset-w"})) << "retried once as it was";
  EXPECT_EQ(planMedia(loads[2]), (std::set<std::string>{"asset-v"})) << "then without the failing medium";
  EXPECT_EQ(f.preview->unavailableMedia(), (std::map<std::string, std::string>{{"asset-w", "failed"}}));
  // The session is told the same list, so the two must agree.
  EXPECT_EQ(f.session().unavailableAssets(), f.preview->unavailableMedia());
  EXPECT_TRUE(f.preview->hasUnavailableMedia());

  // What the panel lists at the playhead: the clip of the medium left out, by name.
  struct Case {
    std::int64_t tick;
    std::vector<std::string> names;
  };
  // The first clip covers 0 to 5 s and the second 5 to 10 s. A clip's start belongs to it: one
  // tick before 5 s nothing is listed, at 5 s "Second" is. The sequence's end at 10 s still counts
  // as the last clip.
  for (const Case& c :
       {Case{0, {}}, Case{5 * kSecond - 1, {}}, Case{5 * kSecond, {"Second"}}, Case{10 * kSecond, {"Second"}}}) {
    f.view->seekTo(c.tick);
    EXPECT_EQ(f.preview->unavailableAtPlayhead(), c.names) << "at tick " << c.tick;
  }

  // The same medium failing again once it is left out is a failure.
  f.runUntilIdle();
  // The patch fails, and so does the whole plan the retry sends.
  f.engine->script("applyPatch", {sourceFailure("asset-w")});
  // Both answers are set before the edit, because the whole plan follows the failed patch within
  // the same run of the executor.
  f.engine->script("load", {sourceFailure("asset-w")});
  f.edit(0.25);
  f.runUntilIdle();
  EXPECT_TRUE(f.preview->failure());
  EXPECT_EQ(previewFailures(f), (std::vector<std::string>{"failure"}));
}

// The answer has the marks of a source failure, but leaving out a medium the plan does not hold
// would change nothing. So there is neither a second load nor an entry in the unavailable media.
TEST(PreviewSynchronizationTest, AFailureNamingNoAssetIsNotRetried) {
  PreviewFixture f;
  f.engine->script("load", {sourceFailure("asset-elsewhere")});
  f.start();
  EXPECT_TRUE(f.preview->failure());
  EXPECT_EQ(f.engine->callsOf("load").size(), 1U);
  EXPECT_TRUE(f.preview->unavailableMedia().empty());
}

// The probe is removed before the start, since the media are probed on the way to the first load.
// The recorded reason is the probe's own code, and the plan that is loaded no longer holds the
// medium.
TEST(PreviewSynchronizationTest, AProbeFailureLeavesTheMediumOut) {
  PreviewFixture f({{"v", "asset-v", 5}, {"w", "asset-w", 5}});
  f.engine->probes.erase("asset-w");
  f.start();
  EXPECT_TRUE(f.preview->ready());
  EXPECT_EQ(f.preview->unavailableMedia(), (std::map<std::string, std::string>{{"asset-w", "resourceMissing"}}));
  EXPECT_EQ(planMedia(f.engine->callsOf("load").back()), (std::set<std::string>{"asset-v"}));
}

TEST(PreviewSynchronizationTest, AStaleRunTouchesNothing) {
  PreviewFixture f;
  f.start();
  // Holding the patch keeps the first run unfinished while the second edit arrives, which is what
  // makes the first run stale.
  f.engine->script("applyPatch", {Answer::hold()});
  f.edit(0.1);
  f.runUntilIdle();
  ASSERT_EQ(f.engine->held("applyPatch"), 1U);
  f.edit(0.2);
  f.runUntilIdle();
  // Scripted before the patch is released: its failure sends the second edit's load at once, and
  // without the hold that run could finish before the checks on the state in between.
  f.engine->script("load", {Answer::hold()});
  f.engine->release("applyPatch", Answer::error("failed", "The first edit failed"));
  f.runUntilIdle();
  ASSERT_EQ(f.engine->held("load"), 1U) << "the second edit goes as a whole plan after the failure";
  EXPECT_FALSE(f.preview->failure()) << "the first run's failure is dropped";
  EXPECT_FALSE(f.preview->ready());
  EXPECT_TRUE(f.preview->busy()) << "the second run is still going";
  f.engine->release("load");
  // Waits for the second run alone to end; only its success decides the final state.
  f.executor().runUntil([&] { return !f.preview->busy(); });
  EXPECT_TRUE(f.preview->ready());
  EXPECT_FALSE(f.preview->failure());
  EXPECT_TRUE(previewFailures(f).empty());
}

TEST(PreviewSynchronizationTest, TheSequenceGoingAwayWhilePlayingPausesAndResets) {
  PreviewFixture f;
  f.start();
  const auto played = watch(f.preview->controlPreview(kSequence, PreviewAction::play, std::nullopt));
  f.runUntilIdle();
  ASSERT_EQ(played->failure, "");
  ASSERT_TRUE(f.preview->playing());
  // Moves off zero first, so that the zeros checked at the end show a reset and not the starting
  // values.
  f.view->seekTo(2 * kSecond);
  f.runUntilIdle();
  // Clearing the active sequence tells nobody. The preview finds out when the session's
  // notification makes it ask again.
  f.active.reset();
  f.session().notifyListeners();
  f.runUntilIdle();
  EXPECT_EQ(f.engine->operations().back(), "pause");
  EXPECT_FALSE(f.preview->ready());
  EXPECT_FALSE(f.preview->busy());
  EXPECT_FALSE(f.preview->playing());
  EXPECT_FALSE(f.preview->failure());
  EXPECT_EQ(f.preview->positionTick(), 0);
  EXPECT_EQ(f.preview->observedPositionTick(), 0);
  EXPECT_EQ(f.preview->durationTicks(), 0);
  EXPECT_EQ(f.preview->queryPreview(kSequence)->available, false) << "no active sequence, no preview state";
}

TEST(PreviewSynchronizationTest, RetryAfterAFailureForgetsTheProbesAndSynchronizes) {
  PreviewFixture f({{"v", "asset-v", 5}, {"w", "asset-w", 5}});
  f.engine->probes.erase("asset-w");
  // Two separate troubles: asset-w is left out because its probe fails, and the load of the rest
  // then fails with an error that names no medium, so the preview stops with a failure.
  f.engine->script("load", {Answer::error("failed", "The engine failed")});
  f.start();
  ASSERT_TRUE(f.preview->failure());
  ASSERT_FALSE(f.preview->unavailableMedia().empty());
  // The medium becomes readable again before the retry. Only a fresh probe can notice, as a
  // remembered result would keep it left out.
  f.engine->probes["asset-w"] = probeReply();
  // Counted before the retry, so the two added probes are those of asset-v and asset-w. The one
  // for asset-v shows that good results are forgotten as well.
  const std::size_t probes = f.engine->callsOf("probe").size();
  const auto retried = watch(f.preview->retry());
  f.executor().runUntil([&] { return retried->done; });
  EXPECT_EQ(retried->failure, "");
  EXPECT_TRUE(f.preview->ready());
  EXPECT_FALSE(f.preview->failure());
  EXPECT_TRUE(f.preview->unavailableMedia().empty());
  EXPECT_TRUE(f.session().unavailableAssets().empty());
  EXPECT_EQ(f.engine->callsOf("probe").size(), probes + 2) << "both media are probed again";
  EXPECT_EQ(planMedia(f.engine->callsOf("load").back()), (std::set<std::string>{"asset-v", "asset-w"}));
}

TEST(PreviewSynchronizationTest, AnEventStreamErrorIsRecorded) {
  PreviewFixture f;
  f.start();
  // This error belongs to no request; it arrives on the session's event stream after a successful
  // start, and still has to take the preview out of its ready state.
  f.engine->sessionError("deviceLost", "The adapter went away");
  f.runUntilIdle();
  EXPECT_TRUE(f.preview->failure());
  EXPECT_FALSE(f.preview->ready());
  EXPECT_EQ(previewFailures(f), (std::vector<std::string>{"failure"}));
  f.edit(0.3);
  f.runUntilIdle();
  EXPECT_FALSE(f.preview->failure()) << "the next synchronisation clears it";
  EXPECT_TRUE(f.preview->ready());
}

TEST(PreviewSynchronizationTest, ANotificationThatChangesNothingSendsNothing) {
  PreviewFixture f;
  f.start();
  // Counts calls of every kind, so a needless probe or snapshot would show as well as a needless
  // load.
  const std::size_t before = f.engine->calls().size();
  f.session().notifyListeners();
  f.runUntilIdle();
  EXPECT_EQ(f.engine->calls().size(), before);
}

}  // namespace
}  // namespace velmor::preview::testing
