// The picture panel over the real road: the program preview's runtime session on the loopback
// plug-in, which serves the channel with the built engine library, on a clip made by the ffmpeg
// command. A rotation scrub reaches the engine's interactive transform before its release.
#include <filesystem>

#include <QtCore/QUuid>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "loopback_runtime_plugin.hpp"
#include "preview_fixture.hpp"
#include "process.hpp"
#include "properties_test_support.hpp"
#include "support/media_fixtures.hpp"
#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/picture_properties.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using preview::testing::kSecond;
using preview::testing::kSequence;

// The process id keeps test processes that run at the same time out of each other's folder. The
// path is worked out once, so setup, tests and removal agree on it.
fs::path pictureRoadFolder() {
  static const fs::path folder = fs::temp_directory_path() / ("velmor-picture-road-" + std::to_string(::getpid()));
  return folder;
}

// Holds references to the session and the view, which both have to outlive it. It reports one
// fixed sequence as active and gives the same view for whatever id is asked.
class RoadTimelineSession final : public PropertyEditSession {
 public:
  RoadTimelineSession(editor::EditorSession& session, timeline_ui::TimelineViewController& view)
      : session_(session), view_(view) {}
  editor::EditorSession& editorSession() override { return session_; }
  std::optional<timeline::SequenceId> activeSequenceId() const override { return kSequence; }
  timeline_ui::TimelineViewController& view(const timeline::SequenceId&) override { return view_; }

 private:
  editor::EditorSession& session_;
  timeline_ui::TimelineViewController& view_;
};

class PictureRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(pictureRoadFolder());
    // Coded once for the build's test media (each test runs in a process of its own) and copied in.
    fs::copy_file(
        ffmpeg::testing::cached_ffmpeg_output("road_clip_320x240_3s_silent.mp4",
                                              {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-c:v",
                                               "libx264", "-pix_fmt", "yuv420p"}),
        pictureRoadFolder() / "clip.mp4");
  }
  static void TearDownTestSuite() { fs::remove_all(pictureRoadFolder()); }

  // The clip's length of 3 and the 1/30 frame match the generated media, which runs 3 seconds at
  // 30 frames per second. The asset points to the copy made in the suite's setup, so that has to
  // come first.
  PictureRoadTest()
      : m(preview::testing::previewDocument({{"v", "asset-v", 3}}, timeline::RationalTime(1, 30)),
          {{"asset-v", "file://" + (pictureRoadFolder() / "clip.mp4").string()}}),
        library(native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)) {
    // Messages are posted to the test's executor, so they are delivered when the test runs it and
    // not in the middle of a call.
    messenger =
        ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor().post(std::move(job)); });
    // The plug-in takes the platform end and the runtime the app end of one messenger, so calls
    // cross a real channel inside a single process.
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
    // The callback looks the view up when it is called, so the view has to stay alive as long as
    // the controller may ask for it.
    controller =
        std::make_unique<preview::PreviewController>([] { return std::optional(kSequence); }, *runtime, *m.f.session,
                                                     [this](const timeline::SequenceId&) { return view.get(); });
    session.emplace(*m.f.session, *view);
    // The preview is handed out with a deleter that does nothing, because the fixture's unique
    // pointer owns the controller.
    container.emplace(executor(), std::vector<providers::Override>{
                                      editorPreviewProvider(EditorPreviewKey{"project-1", "timeline-1"})
                                          .overrideWithValue(EditorPreview(controller.get(), [](auto*) {}))});
  }
  ~PictureRoadTest() override {
    // Deleted by hand because the window is a member and is destroyed after this body, when the
    // container and the session behind the panel would already be gone. Deleting null is harmless
    // if a test stopped before making it.
    delete panel;
    container.reset();
    // Closing is asynchronous and needs the executor, so it is run to its end while the view, the
    // runtime and the plug-in still exist.
    if (!controller->closed()) finish(controller->close());
    controller.reset();
    view.reset();
    m.f.session->dispose();
    // Runs what closing and disposing have posted before the runtime and the plug-in that it may
    // refer to are destroyed.
    executor().runUntilIdle();
    runtime.reset();
    plugin.reset();
    // The messenger is a raw pointer that is ended through shutdown. It goes after both of its
    // ends, and the executor is drained once more for what that posts.
    messenger->shutdown();
    executor().runUntilIdle();
  }

  async::ManualExecutor& executor() { return m.f.executor; }
  // Runs the executor until the future is done, for 60 seconds at the longest, and returns the
  // failure text; callers expect it to be empty. A timeout is recorded as a test failure but does
  // not stop the caller.
  std::string finish(async::SharedFuture<> future) {
    const auto out = preview::testing::watch(std::move(future));
    EXPECT_TRUE(executor().runUntil([&] { return out->done; }, 60s));
    return out->failure;
  }
  void settleRoad() {
    for (int i = 0; i < 4; ++i) {
      executor().runUntilIdle();
      QApplication::processEvents();
    }
  }
  // Reads the session's committed layout, so the live rotation does not appear here before the
  // release.
  [[nodiscard]] editor::ClipTransform storedOnRoad() {
    const timeline::TimelineQuery& query = m.f.session->layout(kSequence).kernel().current()->sharedQuery();
    return editor::ClipTransform::fromRecord(query.element(*query.elementById(timeline::ElementId("v"))));
  }

  // Declared first since the executor in it serves the members below, which are therefore
  // destroyed before it.
  editor::testing::MediaSessionFixture m;
  native_bridge::testing::EngineLibrary library;
  ui_engine::EngineMessenger* messenger;
  std::optional<native_bridge::testing::LoopbackRuntimePlugin> plugin;
  std::optional<native_bridge::VelmorRuntime> runtime;
  std::unique_ptr<timeline_ui::TimelineViewController> view;
  std::unique_ptr<preview::PreviewController> controller;
  std::optional<RoadTimelineSession> session;
  std::optional<providers::ProviderContainer> container;
  testing::TestWindow window{testing::inspectorTheme(), {340, 1100}};
  PictureProperties* panel = nullptr;
};

TEST_F(PictureRoadTest, ARotationScrubReachesTheEngineBeforeItsReleaseAndLeavesOneEdit) {
  ASSERT_EQ(finish(controller->initialize()), "");
  ASSERT_TRUE(controller->ready());
  view->seekTo(kSecond);
  // The seek asks the preview for a new picture; waiting for it keeps that work from mixing with
  // the scrub's.
  ASSERT_EQ(finish(async::SharedFuture<>::from(controller->waitForPendingPreview())), "");
  const timeline::TimelineQuery& query = view->version().kernel()->sharedQuery();
  // The panel is made here and not in the fixture, once the preview is ready and the playhead is
  // on the clip.
  panel = new PictureProperties({"project-1", "timeline-1", &*session, &*container, kSequence,
                                 query.element(*query.elementById(timeline::ElementId("v"))), false},
                                &window.root());
  panel->setGeometry(0, 0, 340, 1080);
  window.show();
  settleRoad();

  ui::AppScrubLabel* label = panel->findChild<PropertyNumberInput*>("picture-rotation")->scrubLabel();
  ASSERT_NE(label, nullptr);
  const QPoint at = label->rect().center();
  QTest::mousePress(label, Qt::LeftButton, {}, at);
  QTest::mouseMove(label, at + QPoint(10, 0));
  QTest::mouseMove(label, at + QPoint(20, 0));
  settleRoad();
  ASSERT_NE(controller->transforms().active(), nullptr);
  // Waits in real time for the engine to report a displayed revision. The button is still down, so
  // it can only come from the live edit.
  EXPECT_TRUE(executor().runUntil([&] { return controller->transforms().displayedRevision() >= 1; }, 30s))
      << "the engine shows the live rotation before the release";
  EXPECT_EQ(storedOnRoad().rotation, 0);

  QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(20, 0));
  // The release commits through the session and then ends the live edit, so a null active edit
  // marks the point from which the stored value can be checked.
  EXPECT_TRUE(executor().runUntil([&] { return controller->transforms().active() == nullptr; }, 30s));
  settleRoad();
  EXPECT_EQ(storedOnRoad().rotation, 20);
  EXPECT_EQ(m.f.session->undoPosition(kSequence), 1) << "one setTransform entry";
}

}  // namespace
}  // namespace velmor::features::properties
