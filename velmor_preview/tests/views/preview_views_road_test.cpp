// A mouse drag on the transform overlay over the real road: the runtime client's session on the
// loopback plug-in, which serves the channel with the built engine library, on a clip made by the
// ffmpeg command. The engine's presented frames are read back through their shared textures.

#include <filesystem>

#include <QtCore/QUuid>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "loopback_runtime_plugin.hpp"
#include "presented_frame.hpp"
#include "preview_application.hpp"
#include "preview_fixture.hpp"
#include "process.hpp"
#include "road_clip.hpp"
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_preview/preview_interaction_overlay.hpp>

namespace velmor::preview::testing {
namespace {

namespace fs = std::filesystem;

// The process id keeps runs at the same time apart, and the static keeps the one path for set-up,
// tests and clean-up.
fs::path viewsRoadFolder() {
  static const fs::path folder = fs::temp_directory_path() / ("velmor-views-road-" + std::to_string(::getpid()));
  return folder;
}

QApplication& roadApplication() {
  // QApplication holds on to argc and argv for its whole life, so they are static too. The
  // application is deliberately never deleted, which avoids destroying it during static
  // destruction.
  static QApplication* application = [] {
    pinPreviewFonts();
    static int argc = 1;
    static char name[] = "velmor_preview_views_road_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

class PreviewViewsRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(viewsRoadFolder());
    copyRoadClip(viewsRoadFolder() / "clip.mp4");
  }
  static void TearDownTestSuite() { fs::remove_all(viewsRoadFolder()); }

  // The comma operator creates the application before the document and the first member m are
  // built. The clip file named here must already exist, which SetUpTestSuite sees to.
  PreviewViewsRoadTest()
      : m((roadApplication(), previewDocument({{"v", "asset-v", 3}}, timeline::RationalTime(1, 30))),
          {{"asset-v", "file://" + (viewsRoadFolder() / "clip.mp4").string()}}),
        library(native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)) {
    // The messenger's jobs go to the fixture's manual executor, so messages move only while a test
    // runs it. The plug-in takes the platform end and the runtime the app end of the same
    // messenger.
    messenger =
        ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor().post(std::move(job)); });
    plugin.emplace(messenger->platformEnd(), executor(), library);
    runtime.emplace(messenger->appEnd());
    // The view options keep a pointer to this layout, which belongs to the session, so the view
    // must be destroyed before the session is disposed.
    timeline::layout::TimelineLayoutEngine& layout = m.f.session->layout(kSequence);
    timeline_ui::TimelineViewController::EditableOptions options{
        timeline_ui::TimelineCamera(0, 60.0 / kSecond),
        &layout,
        timeline::layout::TimelineViewportGeometry({}, 88, 0),
        [] { return timeline::ConnectionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
        [] { return timeline::ElementId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
        {}};
    view = timeline_ui::TimelineViewController::editable(std::move(options));
    // The preview asks for the view through a callback that reads the member at call time, and it
    // holds references to the runtime and the session. All three must outlive it.
    preview = std::make_unique<PreviewController>([] { return std::optional(kSequence); }, *runtime, *m.f.session,
                                                  [this](const SequenceId&) { return view.get(); });
  }
  // Tears down from the user to the used: the canvas, whose overlay refers to the preview, then
  // the preview, the view and the session, and last the two ends of the messenger. The executor
  // runs after the session's disposal and after the messenger's shutdown so that jobs they posted
  // do not stay queued.
  ~PreviewViewsRoadTest() override {
    canvas.reset();
    QApplication::processEvents();
    if (!preview->closed()) finish(preview->close());
    preview.reset();
    view.reset();
    m.f.session->dispose();
    executor().runUntilIdle();
    runtime.reset();
    plugin.reset();
    messenger->shutdown();
    executor().runUntilIdle();
  }

  async::ManualExecutor& executor() { return m.f.executor; }
  // Runs the executor until the future is done and returns its failure text; an empty string means
  // success. A wait of over 60 s is reported as a test failure.
  std::string finish(async::SharedFuture<> future) {
    const auto out = watch(std::move(future));
    EXPECT_TRUE(executor().runUntil([&] { return out->done; }, 60s));
    return out->failure;
  }
  // Runs the executor until `done` holds, the widgets' events with it.
  bool settle(const std::function<bool()>& done) {
    // Widget events and executor jobs can trigger each other, so they alternate in slices of at
    // most 50 ms. After 30 s the result is false, which the caller has to check.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      QApplication::processEvents();
      executor().runUntil(done, 50ms);
      if (done()) return true;
    }
    return false;
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button) {
    // A Qt mouse event names the button that caused it and, separately, those still held. A move
    // is caused by none but holds the left one; after a release nothing is held.
    QMouseEvent event(type, at, canvas->overlay()->mapToGlobal(at), button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas->overlay(), &event);
  }

  editor::testing::MediaSessionFixture m;
  native_bridge::testing::EngineLibrary library;
  ui_engine::EngineMessenger* messenger;
  std::optional<native_bridge::testing::LoopbackRuntimePlugin> plugin;
  std::optional<native_bridge::VelmorRuntime> runtime;
  std::unique_ptr<timeline_ui::TimelineViewController> view;
  std::unique_ptr<PreviewController> preview;
  std::unique_ptr<PreviewCanvas> canvas;
};

TEST_F(PreviewViewsRoadTest, AMouseDragMovesTheClipOnTheEngineBeforeTheReleaseAndCommitsOnce) {
  ASSERT_EQ(finish(preview->initialize()), "");
  ASSERT_TRUE(preview->ready());
  view->seekTo(kSecond);
  ASSERT_EQ(finish(async::SharedFuture<>::from(preview->waitForPendingPreview())), "");
  // The picture is a plain empty widget, since the frames are read from the engine's textures and
  // not from the screen.
  canvas = std::make_unique<PreviewCanvas>(16.0 / 9, Qt::black, new QWidget(), [this](QWidget* parent) {
    return new PreviewInteractionOverlay(*preview, {}, parent);
  });
  canvas->resize(960, 540);
  canvas->show();
  QApplication::processEvents();
  // The session id is a decimal number that also names the texture to read; stoull throws if it is
  // not numeric.
  const std::uint64_t handle = std::stoull(preview->runtimeSession()->id());
  FrameReader frames;
  // More than one frame may be waiting, so the loop below reads on until none comes for 500 ms.
  // The centroid then belongs to the picture at rest.
  std::optional<PresentedFrame> still = frames.next(handle);
  ASSERT_TRUE(still);
  while (auto newer = frames.next(handle, 500ms)) still = newer;
  const double before = still->centroidX();

  // A drag of a tenth of the picture's width, held before the release.
  mouse(QEvent::MouseButtonPress, {480, 270}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {500, 270}, Qt::NoButton);
  // 96 of 960 px is 0.1 of the width. The button stays down, so what the engine shows next can
  // only come from the running drag.
  mouse(QEvent::MouseMove, {576, 270}, Qt::NoButton);
  ASSERT_TRUE(settle([&] { return preview->transforms().displayedRevision() >= 1; }));
  std::optional<PresentedFrame> live = frames.next(handle);
  ASSERT_TRUE(live) << "the engine shows the drag";
  while (auto newer = frames.next(handle, 500ms)) live = newer;
  // The distance scales with the frame's own width, whatever size the engine renders at, with 2 px
  // of tolerance.
  EXPECT_NEAR(live->centroidX() - before, 0.1 * live->width, 2.0) << "moved before the release";
  // This fixture publishes nothing itself, so the count starts at 0 and stays there while the drag
  // is only a preview.
  EXPECT_EQ(m.f.session->undoPosition(kSequence), 0);

  mouse(QEvent::MouseButtonRelease, {576, 270}, Qt::LeftButton);
  // The commit is asynchronous: the edit stops being active only after the executor has run, so
  // the counts are read after this wait.
  ASSERT_TRUE(settle([&] { return !preview->transforms().active(); }));
  EXPECT_EQ(m.f.session->undoPosition(kSequence), 1) << "one undo entry";
  int edits = 0;
  // The undo position alone would not tell which operation was recorded, so the session's events
  // are counted by name too.
  for (const auto& e : m.f.events) edits += e.operation == "setTransform" ? 1 : 0;
  EXPECT_EQ(edits, 1) << "one setTransform edit";
  const editor::EditorSession& session = *m.f.session;
  const timeline::TimelineQuery& q = session.timeline(kSequence).current()->sharedQuery();
  EXPECT_NEAR(editor::ClipTransform::fromRecord(q.element(*q.elementById(ElementId("v")))).x, 0.1, 1e-9);
}

}  // namespace
}  // namespace velmor::preview::testing
