// The full-app bench's rounds over a real timeline viewport (a real editing session's view
// controller) with a scripted preview: the engine's position follows the playhead, off by what a
// case asks for. Pointer input goes through the window system (offscreen) as in the application.
#include <velmor/diagnostics/benches/full_app_viewport_bench.hpp>

#include <unistd.h>

#include <QtGui/QNativeGestureEvent>
#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include "support/bench_test_app.hpp"
#include "support/mounted_viewport.hpp"
#include "timeline_view_fixture.hpp"
#include <velmor/diagnostics/benches/bench_input.hpp>
#include <velmor/diagnostics/benches/timeline_gesture_bench.hpp>
#include <velmor/diagnostics/benches/viewport_bench_workload.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_viewport_view.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::diagnostics::benches {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The engine as the bench sees it: seeking moves the view's playhead, the position is the playhead
// plus `offsetFrames` from round `offsetFromRound` on.
class ScriptedEngine final : public FullAppBenchPreview {
 public:
  ScriptedEngine(timeline_ui::TimelineViewController& controller, const BenchStopwatch& clock)
      : controller_(controller), clock_(clock) {}

  std::string projectId() const override { return "project-1"; }
  std::string timelineId() const override { return "timeline-1"; }
  std::string sequenceId() const override { return "sequence-1"; }
  BenchDiagnosticsRead diagnostics() override {
    // The reader captures the engine, which therefore has to outlive it. Its clock ticks with the
    // bench's stopwatch but stands 5000 ms ahead, so a read at 12 ms reports 5012.
    return [this] {
      return async::SharedFuture<Json>::ready(Json{{"qpcMs", clock_.elapsedMs() + 5000.0}, {"presented", 1}});
    };
  }
  async::Task<void> seek(std::int64_t frame, std::int64_t fps) override {
    ++seeks;
    controller_.seekTo(benchFrameTicks(frame, fps));
    co_return;
  }
  async::Task<void> beginSilentSkimming() override { co_return; }
  async::Task<void> waitForPendingPreview() override { co_return; }
  // With five drags a round and two refreshes a drag, a round takes ten refreshes. For
  // offsetFromRound 3 the threshold is 2 * 5 * 2 = 20, so the 21st refresh, the first of round
  // three, is the first one off; for 1 the threshold is 0 and the offset applies from the start.
  async::Task<BenchPlaybackPosition> refresh() override {
    // Refreshes come twice per drag: settled, then final.
    const bool off = ++refreshes > 2 * 5 * (offsetFromRound - 1);
    const double frames =
        static_cast<double>(controller_.playheadTick()) / static_cast<double>(kFrameTicks) + (off ? offsetFrames : 0.0);
    // Counting in thousandths of a frame keeps the small offsets through the rounding: at frame
    // 900 an offset of 0.005 gives 900005 and 0.02 gives 900020.
    co_return BenchPlaybackPosition{std::llround(frames * 1000), 25'000, "paused"};
  }
  bool failed() const override { return false; }
  Json canvas() const override { return {{"width", 1920.0}, {"height", 1080.0}}; }
  Json timelineSettings() const override { return Json::object(); }

  // 56,448,000 ticks, one frame at 25 frames a second. It has to agree with the timelineFps that
  // config sets, because seek converts with the rate it is handed while refresh divides by this
  // constant.
  static constexpr std::int64_t kFrameTicks = 1'411'200'000 / 25;
  double offsetFrames = 0;
  std::int64_t offsetFromRound = 1;
  int seeks = 0;
  int refreshes = 0;

 private:
  timeline_ui::TimelineViewController& controller_;
  const BenchStopwatch& clock_;
};

struct BenchCase : timeline_ui::testing::ViewFixture {
  BenchCase() {
    // A QWidget may not be created before the QApplication exists, so this comes ahead of mounting
    // the window.
    testing::benchApplication();
    mounted = testing::mountViewport(*view, clock, frames);
  }

  ViewportBenchConfig config(std::int64_t rounds) {
    ViewportBenchConfig c;
    c.outputDirectory = directory.string();
    c.rounds = rounds;
    c.timelineFps = 25;
    c.edgeMarginFrames = 10;
    c.inputCount = 6;
    return c;
  }

  // Runs a bench on the virtual clock, frames ending as time passes; its failure's text or "".
  std::string drive(async::Task<void> bench) {
    std::string failure;
    bool done = false;
    // Takes the task by value so that the coroutine frame owns it while the loop below steps it
    // along.
    auto body = [&](async::Task<void> running) -> async::Task<void> {
      try {
        co_await running;
      } catch (const std::exception& error) {
        failure = error.what();
      }
      done = true;
    };
    body(std::move(bench)).detach();
    // One step is 1 ms of virtual time, so the cap is 2000 virtual seconds: a bench that does not
    // finish fails the expectation below instead of hanging the test. The executor runs dry after
    // each advance, which lets resumed work settle before time moves on.
    for (int step = 0; step < 2'000'000 && !done; ++step) {
      executor.advance(1ms);
      executor.runUntilIdle();
      if (step % 16 == 0) frames.pumpFrame();
    }
    EXPECT_TRUE(done);
    return failure;
  }
  std::string run(ViewportBenchConfig c, const std::shared_ptr<ScriptedEngine>& preview) {
    FullAppBenchTarget target{view.get(), &mounted.viewportView->ruler(), 1.0, preview};
    return drive(runFullAppViewportBench(std::move(c), executor, [target] { return target; }));
  }
  std::string gestures(QWidget* surface) {
    GestureBenchTarget target{surface, view.get()};
    return drive(runTimelineGestureBench(directory, executor, [target] { return target; }));
  }

  // Declaration order matters: the stopwatch is built on the executor and the clock on the frame
  // source, and destruction in reverse takes down the mounted widgets before the clock that paces
  // them.
  async::ManualExecutor executor;
  BenchStopwatch stopwatch{executor};
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  testing::MountedViewport mounted;
  // One folder a process: CTest runs these cases side by side.
  std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("velmor-full-app-bench-" + std::to_string(::getpid()));
};

TEST(FullAppViewportBenchTest, APassWritesEveryRecordAndTheMeta) {
  BenchCase c;
  // Cases in one process share the folder, so files left by an aborted one must not satisfy the
  // existence checks here.
  std::filesystem::remove_all(c.directory);
  auto preview = std::make_shared<ScriptedEngine>(*c.view, c.stopwatch);
  preview->offsetFrames = 0.005;
  EXPECT_EQ(c.run(c.config(1), preview), "");
  const Json meta = Json::parse(testing::readAll(c.directory / "meta.json"));
  EXPECT_EQ(meta["status"], "passed");
  EXPECT_EQ(meta["checks"].size(), 5U);
  EXPECT_EQ(meta["nativeDiagnostics"].size(), 5U);
  EXPECT_EQ(meta["configuration"]["inputCount"], 6);
  EXPECT_EQ(testing::readAll(c.directory / "progress.json"), "{\"completedRounds\":1}\n");
  const std::string inputs = testing::readAll(c.directory / "inputs.csv");
  // A heading, then one line for each input of the five workloads: 1 + 2 + 2 + 6 + 12 + 24 = 47.
  EXPECT_EQ(std::count(inputs.begin(), inputs.end(), '\n'), 1 + 2 + 2 + 6 + 12 + 24) << inputs;
  EXPECT_FALSE(c.view->scrubbing());
  std::filesystem::remove_all(c.directory);
}

TEST(FullAppViewportBenchTest, AFinalFrameOffByMoreThanAHundredthFails) {
  BenchCase c;
  std::filesystem::remove_all(c.directory);
  auto preview = std::make_shared<ScriptedEngine>(*c.view, c.stopwatch);
  // Twice the tolerated hundredth, and off from round one, so the single round does not complete
  // and no meta is written.
  preview->offsetFrames = 0.02;
  const std::string failure = c.run(c.config(1), preview);
  EXPECT_TRUE(failure.starts_with("Final precision failure ")) << failure;
  EXPECT_FALSE(std::filesystem::exists(c.directory / "meta.json"));
  EXPECT_FALSE(c.view->scrubbing()) << "no pointer stays down";
  std::filesystem::remove_all(c.directory);
}

TEST(FullAppViewportBenchTest, AFailureInTheThirdRoundKeepsTheRecordsOfTheFirstTwo) {
  BenchCase c;
  std::filesystem::remove_all(c.directory);
  auto preview = std::make_shared<ScriptedEngine>(*c.view, c.stopwatch);
  preview->offsetFrames = 0.5;
  // Twenty good refreshes cover two rounds; the next is half a frame off, so the run ends in round
  // three of five with progress still at 2.
  preview->offsetFromRound = 3;
  const std::string failure = c.run(c.config(5), preview);
  EXPECT_TRUE(failure.starts_with("Final precision failure ")) << failure;
  for (const char* name : {"inputs.csv", "phases.csv", "native-samples.jsonl"}) {
    EXPECT_TRUE(std::filesystem::exists(c.directory / name)) << name;
  }
  EXPECT_EQ(testing::readAll(c.directory / "progress.json"), "{\"completedRounds\":2}\n");
  EXPECT_FALSE(std::filesystem::exists(c.directory / "meta.json"));
  std::filesystem::remove_all(c.directory);
}

TEST(TimelineGestureBenchTest, TheRealSurfaceKeepsItsAnchorAndStillPans) {
  BenchCase c;
  std::filesystem::remove_all(c.directory);
  // The control-scroll step zooms out around the playhead, here at the camera's origin: the limits
  // of the origin at the timeline's start and end then leave the zoom where it anchors.
  c.view->seekTo(0);
  // auto makes a copy here, so the comparison at the end is with the camera as it was before the
  // replay.
  const auto camera = c.view->camera();
  EXPECT_EQ(c.gestures(c.mounted.region), "") << testing::readAll(c.directory / "progress.json");
  const Json results = Json::parse(testing::readAll(c.directory / "results.json"));
  ASSERT_EQ(results["rows"].size(), 4U);
  // The first three rows must hold the playhead within a thousandth of a pixel; the last row pans,
  // so there it has to move by at least a pixel at an unchanged scale.
  for (std::size_t row = 0; row < 3; ++row) {
    EXPECT_LE(std::abs(results["rows"][row]["playheadPixelDrift"].get<double>()), 0.001) << results["rows"][row];
    EXPECT_EQ(results["rows"][row]["timelineUnchanged"], true);
  }
  EXPECT_NE(results["rows"][0]["scaleRatio"], 1.0) << "the pinch zoomed";
  EXPECT_GE(std::abs(results["rows"][3]["playheadPixelDrift"].get<double>()), 1.0);
  EXPECT_EQ(results["rows"][3]["scaleRatio"], 1.0);
  EXPECT_TRUE(std::filesystem::exists(c.directory / "done.json"));
  EXPECT_TRUE(c.view->camera() == camera) << "the camera it found is restored";
  std::filesystem::remove_all(c.directory);
}

// A surface whose pinch zooms around the pointer instead of the playhead.
class PointerAnchoredSurface final : public QWidget {
 public:
  PointerAnchoredSurface(timeline_ui::TimelineViewController& controller, QWidget* parent)
      : QWidget(parent), controller_(controller) {}

 protected:
  bool event(QEvent* event) override {
    if (event->type() != QEvent::NativeGesture) return QWidget::event(event);
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      const timeline::layout::TimelineViewportRect viewport(width(), height());
      const auto& camera = controller_.camera();
      // The gesture's value is a relative change: 0.1 multiplies the scale by 1.1. A playhead 100
      // pixels left of the pointer then ends 110 pixels left of it, and that 10-pixel drift is
      // what the bench has to catch.
      controller_.setCamera(
          camera.zoomAt(viewport, camera.pixelsPerTick() * (1 + gesture->value()), gesture->position().x()));
    }
    return true;
  }

 private:
  timeline_ui::TimelineViewController& controller_;
};

TEST(TimelineGestureBenchTest, APinchAroundThePointerFailsTheFirstScenario) {
  BenchCase c;
  std::filesystem::remove_all(c.directory);
  c.view->seekTo(timeline_ui::testing::kSecond);
  const auto camera = c.view->camera();
  // The window owns the surface through Qt's parent link and deletes it. As the newest child it
  // lies on top of the viewport, and it stays hidden until show because the window is already
  // shown.
  auto* surface = new PointerAnchoredSurface(*c.view, c.mounted.window.get());
  surface->setGeometry(0, 100, 760, 300);
  surface->show();
  EXPECT_EQ(c.gestures(surface), "native-pinch-with-translation changed the timeline or moved the zoom anchor");
  EXPECT_EQ(Json::parse(testing::readAll(c.directory / "progress.json")).size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(c.directory / "done.json"));
  EXPECT_TRUE(c.view->camera() == camera) << "restored after a failed replay";
  std::filesystem::remove_all(c.directory);
}

TEST(TimelineGestureBenchTest, AHeldKeyFailsBeforeAnyEventIsSent) {
  BenchCase c;
  std::filesystem::remove_all(c.directory);
  c.view->seekTo(timeline_ui::testing::kSecond);
  sendControlKey(true, 0);
  EXPECT_EQ(c.gestures(c.mounted.region), "Release keyboard modifiers before replay");
  // Keyboard state belongs to the application that the cases of a process share, so a key left
  // down would fail the replays that follow.
  sendControlKey(false, 1);
  EXPECT_FALSE(std::filesystem::exists(c.directory / "progress.json"));
  std::filesystem::remove_all(c.directory);
}

TEST(TimelineGestureBenchTest, AnOffScreenPlayheadFailsAndChangesNothing) {
  BenchCase c;
  std::filesystem::remove_all(c.directory);
  // One minute in lies outside what the camera shows, and the check comes before a gesture is
  // sent, so neither the camera nor progress.json is touched.
  c.view->seekTo(60 * timeline_ui::testing::kSecond);
  const auto camera = c.view->camera();
  EXPECT_EQ(c.gestures(c.mounted.region), "Playhead must be visible");
  EXPECT_TRUE(c.view->camera() == camera);
  EXPECT_FALSE(std::filesystem::exists(c.directory / "progress.json"));
  std::filesystem::remove_all(c.directory);
}

}  // namespace
}  // namespace velmor::diagnostics::benches
