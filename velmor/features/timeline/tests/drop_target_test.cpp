// The timeline's drop targets over the real projects, an empty sequence's session and its view
// controller, with the engine behind the runtime, media made by the ffmpeg command and the window
// plug-in in process: placement, the files a drag may carry, busy projects, the ghost's layout
// work, drops that wait for their probe, failures, scrolling and edits during a drag, and the
// release of the native drag session.
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "drop/timeline_drop_target.hpp"
#include "timeline_panel_fixture.hpp"
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor/workspace/preview_target.hpp>

namespace velmor::features::timeline {
namespace {

using native::NativeFileDropEvent;
using native::NativeFileDropPhase;
using testing::HeldFile;
using testing::TimelineFixture;
using workspace::testing::emptyTimeline;

// Splitting 1,411,200,000 ticks into 24 gives 58,800,000 with no remainder, so the starts expected
// below are exact multiples: 58,800,000 for one frame and 117,600,000 for two.
constexpr std::int64_t kFrame24 = 1'411'200'000 / 24;

TEST(TimelineDropPlacement, SnapsToTheNearestFrameAndSplitsTheBandsByWorldY) {
  // Base tick 0 and one pixel per tick let x in the cases below be read directly as a tick count.
  const timeline_ui::TimelineCamera camera(0, 1.0);
  const timeline_ui::TimelineViewportGeometry geometry({}, 88, 48);
  const timeline_ui::TimelineViewportRect viewport(800, 400);
  const auto at = [&](double x, double y) { return dropPlacementAt(camera, geometry, kFrame24, viewport, {x, y}); };
  struct Case {
    double x;
    std::int64_t start;
  };
  // Half a frame is 29,400,000: that value goes up to frame 1, and one tick less goes down to
  // frame 0. 88,200,000 is 1.5 frames and gives frame 2. A pointer left of tick 0 still gets start
  // 0.
  for (const Case c : {Case{29'400'000, 58'800'000}, Case{29'399'999, 0}, Case{0, 0}, Case{-5'000'000, 0},
                       Case{88'200'000, 117'600'000}}) {
    EXPECT_EQ(at(c.x, 60).startTick, c.start) << c.x;
  }
  // The two samples lie half a unit either side of 12 and give 1 and -1, which fits y - 12 rounded
  // with ties away from zero; ties towards zero would make both 0.
  EXPECT_EQ(at(0, 12.5).verticalPosition, 1);
  EXPECT_EQ(at(0, 11.5).verticalPosition, -1) << "half away from zero";
  // The primary band is half open: it starts at 48, is 88 high and ends before 136. So 47.9 is
  // above, 48 and 135.9 have no side, and 136 is below.
  EXPECT_EQ(at(0, 47.9).side, velmor::timeline::ConnectionSide::above);
  EXPECT_EQ(at(0, 48).side, std::nullopt) << "the primary band";
  EXPECT_EQ(at(0, 48 + 87.9).side, std::nullopt);
  EXPECT_EQ(at(0, 48 + 88).side, velmor::timeline::ConnectionSide::below);
}

// An empty sequence's session with the asset target (around a plain child) in the window, and a
// drag source tile beside it.
struct DropHost {
  explicit DropHost(bool engine = true) : f(engine) {
    workspace::testing::makeClip(f.base.folder / "clip.mp4");
    projectId = f.open("Film", emptyTimeline("timeline-1", 1));
    session = f.session(projectId, "timeline-1");
    sequence = *session->activeSequenceId();
    auto* window = new QWidget;
    source = new QWidget(window);
    source->setGeometry(0, 0, 20, 20);
    target = new TimelineAssetDropTarget(*f.container, projectId, session, sequence, new QWidget, window);
    target->setGeometry(0, 40, 800, 300);
    f.show(window, {800, 340});
    // The frame lets the set-up's channel calls go out and the take after it discards them, so a
    // test's first sent() holds what the test itself caused.
    f.frame();
    (void)sent();
  }

  TimelineExternalDropTarget& inner() { return target->inner(); }
  timeline_ui::TimelineViewController& view() { return session->view(sequence); }
  // A native event as the region's channel hands it over; its handling, which may wait.
  async::SharedFuture<> event(NativeFileDropPhase phase, std::int64_t id, QPointF at,
                              std::vector<std::string> files = {}) {
    // The shared future lets a test ignore the result or keep polling it while the handler waits.
    // Drops are sent here without files: they belong to the drag that entered under the same id.
    return async::SharedFuture<>::from(inner().handleNativeEvent(NativeFileDropEvent{phase, id, at, std::move(files)}));
  }
  std::vector<std::string> sent() {
    // Takes the calls off the messenger, so each is reported once. A test that must look back over
    // several moments has to collect the results itself.
    return native::testing::describe(f.native.messenger.take("velmor_native/file_drop/timeline"));
  }
  std::string media(const char* name) {
    const auto path = f.base.folder / name;
    workspace::testing::makeClip(path);
    return path.string();
  }
  bool ghostShown() { return view().incomingVersion().has_value(); }
  // The primary storyline's clips.
  std::size_t elements() {
    // Counts in version(), not in incomingVersion(), so a ghost on show does not add to it. The
    // range from 0 to the largest tick covers the whole storyline.
    return view()
        .version()
        .kernel()
        ->sharedQuery()
        .storylineEntriesInLocalTimeRange(view().storyline(), 0, std::numeric_limits<std::int64_t>::max())
        .size();
  }

  // Declared first, so it is built before the members below and destroyed after them; the host's
  // hold on the session ends while the fixture still stands.
  TimelineFixture f;
  std::string projectId;
  std::shared_ptr<workspace::EditorTimelineSession> session;
  workspace::SequenceId sequence{"sequence-1"};
  QWidget* source;
  TimelineAssetDropTarget* target;
};

bool hasRelease(const std::vector<std::string>& calls, std::int64_t session) {
  // Compares the whole text, closing brace included, so a search for session 1 does not match
  // session 10.
  return std::find(calls.begin(), calls.end(), "release {session:" + std::to_string(session) + "}") != calls.end();
}

TEST(TimelineDropTargets, TwoFilesOrAStillAreReleasedAtOnceAndAMovieIsTaken) {
  DropHost h;
  h.event(NativeFileDropPhase::enter, 1, {100, 60}, {h.media("a.mp4"), h.media("b.mp4")});
  h.f.settle();
  EXPECT_TRUE(hasRelease(h.sent(), 1));
  const auto still = (h.f.base.folder / "x.png").string();
  workspace::testing::makeStill(still);
  h.event(NativeFileDropPhase::enter, 2, {100, 60}, {still});
  h.f.settle();
  EXPECT_TRUE(hasRelease(h.sent(), 2));
  EXPECT_FALSE(h.inner().pending());
  EXPECT_FALSE(h.ghostShown());

  // The capitals in the extension must not matter. The ghost needs the probe's result, so this
  // waits with pump, where the refusals above were complete after settle.
  h.event(NativeFileDropPhase::enter, 3, {100, 60}, {h.media("A.MOV")});
  ASSERT_TRUE(h.f.pump([&] { return h.ghostShown(); }));
  EXPECT_EQ(h.inner().dropSession(), 3);
  EXPECT_FALSE(hasRelease(h.sent(), 3));
}

TEST(TimelineDropTargets, ABusyProjectWithdrawsTheRegionAndRefusesBrowserDrags) {
  DropHost h;
  // Both answers are yes while the project is idle, so the refusals below come from the open.
  ASSERT_TRUE(h.inner().enabled());
  const auto drag = std::make_shared<shared::MediaAssetDrag>(h.projectId, "clip");
  ASSERT_TRUE(h.target->callbacks().accepts(drag));
  const auto other = h.f.base.makeProject("Other", emptyTimeline("timeline-1", 1));
  workspace::ProjectOpenRequest request;
  request.expectedId = other.id;
  auto opening = async::SharedFuture<bool>::from(h.f.projects().open(other.path.string(), std::move(request)));
  ASSERT_TRUE(h.f.state().projectBusy) << "the open marks the project busy at once";
  EXPECT_FALSE(h.inner().enabled());
  EXPECT_FALSE(h.target->callbacks().accepts(drag));
  h.f.native.frame();
  const std::vector<std::string> calls = h.sent();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "setRegion") << "a region without a rectangle";
  ASSERT_TRUE(h.f.pump([&] { return opening.isCompleted(); }));
}

TEST(TimelineDropTargets, AnUnchangedPlacementLaysTheGhostOutOnce) {
  DropHost h;
  const auto drag = std::make_shared<shared::MediaAssetDrag>(h.projectId, "clip");
  const QPoint origin = h.target->mapToGlobal(QPoint(0, 0));
  auto* session = shared::MediaAssetDragSession::start(h.source, drag, "clip.mp4", QPointF(origin + QPoint(200, 60)));
  ASSERT_TRUE(h.f.pump([&] { return h.ghostShown(); }));
  EXPECT_FALSE(drag->feedback().value()) << "the ghost replaces the card";
  // The identity tells one laid-out version from another: the same pointer later means the ghost
  // was not laid out again, even if a new layout would look alike.
  const void* laid = h.view().incomingVersion()->identity();
  // 60 px a second at 25 fps: 200 px is frame 83.33, 200.1 px frame 83.38.
  session->moveTo(QPointF(origin + QPoint(200, 60)) + QPointF(0.1, 0));
  h.f.settle();
  EXPECT_EQ(h.view().incomingVersion()->identity(), laid) << "the same frame and lane";
  // 260 px is frame 108.33, so the start goes from frame 83 to 108 and a new layout is due.
  session->moveTo(QPointF(origin + QPoint(260, 60)));
  h.f.settle();
  EXPECT_NE(h.view().incomingVersion()->identity(), laid);
  session->cancel();
  h.f.settle();
  EXPECT_FALSE(h.ghostShown());
  EXPECT_TRUE(drag->feedback().value());
}

TEST(TimelineDropTargets, ADropBeforeItsProbeEndsWaitsWithABarAfter200Milliseconds) {
  DropHost h;
  HeldFile held(h.f.base.folder / "held.mov");
  h.event(NativeFileDropPhase::enter, 4, {100, 60}, {held.path.string()});
  h.f.settle();
  // Shown and visible differ: the indicator is there while the probe runs but stays unseen until
  // 200 ms have passed on the executor's clock, 199 + 1 here.
  EXPECT_TRUE(h.inner().indicatorShown());
  EXPECT_FALSE(h.inner().indicatorVisible());
  h.f.base.executor.advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(h.inner().indicatorVisible());
  h.f.base.executor.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.inner().indicatorVisible());
  const auto dropping = h.event(NativeFileDropPhase::drop, 4, {100, 60});
  h.f.settle();
  EXPECT_FALSE(dropping.isCompleted()) << "the drop waits for the probe";
  EXPECT_TRUE(h.inner().busy());
  EXPECT_FALSE(hasRelease(h.sent(), 4));
  // The engine may also refuse the pipe on its own rather than wait at it.
  ASSERT_TRUE(h.f.pump([&] { return held.release() || dropping.isCompleted(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(h.f.pump([&] { return dropping.isCompleted(); }));
  h.f.settle();
  EXPECT_FALSE(h.f.noticeText().isEmpty()) << "the probe's failure is the drop's";
  EXPECT_TRUE(hasRelease(h.sent(), 4));
  EXPECT_FALSE(h.inner().pending());
  EXPECT_EQ(h.elements(), 0U);
}

TEST(TimelineDropTargets, ADropWaitsAtMost30SecondsForItsProbe) {
  DropHost h;
  HeldFile held(h.f.base.folder / "stuck.mov");
  h.event(NativeFileDropPhase::enter, 5, {100, 60}, {held.path.string()});
  h.f.settle();
  const auto dropping = h.event(NativeFileDropPhase::drop, 5, {100, 60});
  h.f.settle();
  // The test does not release the file, so the limit has to end the wait: 29 s is too early, 29 +
  // 1 is enough. The clock is not advanced between enter and drop, so the test does not show from
  // which of them the 30 s count.
  h.f.base.executor.advance(std::chrono::seconds(29));
  EXPECT_FALSE(dropping.isCompleted());
  h.f.base.executor.advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.f.pump([&] { return dropping.isCompleted(); }));
  EXPECT_EQ(h.f.noticeText(), "Could not read media");
  EXPECT_FALSE(h.inner().pending());
}

TEST(TimelineDropTargets, AFailedProbeFailsTheDropWithTheProbesMessage) {
  DropHost h;
  const auto subtitles = h.f.base.folder / "words.srt";
  std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
  const auto movie = h.f.base.folder / "words.mov";
  // Makes a movie with a subtitle track alone: its name gets it past the check on enter, and the
  // probe then fails.
  workspace::testing::runShell("ffmpeg -v error -y -i '" + subtitles.string() + "' -c:s mov_text '" + movie.string() +
                               "'");
  h.event(NativeFileDropPhase::enter, 6, {100, 60}, {movie.string()});
  ASSERT_TRUE(h.f.pump([&] { return h.inner().error().has_value(); }));
  EXPECT_FALSE(h.ghostShown());
  const auto dropping = h.event(NativeFileDropPhase::drop, 6, {100, 60});
  ASSERT_TRUE(h.f.pump([&] { return dropping.isCompleted(); }));
  // The engine refuses media without timed tracks itself (the protected media that would reach
  // "Media has no usable video or audio tracks" is not made here).
  EXPECT_TRUE(h.f.noticeText().contains("no timed audio/video")) << h.f.noticeText().toStdString();
  EXPECT_EQ(h.elements(), 0U);
}

TEST(TimelineDropTargets, ScrollingMovesTheGhostAndAnEditClearsTheDragAfterTheFrame) {
  DropHost h;
  h.event(NativeFileDropPhase::enter, 7, {300, 60}, {h.media("A.MOV")});
  ASSERT_TRUE(h.f.pump([&] { return h.ghostShown(); }));
  const std::int64_t before = h.inner().placement()->startTick;
  // The pointer stays where it is and the content moves under it. At 60 px a second, 120 px is 2
  // s, so the start moves about that much later, but not before the frame runs.
  h.view().panBy(120);
  EXPECT_EQ(h.inner().placement()->startTick, before) << "moved at the next frame";
  h.f.frame();
  EXPECT_GT(h.inner().placement()->startTick, before);

  // This insert does not come from the drag. It changes the sequence the placement was worked out
  // for, so the drag is given up at the next frame and its native session released.
  ASSERT_TRUE(h.f.run(h.f.projects().insertTimelineAsset("clip", 0, h.projectId, h.sequence, h.session)));
  EXPECT_EQ(h.elements(), 1U);
  EXPECT_TRUE(h.inner().pending()) << "cleared after the frame";
  h.f.frame();
  EXPECT_FALSE(h.inner().pending());
  EXPECT_FALSE(h.ghostShown());
  EXPECT_TRUE(hasRelease(h.sent(), 7));
}

TEST(TimelineDropTargets, TheNativeSessionIsReleasedOnlyOnceTheDropHasFinished) {
  DropHost h;
  const std::string movie = h.media("A.MOV");
  h.event(NativeFileDropPhase::enter, 8, {300, 60}, {movie});
  ASSERT_TRUE(h.f.pump([&] { return h.ghostShown(); }));
  const auto dropping = h.event(NativeFileDropPhase::drop, 8, {300, 60});
  std::vector<std::string> calls;
  bool releasedEarly = false;
  ASSERT_TRUE(h.f.pump([&] {
    // Each poll takes the new calls before it looks at completion, so a release that comes ahead
    // of the end is caught, and kept for the check after the loop.
    for (std::string& call : h.sent()) calls.push_back(std::move(call));
    if (!dropping.isCompleted() && hasRelease(calls, 8)) releasedEarly = true;
    return dropping.isCompleted();
  }));
  EXPECT_FALSE(releasedEarly);
  h.f.settle();
  for (std::string& call : h.sent()) calls.push_back(std::move(call));
  EXPECT_TRUE(hasRelease(calls, 8));
  EXPECT_EQ(h.elements(), 1U);
  EXPECT_EQ(h.f.noticeText(), "");
}

}  // namespace
}  // namespace velmor::features::timeline
