// The drop preparation of a sequence over the real projects, with the engine behind the runtime
// and media made by the ffmpeg command: superseded probes, the reset, commits after failed probes
// or stale drags, stills without the engine, and the order of placement check and import.
#include <fstream>

#include <gtest/gtest.h>

#include "drop/timeline_drop_preparation.hpp"
#include "timeline_panel_fixture.hpp"
#include <velmor/errors/app_failure.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::features::timeline {
namespace {

using testing::HeldFile;
using testing::TimelineFixture;
using workspace::testing::clipsTimeline;
using workspace::testing::codeOf;
using workspace::testing::kMainSequence;

// An open project with a still image and a session on "timeline-1", listening to the drop state of
// the main sequence. The picture is written before the project opens, and the listener comes last
// because the provider's key needs the project id and the session.
struct Preparation {
  explicit Preparation(bool engine = true) : f(engine) {
    workspace::testing::makeStill(f.base.folder / "picture.png");
    projectId = f.open("Film", clipsTimeline());
    session = f.session(projectId, "timeline-1");
    watch =
        f.container->listen(provider(), std::function<void(const TimelineDropState*, const TimelineDropState&)>(
                                            [this](const auto*, const TimelineDropState& s) { seen.push_back(s); }));
  }
  const providers::NotifierProvider<TimelineDropPreparation>& provider() {
    return timelineDropPreparationProvider(TimelineDropKey(projectId, session, kMainSequence));
  }
  TimelineDropPreparation& preparation() { return f.container->notifier(provider()); }
  const TimelineDropState& state() { return f.container->read(provider()); }
  // Returns a copy, which stays valid when a later import changes the project's asset list. An
  // unknown id throws and so fails the test.
  AssetDocument asset(const std::string& id) {
    for (const AssetDocument& a : f.state().assets) {
      if (a.id() == id) return a;
    }
    throw std::runtime_error("no asset " + id);
  }
  std::size_t assetCount() { return f.state().assets.size(); }
  // True once the future has completed, whether it succeeded or failed; use `failureOf` to tell
  // which.
  bool wait(const async::SharedFuture<>& future) {
    return f.pump([&] { return future.isCompleted(); });
  }
  // Reads the outcome without a coroutine: `await_resume` rethrows a stored failure, and null
  // means success. Call it only after `wait` has returned true, since nothing here suspends until
  // the future is ready.
  std::exception_ptr failureOf(const async::SharedFuture<>& future) {
    try {
      auto awaiter = future.operator co_await();
      awaiter.await_resume();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // The order matters: members are destroyed from the last to the first, so `watch` goes before
  // `seen`, which its callback writes to, and before the fixture with the container.
  TimelineFixture f;
  std::string projectId;
  std::shared_ptr<workspace::EditorTimelineSession> session;
  std::vector<TimelineDropState> seen;
  providers::Subscription watch;
};

// The held file keeps the first probe open while the still completes, so the probes finish in the
// reverse of the order they were started in.
TEST(TimelineDropPreparation, OfTwoProbesOnlyTheSecondWritesAndIsWaitedFor) {
  Preparation p;
  HeldFile held(p.f.base.folder / "held.mov");
  const auto first = p.preparation().probe(TimelineDropSource::file(LocalMediaFile{held.path.string()}));
  const auto second = p.preparation().probe(TimelineDropSource::asset(p.asset("picture")));
  // Asked for while both probes are under way, so that it has to choose between them.
  const auto waiting = p.preparation().waitForCompletion();
  ASSERT_TRUE(p.wait(waiting));
  EXPECT_FALSE(first.isCompleted()) << "the wait is for the second probe alone";
  ASSERT_NE(p.state().prepared(), nullptr);
  EXPECT_EQ(p.state().prepared()->source.asset()->id(), "picture");
  EXPECT_EQ(p.state().prepared()->metadata->kind, editor::EditorMediaKind::image);

  // The engine reads the pipe, or refuses it on its own.
  ASSERT_TRUE(p.f.pump([&] { return held.release() || first.isCompleted(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(p.wait(first));
  EXPECT_EQ(p.state().prepared()->source.asset()->id(), "picture") << "the superseded probe writes nothing";
  // Looks at the states in between as well: an error written by the first probe and then replaced
  // would still be in `seen`.
  for (const TimelineDropState& s : p.seen) EXPECT_FALSE(s.preparation.hasError());
}

TEST(TimelineDropPreparation, AResetThenAProbeInTheSameTurnStaysLoading) {
  Preparation p;
  HeldFile held(p.f.base.folder / "held.mov");
  p.preparation().probe(TimelineDropSource::asset(p.asset("picture")));
  // Nothing pumps the event loop between these three calls, so the reset's job is still waiting
  // when the next probe starts. It runs in `settle`, where the held file keeps that probe
  // unfinished; a job that cleared the state regardless would end the loading.
  p.preparation().reset();
  const auto probing = p.preparation().probe(TimelineDropSource::file(LocalMediaFile{held.path.string()}));
  p.f.settle();
  EXPECT_TRUE(p.state().preparation.isLoading()) << "the reset's job saw a newer probe";
  // Tries the release again on each turn until it succeeds or the probe has ended by itself.
  ASSERT_TRUE(p.f.pump([&] { return held.release() || probing.isCompleted(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(p.wait(probing));
  EXPECT_TRUE(p.state().preparation.hasError()) << "an empty pipe is no media";
}

TEST(TimelineDropPreparation, ACommitAfterAFailedProbeFailsWithThatFailure) {
  Preparation p;
  const auto notes = p.f.base.folder / "notes.mov";
  std::ofstream(notes) << "not a movie";
  // The probe's future only has to complete here; the failure is read from the state on the next
  // line.
  ASSERT_TRUE(p.wait(p.preparation().probe(TimelineDropSource::file(LocalMediaFile{notes.string()}))));
  ASSERT_TRUE(p.state().preparation.hasError());
  // A copy taken before the commit, which changes the state that `state()` refers to.
  const std::exception_ptr probeFailure = p.state().preparation.error;
  int placements = 0;
  // The drag counts as current, since the second callback returns true, so only the failed probe
  // can stop this commit. `placements` staying 0 shows that it stops before the placement check.
  const auto commit =
      p.preparation().commit([](AssetDocument, native_bridge::MediaReference) -> async::Task<void> { co_return; },
                             [] { return true; }, [&] { ++placements; });
  ASSERT_TRUE(p.wait(commit));
  const std::exception_ptr failure = p.failureOf(commit);
  ASSERT_NE(failure, nullptr);
  // Code and text are compared, not the pointers, so the commit may fail with another exception
  // object that says the same.
  EXPECT_EQ(codeOf(failure), codeOf(probeFailure));
  EXPECT_EQ(workspace::testing::textOf(failure), workspace::testing::textOf(probeFailure));
  EXPECT_EQ(placements, 0);
  EXPECT_TRUE(p.state().commit.hasError());
}

TEST(TimelineDropPreparation, AStaleDragImportsInsertsAndSwitchesNothing) {
  Preparation p;
  const auto dropped = p.f.base.folder / "dropped.mov";
  workspace::testing::makeClip(dropped);
  auto& navigation =
      p.f.container->notifier(workspace::previewNavigationProvider(workspace::TimelineKey{p.projectId, "timeline-1"}));
  // The preview is moved off the timeline first; otherwise a switch made by the commit could not
  // be seen at the end.
  navigation.showAsset(p.asset("picture"));
  p.f.settle();
  ASSERT_FALSE(p.f.container->read(workspace::previewNavigationProvider({p.projectId, "timeline-1"})).isTimeline());
  ASSERT_TRUE(p.wait(p.preparation().probe(TimelineDropSource::file(LocalMediaFile{dropped.string()}))));
  const std::size_t assets = p.assetCount();
  int inserts = 0;
  // The second callback returns false, which makes the drag stale although its probe has finished.
  const auto commit = p.preparation().commit(
      [&](AssetDocument, native_bridge::MediaReference) -> async::Task<void> {
        ++inserts;
        co_return;
      },
      [] { return false; }, [] {});
  ASSERT_TRUE(p.wait(commit));
  // A stale drag is no failure: the commit completes normally and leaves everything as it was.
  EXPECT_EQ(p.failureOf(commit), nullptr);
  EXPECT_EQ(inserts, 0);
  EXPECT_EQ(p.assetCount(), assets) << "nothing imported";
  EXPECT_FALSE(p.f.container->read(workspace::previewNavigationProvider({p.projectId, "timeline-1"})).isTimeline());
}

TEST(TimelineDropPreparation, AFileIsImportedOnlyAfterThePlacementCheck) {
  Preparation p;
  const auto dropped = p.f.base.folder / "dropped.mov";
  workspace::testing::makeClip(dropped);
  ASSERT_TRUE(p.wait(p.preparation().probe(TimelineDropSource::file(LocalMediaFile{dropped.string()}))));
  const std::size_t assets = p.assetCount();
  // The placement check refuses by throwing, and the commit fails with that same error code.
  const auto refused = p.preparation().commit(
      [](AssetDocument, native_bridge::MediaReference) -> async::Task<void> { co_return; }, [] { return true; },
      [] { throw errors::AppException(errors::AppFailure(errors::AppErrorCode::mediaReadFailed)); });
  ASSERT_TRUE(p.wait(refused));
  EXPECT_EQ(codeOf(p.failureOf(refused)), errors::AppErrorCode::mediaReadFailed);
  EXPECT_EQ(p.assetCount(), assets) << "a refused placement imports nothing";

  std::vector<std::string> steps;
  // Commits again without a new probe, so the refusal has left the prepared file usable. Each step
  // notes the asset count at its own moment, which also dates the import: with 3 assets before,
  // the steps read "check assets 3" and "insert dropped.mov assets 4", so the import falls between
  // them.
  const auto commit = p.preparation().commit(
      [&](AssetDocument asset, native_bridge::MediaReference media) -> async::Task<void> {
        steps.push_back("insert " + asset.name() + " assets " + std::to_string(p.assetCount()));
        // The inserted media points at the dropped file itself.
        EXPECT_EQ(media.uri(), project::fileUri(dropped));
        co_return;
      },
      [] { return true; }, [&] { steps.push_back("check assets " + std::to_string(p.assetCount())); });
  ASSERT_TRUE(p.wait(commit));
  EXPECT_EQ(p.failureOf(commit), nullptr);
  EXPECT_EQ(steps, (std::vector<std::string>{"check assets " + std::to_string(assets),
                                             "insert dropped.mov assets " + std::to_string(assets + 1)}));
  // The counterpart of the stale drag: after a commit that went through, the preview is on the
  // timeline.
  EXPECT_TRUE(p.f.container->read(workspace::previewNavigationProvider({p.projectId, "timeline-1"})).isTimeline());
}

TEST(TimelineDropPreparation, AStillAssetIsPreparedWithoutTheEngine) {
  // False builds the fixture without the engine, so the image kind found below cannot have come
  // from it.
  Preparation p(false);
  ASSERT_TRUE(p.wait(p.preparation().probe(TimelineDropSource::asset(p.asset("picture")))));
  ASSERT_NE(p.state().prepared(), nullptr);
  EXPECT_EQ(p.state().prepared()->metadata->kind, editor::EditorMediaKind::image);
}

}  // namespace
}  // namespace velmor::features::timeline
