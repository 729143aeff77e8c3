// The program preview over the real road: the runtime client's session on the loopback plug-in,
// which serves the channel with the built engine library, on a clip made by the ffmpeg command.

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <QtCore/QUuid>
#include <gtest/gtest.h>

#include "loopback_runtime_plugin.hpp"
#include "presented_frame.hpp"
#include "preview_fixture.hpp"
#include "process.hpp"
#include "road_clip.hpp"
#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>

namespace velmor::preview::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_bridge::MediaTime;

// The process id in the name keeps two test processes running at once out of each other's folder.
// The static builds the path once, so the set-up, the fixture and the removal all name the same
// place.
fs::path roadFolder() {
  static const fs::path folder = fs::temp_directory_path() / ("velmor-preview-road-" + std::to_string(::getpid()));
  return folder;
}

class PreviewRoadTest : public ::testing::Test {
 protected:
  // Both tests share one clip, made before the first fixture is constructed, since the constructor
  // already puts the clip's file address into the document.
  static void SetUpTestSuite() {
    fs::create_directories(roadFolder());
    copyRoadClip(roadFolder() / "clip.mp4");
  }
  static void TearDownTestSuite() { fs::remove_all(roadFolder()); }

  PreviewRoadTest()
      : m(previewDocument({{"v", "asset-v", 3}}, timeline::RationalTime(1, 30)),
          {{"asset-v", "file://" + (roadFolder() / "clip.mp4").string()}}),
        library(native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)) {
    // The executor is manual, so a posted job waits until a test drives it. Blocking on a future
    // without running the executor would therefore not let its work proceed.
    messenger =
        ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor().post(std::move(job)); });
    plugin.emplace(messenger->platformEnd(), executor(), library);
    runtime.emplace(messenger->appEnd());
    timeline::layout::TimelineLayoutEngine& layout = m.f.session->layout(kSequence);
    timeline_ui::TimelineViewController::EditableOptions options{
        timeline_ui::TimelineCamera(0, 60.0 / kSecond),
        &layout,
        timeline::layout::TimelineViewportGeometry({}, 88, 0),
        [] { return timeline::ConnectionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
        [] { return timeline::ElementId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
        {}};
    view = timeline_ui::TimelineViewController::editable(std::move(options));
    // The preview gets the view through a lambda that reads the member when it is called, so the
    // view has to outlive the preview.
    preview = std::make_unique<PreviewController>([] { return std::optional(kSequence); }, *runtime, *m.f.session,
                                                  [this](const SequenceId&) { return view.get(); });
  }
  ~PreviewRoadTest() override {
    // Closing needs the executor, the runtime and the plug-in, so it comes before any of them
    // goes. A test that closed the preview itself skips it. Users then go before what they use:
    // the preview has the view, the session and the runtime, and the view was given a pointer to
    // the session's layout.
    if (!preview->closed()) finish(preview->close());
    preview.reset();
    view.reset();
    m.f.session->dispose();
    // Runs what is still queued after the disposal while the runtime and the plug-in exist. The
    // last run does the same after the messenger's shutdown.
    executor().runUntilIdle();
    runtime.reset();
    plugin.reset();
    messenger->shutdown();
    executor().runUntilIdle();
  }

  async::ManualExecutor& executor() { return m.f.executor; }
  // Drives the executor until the future is done and gives its failure text, which is empty on
  // success. A wait longer than 60 s is reported by the expectation here.
  std::string finish(async::SharedFuture<> future) {
    const auto out = watch(std::move(future));
    EXPECT_TRUE(executor().runUntil([&] { return out->done; }, 60s));
    return out->failure;
  }
  std::string finish(async::Task<void> task) { return finish(async::SharedFuture<>::from(std::move(task))); }
  // The engine's snapshot, which the loopback also pushes to the preview.
  native_bridge::RuntimeSnapshot refresh() {
    native_bridge::RuntimeSnapshot latest;
    // The lambda captures nothing: its references are parameters, which the coroutine frame keeps
    // across the suspension. They stay valid because finish() drives the task while this
    // function's locals are alive.
    EXPECT_EQ(finish([](PreviewRoadTest& self, native_bridge::RuntimeSnapshot& out) -> async::Task<void> {
                out = co_await self.preview->runtimeSession()->refresh();
              }(*this, latest)),
              "");
    // The snapshot also reaches the preview as a pushed event. Without this run a caller could
    // read a playhead the event has not moved yet.
    executor().runUntilIdle();
    return latest;
  }

  // Declared first and so destroyed last, because the executor it holds serves the other members.
  editor::testing::MediaSessionFixture m;
  native_bridge::testing::EngineLibrary library;
  ui_engine::EngineMessenger* messenger;
  std::optional<native_bridge::testing::LoopbackRuntimePlugin> plugin;
  std::optional<native_bridge::VelmorRuntime> runtime;
  std::unique_ptr<timeline_ui::TimelineViewController> view;
  std::unique_ptr<PreviewController> preview;
};

TEST_F(PreviewRoadTest, PlaysSeeksPatchesAndCloses) {
  ASSERT_EQ(finish(preview->initialize()), "");
  ASSERT_TRUE(preview->ready()) << "ready after initialize";
  ASSERT_FALSE(preview->failure());
  EXPECT_EQ(preview->durationTicks(), 3 * kSecond);

  ASSERT_EQ(finish(preview->controlPreview(kSequence, PreviewAction::play, std::nullopt)), "");
  EXPECT_TRUE(preview->playing());
  std::int64_t moved = 0;
  // Playback needs real time, and the snapshots need the executor, so each round sleeps and then
  // refreshes. It ends at the first movement, or after 40 sleeps of 50 ms, about 2 s.
  for (int i = 0; i < 40 && moved == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    refresh();
    moved = view->playheadTick();
  }
  EXPECT_GT(moved, 0) << "the engine's snapshots move the view's playhead while it plays";
  ASSERT_EQ(finish(preview->controlPreview(kSequence, PreviewAction::pause, std::nullopt)), "");

  // Three seconds at 30 frames a second are frames 0 to 89. A seek to the very end lands on the
  // start of frame 89, which is 89/30 s, about 2.967 s.
  ASSERT_EQ(finish(preview->controlPreview(kSequence, PreviewAction::seek, CommandTime(3, 1))), "");
  const native_bridge::RuntimeSnapshot atEnd = refresh();
  EXPECT_TRUE(atEnd.position.sameValue(MediaTime(89, 30))) << atEnd.position.seconds() << " s: the last frame's start";

  // Read before the edit, because one edit is expected to raise the applied plan's revision by
  // exactly one.
  const std::int64_t before = preview->execution()->applied()->plan().revision();
  m.f.session->publishParameters(kSequence, timeline::ElementId("v"),
                                 {editor::testing::curve("canvas.position.x", 0.25)});
  EXPECT_TRUE(executor().runUntil(
      [&] { return preview->ready() && preview->execution()->applied()->plan().revision() == before + 1; }, 60s));
  EXPECT_FALSE(preview->failure());
  const native_bridge::RuntimeSnapshot patched = refresh();
  EXPECT_EQ(patched.revision, before + 1) << "the engine holds the patched plan";

  // The handle is taken while the session is open, so that the engine library can be asked about
  // it directly after the close, past the preview and its runtime client.
  const std::uint64_t handle = std::stoull(preview->runtimeSession()->id());
  ASSERT_EQ(finish(preview->close()), "");
  const std::string reply = library.request(
      handle, WireMap{{"contractVersion", 1}, {"sessionId", std::to_string(handle)}, {"method", "snapshot"}}.dump());
  EXPECT_NE(reply.find("\"error\""), std::string::npos) << "the engine session is gone: " << reply;
}

TEST_F(PreviewRoadTest, ALiveMoveShowsBeforeTheCommitAndTheCommittedPlanShowsTheSame) {
  ASSERT_EQ(finish(preview->initialize()), "");
  ASSERT_TRUE(preview->ready());
  const std::uint64_t handle = std::stoull(preview->runtimeSession()->id());
  FrameReader frames;
  view->seekTo(kSecond);
  ASSERT_EQ(finish(preview->waitForPendingPreview()), "");
  // The loop below replaces this frame until 500 ms pass without a newer one. Measuring an earlier
  // frame could compare a picture from before the seek had settled.
  std::optional<PresentedFrame> still = frames.next(handle);
  ASSERT_TRUE(still) << "a frame at 1 s";
  while (auto newer = frames.next(handle, 500ms)) still = newer;
  const double before = still->centroidX();
  ASSERT_GT(before, 0);

  const std::vector<PreviewVisual> shown = preview->visuals();
  ASSERT_EQ(shown.size(), 1U);
  const std::shared_ptr<PreviewTransformEdit> edit = preview->transforms().begin(shown[0]);
  ASSERT_TRUE(edit);
  ClipTransform moved = shown[0].transform;
  // The position is a share of the frame's width: in a frame 640 pixels wide, 0.1 moves the
  // picture by 64 pixels.
  moved.x += 0.1;
  edit->update(moved);
  // Waits until the live value counts as displayed, so that the frames read next can carry it.
  EXPECT_TRUE(executor().runUntil([&] { return preview->transforms().displayedRevision() >= 1; }, 30s));
  std::optional<PresentedFrame> live = frames.next(handle);
  ASSERT_TRUE(live) << "the engine presents the live value";
  while (auto newer = frames.next(handle, 500ms)) live = newer;
  EXPECT_NEAR(live->centroidX() - before, 0.1 * live->width, 2.0) << "a tenth of the width to the right";

  ASSERT_EQ(finish(edit->end()), "");
  ASSERT_FALSE(edit->error());
  // Ending the edit commits it but leaves the native transform open, with the plan held back.
  // Cancelling the transform closes it and lets the committed plan go to the engine.
  preview->cancelTransform();
  EXPECT_TRUE(
      executor().runUntil([&] { return preview->ready() && !preview->busy() && !preview->transforming(); }, 60s));
  ASSERT_EQ(finish(preview->waitForPendingPreview()), "");
  std::optional<PresentedFrame> committed = frames.next(handle);
  ASSERT_TRUE(committed) << "the synchronised plan presents again";
  while (auto newer = frames.next(handle, 500ms)) committed = newer;
  EXPECT_NEAR(committed->centroidX(), live->centroidX(), 1.0);
  EXPECT_LT(committed->differenceTo(*live), 2.0) << "the committed plan gives the frame the live value gave";
  EXPECT_EQ(m.f.session->undoPosition(kSequence), 1) << "one setTransform entry";
}

}  // namespace
}  // namespace velmor::preview::testing
