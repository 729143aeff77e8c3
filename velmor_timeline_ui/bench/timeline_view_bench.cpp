// The view controller's hot paths on 10,000 primary and 2,000 connected clips, each against its
// anchor: panning 2,000 frames at 2 px a frame from the resident window against rebuilding every
// frame; a trim drag's update against the interval planner's preview alone; hitTest + trimEdgeAt
// against a linear scan of the frame's rows.

#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../../velmor_timeline/tests/layout_pipeline_timelines.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {
namespace {

namespace pt = timeline::layout::pipeline_timelines;
using namespace velmor::timeline;

// With one connected clip on every fifth primary (0, 5, 10 up to 9,995) the sequence holds 12,000
// elements.
constexpr std::int64_t kPrimary = 10'000;
constexpr std::int64_t kConnectedEvery = 5;
constexpr double kWidth = 1600;
constexpr double kHeight = 400;

// Primary clips last one second and run end to end in a serial storyline, so clip i starts at
// second i; the pixel positions in the benchmarks below rest on that. Connected clips are no
// storyline members and are tied in by their connection alone.
TimelineDto sequence() {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  for (std::int64_t i = 0; i < kPrimary; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    elements.push_back(pt::clip(id, pt::kSecond));
    members.emplace_back(id);
    if (i % kConnectedEvery != 0) continue;
    const std::string target = fmt::format("c-{}", i);
    elements.push_back(pt::clip(target, pt::kSecond / 2));
    connections.emplace_back(ConnectionId(fmt::format("k-{}", i)), ElementId(id), ElementId(target),
                             pt::ticks(pt::kSecond / 4), pt::ticks(0),
                             i % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
  }
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"),
                     {StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial)}, std::move(elements),
                     std::move(connections));
}

// Declaration order matters: the engine is built from the kernel and the view is given the
// engine's address, so the view comes later and is destroyed first.
struct Fixture {
  TimelineKernel kernel = TimelineKernel::importDto(sequence());
  layout::TimelineLayoutEngine engine{kernel};
  std::unique_ptr<TimelineViewController> view;
  TimelineViewportRect viewport{kWidth, kHeight};

  Fixture() {
    const TimelineVersionRef v = kernel.current();
    const auto projection = pt::projectionOf(v);
    (void)engine.buildComponents(kernel, pt::componentsOf(projection), pt::policyOf(v));
    // The left edge is at second 500 with 100 px a second, so the 1,600 px show clips 500 to 515.
    view = TimelineViewController::editable({TimelineCamera(500 * pt::kSecond, 100.0 / pt::kSecond),
                                             &engine,
                                             TimelineViewportGeometry({}, 88, 0),
                                             [] { return ConnectionId("connection"); },
                                             [] { return ElementId("element"); },
                                             {}});
  }
};

// Built on the first call, before a timed loop starts, so import and layout are not measured. The
// benchmarks share it, so a change to the view outlives the one that made it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// One iteration is the whole pan, 2,000 frames or 4,000 px, so the reported time covers all its
// frames. The viewport engine is local, so no run starts with a window left by another.
void pan(benchmark::State& state, bool invalidate) {
  Fixture& f = fixture();
  TimelineViewportEngine engine;
  TimelineViewportMetrics metrics;
  const layout::LayoutVersion version = *f.engine.current();
  for (auto _ : state) {
    TimelineCamera camera(500 * pt::kSecond, 100.0 / pt::kSecond);
    for (int frame = 0; frame < 2'000; ++frame) {
      camera = camera.panBy(2);
      if (invalidate) engine.invalidate();
      benchmark::DoNotOptimize(
          engine.projectScene(camera, f.view->geometry(), metrics, f.view->storyline(), version, f.viewport));
    }
  }
}
void BM_PanFromResidentWindow(benchmark::State& state) { pan(state, false); }
void BM_PanRebuildingEveryFrame(benchmark::State& state) { pan(state, true); }
BENCHMARK(BM_PanFromResidentWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanRebuildingEveryFrame)->Unit(benchmark::kMillisecond);

// Clip 505 spans 500-600 px of the viewport; its trailing edge is at 600 px.
void BM_TrimDragUpdate(benchmark::State& state) {
  Fixture& f = fixture();
  // 598 px is 2 px inside the trailing edge. After SkipWithError the timed loop does not run.
  if (!f.view->beginDrag(false, {598, 92}, f.viewport, 18, 6)) state.SkipWithError("no trim");
  double x = 640;
  for (auto _ : state) {
    x = x == 640 ? 660 : 640;
    f.view->updateDrag({x, 92}, f.viewport);
  }
  // The view is shared, so a drag left open here would still be open in the next benchmark.
  f.view->cancelDrag();
}
void BM_TrimPlannerPreview(benchmark::State& state) {
  Fixture& f = fixture();
  const ElementHandle clip = *f.kernel.current()->sharedQuery().elementById(ElementId("clip-505"));
  const auto projection = f.engine.currentComponents()->sceneProjection();
  std::int64_t duration = pt::kSecond;
  for (auto _ : state) {
    // The clip starts at 500 px, so 1.4 s and 1.6 s put its trailing edge at 640 and 660 px, the
    // pointer positions of the drag benchmark.
    duration = duration == pt::kSecond * 14 / 10 ? pt::kSecond * 16 / 10 : pt::kSecond * 14 / 10;
    auto preview =
        layout::kLayoutIntervalEdit.previewTrim([] { return ElementId("element"); }, duration,
                                                layout::LayoutTrimEdge::trailing, clip, f.engine, f.kernel, projection);
    if (preview) preview->cancel();
  }
}
BENCHMARK(BM_TrimDragUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrimPlannerPreview)->Unit(benchmark::kMicrosecond);

void BM_HitTestAndTrimEdge(benchmark::State& state) {
  Fixture& f = fixture();
  double x = 0;
  for (auto _ : state) {
    // Steps of 7 px wrap to 3, so the second sweep falls on other pixels: 7, 14 up to 1,596, then
    // 3, 10 up to 1,599. x stays below kWidth.
    x = x >= kWidth - 7 ? 3 : x + 7;
    const auto hit = f.view->hitTest({x, 92}, f.viewport);
    benchmark::DoNotOptimize(f.view->trimEdgeAt(hit, {x, 92}, 6));
  }
}
void BM_LinearRowScan(benchmark::State& state) {
  Fixture& f = fixture();
  const TimelineViewportFrame frame = f.view->project(f.viewport);
  double x = 0;
  for (auto _ : state) {
    x = x >= kWidth - 7 ? 3 : x + 7;
    std::int64_t found = -1;
    for (std::int64_t row = frame.length() - 1; row >= 0; --row) {
      const double left = frame.screenLeftAt(row);
      const double top = frame.screenTopAt(row);
      // Left and top edges count as inside, right and bottom do not, so where two clips meet only
      // the right one matches.
      if (left <= x && x < left + frame.screenWidthAt(row) && top <= 92 && 92 < top + frame.screenHeightAt(row)) {
        found = row;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_HitTestAndTrimEdge);
BENCHMARK(BM_LinearRowScan);

}  // namespace
}  // namespace velmor::timeline_ui

BENCHMARK_MAIN();
