// The pool of program previews over the engine itself: the least recently used unretained
// preview goes first, retained and initialising ones stay, an invalidated initialisation fails,
// an empty timeline gets none, opening a project closes the previews of the projects gone and
// pauses those of the warm ones, and the last release pauses a playing preview.
#include <velmor/workspace/preview_controller_registry.hpp>

#include "workspace_test_support.hpp"
#include <velmor_timeline/model/failures.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using Controller = PreviewControllerRegistry::Controller;

// Opens project A with the timelines timeline-1 to timeline-5 and holds one session for each, so
// sessions[n - 1] belongs to timeline-n. The registry under test runs on the fixture's executor
// and talks to the engine through its messenger.
struct RegistryFixture {
  // One session per key: a session has at most one program preview.
  RegistryFixture() : registry(native_bridge::VelmorRuntime(f.messenger->appEnd()), f.executor) {
    const auto project = f.makeProject("A");
    auto file = f.run(project::ProjectFile::open(f.executor, project.path));
    for (int n = 2; n <= 5; ++n) (void)f.run(file->saveTimeline(clipsTimeline("timeline-" + std::to_string(n))));
    // The file has to be let go before the workspace opens the same folder, because a project held
    // by one file cannot be opened by another.
    f.await(file->close());
    (void)f.run(f.workspace->open(project.path, project.id));
    for (int n = 1; n <= 5; ++n) {
      const TimelineDocument document = f.run(f.workspace->loadTimeline(project.id, "timeline-" + std::to_string(n)));
      sessions.push_back(f.run(f.workspace->openTimelineSession(project.id, document)));
    }
    session = sessions[0];
  }
  // Disposes the registry while the sessions and the workspace still exist, then runs the executor
  // so that closings it started can finish before the members go.
  ~RegistryFixture() {
    registry.dispose();
    f.executor.runUntilIdle();
  }
  // Gives the initialised controller for a key. A cached one comes back at once, otherwise the
  // initialisation is awaited; a timeline without a preview would make std::get throw. Pass n when
  // a key of another project has to borrow a session: two keys named timeline-1 need two different
  // sessions.
  Controller ready(const PreviewKey& key, int n = 0) {
    // "timeline-" has nine characters, so "timeline-3" gives 3 and picks sessions[2].
    if (n == 0) n = std::stoi(key.timelineId.substr(9));
    PreviewControllerRegistry::Prepared prepared = registry.prepare(key, sessions[n - 1]);
    if (auto* cached = std::get_if<Controller>(&prepared)) return *cached;
    auto future = std::get<async::SharedFuture<Controller>>(prepared);
    return f.run([](async::SharedFuture<Controller> c) -> async::Task<Controller> { co_return co_await c; }(future));
  }

  WorkspaceFixture f{true};
  std::vector<std::shared_ptr<EditorTimelineSession>> sessions;
  std::shared_ptr<EditorTimelineSession> session;
  PreviewControllerRegistry registry;
};

PreviewKey previewKey(int n, const std::string& project = "A") { return {project, "timeline-" + std::to_string(n)}; }

// The order, oldest use first, is 1, 2, 3, 4; the hit on 1 makes it 2, 3, 4, 1, and preparing 5
// drops 2 from the front, leaving 3, 4, 1, 5.
TEST(PreviewControllerRegistryTest, AFifthKeyEvictsTheLeastRecentlyUsedUnretainedOne) {
  RegistryFixture r;
  std::vector<Controller> controllers;
  for (int n = 1; n <= 4; ++n) controllers.push_back(r.ready(previewKey(n)));
  EXPECT_EQ(r.ready(previewKey(1)), controllers[0]) << "a hit moves the key to the most recent place";
  (void)r.ready(previewKey(5));
  const std::vector<PreviewKey> keys = r.registry.keys();
  EXPECT_EQ(keys, (std::vector<PreviewKey>{previewKey(3), previewKey(4), previewKey(1), previewKey(5)}));
  r.f.executor.runUntilIdle();
  EXPECT_TRUE(controllers[1]->closed());
}

TEST(PreviewControllerRegistryTest, RetainedKeysKeepTheCacheAboveItsCapacity) {
  RegistryFixture r;
  std::vector<std::function<void()>> releases;
  for (int n = 1; n <= 4; ++n) {
    releases.push_back(r.registry.retain(previewKey(n)));
    (void)r.ready(previewKey(n));
  }
  // The panel of the fifth retains its key before it prepares it, as every panel does.
  releases.push_back(r.registry.retain(previewKey(5)));
  (void)r.ready(previewKey(5));
  // One above the capacity of four: with every key retained there is nothing to evict.
  EXPECT_EQ(r.registry.keys().size(), 5U);
  // Releasing timeline-3 makes it the one unretained key, and the release itself trims the cache
  // back to four without waiting for the next prepare.
  releases[2]();
  releases[2]();  // acts once
  EXPECT_EQ(r.registry.keys(), (std::vector<PreviewKey>{previewKey(1), previewKey(2), previewKey(4), previewKey(5)}));
}

TEST(PreviewControllerRegistryTest, AnInvalidatedInitialisationFailsAndLeavesTheKeyEmpty) {
  RegistryFixture r;
  auto prepared = r.registry.prepare(previewKey(1), r.session);
  auto* pending = std::get_if<async::SharedFuture<Controller>>(&prepared);
  ASSERT_NE(pending, nullptr);
  const Controller controller = r.registry.cached(previewKey(1));
  ASSERT_NE(controller, nullptr) << "an initialising controller is cached";
  (void)r.registry.invalidate(previewKey(1));
  const std::exception_ptr failure =
      r.f.failure([](async::SharedFuture<Controller> c) -> async::Task<Controller> { co_return co_await c; }(*pending));
  EXPECT_NE(textOf(failure).find("Preview registry is closed"), std::string::npos) << textOf(failure);
  EXPECT_EQ(r.registry.cached(previewKey(1)), nullptr);
  r.f.executor.runUntilIdle();
  EXPECT_TRUE(controller->closed());

  // A retry after the invalidation starts afresh, and the doomed one's end leaves it alone.
  auto again = r.registry.prepare(previewKey(1), r.session);
  (void)r.registry.invalidate(previewKey(1));
  const Controller fresh = r.ready(previewKey(1));
  EXPECT_NE(fresh, controller);
  EXPECT_FALSE(r.f.failure([](async::SharedFuture<Controller> c) -> async::Task<Controller> {
    co_return co_await c;
  }(std::get<async::SharedFuture<Controller>>(again))) == nullptr);
  // Ending the invalidated initialisation must not remove the entry by key alone, or it would take
  // this newer controller out of the cache.
  EXPECT_EQ(r.registry.cached(previewKey(1)), fresh);
  EXPECT_FALSE(fresh->closed());
}

TEST(PreviewControllerRegistryTest, AnEmptyTimelineGetsNoPreviewAndADisposedRegistryRefuses) {
  RegistryFixture r;
  const auto empty = r.f.makeProject("Empty", emptyTimeline("timeline-1", 1));
  const auto session = r.f.openSession(empty);
  // No controller and no future: the variant holds monostate, which callers have to handle as a
  // third outcome.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.registry.prepare(previewKey(1, "Empty"), session)));
  r.registry.dispose();
  // The refusal is thrown by the call itself, not delivered through the future it would return.
  EXPECT_THROW((void)r.registry.prepare(previewKey(1), r.session), timeline::StateFailure);
  EXPECT_THROW((void)r.registry.retain(previewKey(1)), timeline::StateFailure);
}

TEST(PreviewControllerRegistryTest, KeepingAProjectClosesThePreviewsOfProjectsNoLongerOpen) {
  RegistryFixture r;
  const Controller own = r.ready(previewKey(1, "A"));
  // W and G borrow sessions of project A's other timelines: the registry closes by the project in
  // the key, and a session can carry one preview.
  const Controller warm = r.ready(previewKey(1, "W"), 2);
  const Controller gone = r.ready(previewKey(1, "G"), 3);
  r.f.run(r.registry.retainProject("A", {"A", "W"}));
  EXPECT_EQ(r.registry.keys(), (std::vector<PreviewKey>{previewKey(1, "A"), previewKey(1, "W")}));
  EXPECT_TRUE(gone->closed());
  EXPECT_FALSE(own->closed());
  EXPECT_FALSE(warm->closed());
}

// Plays a ready controller and waits for the engine to say it plays.
void play(RegistryFixture& r, const Controller& controller) {
  r.f.run(controller->waitForPendingPreview());
  ASSERT_TRUE(controller->canPlay());
  r.f.await(controller->togglePlayback());
  ASSERT_TRUE(controller->playing());
}

void waitForPause(RegistryFixture& r, const Controller& controller) {
  // The pause may take effect after the call that caused it, so this polls the flag and fails
  // after ten seconds.
  EXPECT_TRUE(r.f.executor.runUntil([&] { return !controller->playing(); }, std::chrono::seconds(10)));
}

// The media the projects' assets name, for previews that play.
void makeMedia(RegistryFixture& r) {
  makeClip(r.f.folder / "clip.mp4");
  makeStill(r.f.folder / "picture.png");
}

TEST(PreviewControllerRegistryTest, APlayingPreviewPausesAtItsLastReleaseAndStaysCached) {
  RegistryFixture r;
  makeMedia(r);
  auto first = r.registry.retain(previewKey(1));
  auto second = r.registry.retain(previewKey(1));
  const Controller controller = r.ready(previewKey(1));
  play(r, controller);
  first();
  r.f.executor.runUntilIdle();
  EXPECT_TRUE(controller->playing()) << "another panel still shows it";
  second();
  waitForPause(r, controller);
  // A release pauses but does not evict while the cache is within its capacity.
  EXPECT_EQ(r.registry.cached(previewKey(1)), controller);
  EXPECT_FALSE(controller->closed());
}

TEST(PreviewControllerRegistryTest, OpeningAnotherProjectPausesTheWarmProjectsPlayingPreview) {
  RegistryFixture r;
  makeMedia(r);
  const Controller warm = r.ready(previewKey(1, "W"), 2);
  play(r, warm);
  // No key is retained here, so the pause comes from the change of project and not from a release.
  r.f.run(r.registry.retainProject("A", {"A", "W"}));
  waitForPause(r, warm);
  EXPECT_FALSE(warm->closed());
  EXPECT_EQ(r.registry.cached(previewKey(1, "W")), warm);
}

}  // namespace
}  // namespace velmor::workspace
