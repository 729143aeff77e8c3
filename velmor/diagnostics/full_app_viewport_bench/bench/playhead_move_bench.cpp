// What one bench input costs the UI thread ("request_ms" of inputs.csv): one `moveTo` of a playhead
// drag over a real timeline viewport (a real editing session's view controller, offscreen), which
// sends the move through the window system and checks the scrubbed playhead, against one synchronous
// window-system mouse move of the same pressed device over the same ruler, which scrubs as well.
// Both move the playhead each time (to alternate frames), so the scrub's work is in both; the
// subject's p95 says whether an input fits in one 60 Hz frame (16.7 ms).
#include <chrono>
#include <memory>

#include <QtGui/QWindow>
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <benchmark/benchmark.h>

#include "mounted_viewport.hpp"
#include "qt_bench.hpp"
#include "timeline_view_fixture.hpp"
#include <velmor/diagnostics/benches/bench_input.hpp>
#include <velmor/diagnostics/benches/bench_playhead_drag.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_viewport_view.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::diagnostics::benches {
namespace playhead_move_bench {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kFps = 25;
constexpr std::int64_t kStartFrame = 10;

struct DragScene : timeline_ui::testing::ViewFixture {
  DragScene() {
    ui::bench::benchApplication();
    mounted = testing::mountViewport(*view, clock, frames);
    // The drag presses on the playhead, as the bench's does after its seek.
    view->seekTo(kStartFrame * timeline_ui::testing::kFrame);
    const timeline::layout::TimelineViewportRect rect{static_cast<double>(mounted.viewportView->ruler().width()), 400};
    drag = std::make_unique<BenchPlayheadDrag>(*view, mounted.viewportView->ruler(), rect, 1.0, stopwatch, 100,
                                               kStartFrame, kFps, view->camera());
    bool begun = false;
    [](BenchPlayheadDrag& d, bool& done) -> async::Task<void> {
      co_await d.begin();
      done = true;
    }(*drag, begun)
                                                .detach();
    for (int step = 0; step < 100 && !begun; ++step) {
      executor.advance(1ms);
      executor.runUntilIdle();
    }
    if (!begun) throw std::runtime_error("the playhead drag did not begin");
  }
  ~DragScene() { drag->end(); }

  // The bare route: the pressed device moved to where `moveTo(frame)` puts it.
  void windowSystemMove(std::int64_t frame) {
    const QPointF global =
        drag->position() +
        QPointF(static_cast<double>(frame - lastFrame) * view->camera().pixelsPerTick() * drag->tick(1), 0);
    QWindow* handle = mounted.window->windowHandle();
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
        handle, 0, &benchDevice(BenchPlayheadDrag::kDevice), handle->mapFromGlobal(global), global, Qt::LeftButton,
        Qt::NoButton, QEvent::MouseMove, Qt::NoModifier);
  }

  async::ManualExecutor executor;
  BenchStopwatch stopwatch{executor};
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  testing::MountedViewport mounted;
  std::unique_ptr<BenchPlayheadDrag> drag;
  std::int64_t lastFrame = kStartFrame;
};

void BM_MoveToAgainstWindowSystemMove(benchmark::State& state) {
  DragScene scene;
  std::int64_t input = 0;
  ui::bench::alternateRows(
      state,
      [&] {
        scene.lastFrame = kStartFrame + 1 + input++ % 20;
        scene.drag->moveTo(scene.lastFrame);
      },
      [&] { scene.windowSystemMove(scene.lastFrame + 20); }, ui::bench::SubjectTail::p95);
  // Every `moveTo` checked its own frame; the anchor's last move must have scrubbed away from it.
  if (!scene.view->scrubbing() || scene.view->playheadTick() == scene.drag->tick(scene.lastFrame)) {
    state.SkipWithError("the window-system move did not scrub");
  }
}
BENCHMARK(BM_MoveToAgainstWindowSystemMove)->Iterations(2000);

}  // namespace
}  // namespace playhead_move_bench
}  // namespace velmor::diagnostics::benches
