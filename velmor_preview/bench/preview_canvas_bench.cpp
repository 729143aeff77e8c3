// The preview canvas's visual evaluation with 200 visible layers (a primary clip and 199 clips
// connected above it, each with authored position and scale), each row beside its anchor:
//   BM_VisualsCold / BM_VisualsCached: the layer evaluation against answering from its cache
//   (aim ≥ 50×);
//   BM_VisualsCold / BM_EvaluatorVisualAt: the whole evaluation (authored values, element lookup,
//   geometry) against the plan evaluator's visualAt of the same layers alone (aim ≤ 1.3×).
// Each row reports the machine's load average.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "preview_access.hpp"
#include "preview_fixture.hpp"
#include <velmor_execution/editor_execution.hpp>

namespace velmor::preview::testing {
namespace preview_canvas_bench {
namespace {

using Access = PreviewControllerAccess;

constexpr int kLayers = 200;

std::vector<Clip> stackedClips() {
  std::vector<Clip> clips{{"c0", "asset-v", 10}};
  for (int i = 1; i < kLayers; ++i) clips.push_back({"c" + std::to_string(i), "asset-v", 10, "", "c0", 0});
  return clips;
}

PreviewFixture& stackedPreview() {
  static PreviewFixture* fixture = [] {
    auto* f = new PreviewFixture(stackedClips());
    f->start();
    for (int i = 0; i < kLayers; ++i) {
      f->session().publishParameters(
          kSequence, ElementId("c" + std::to_string(i)),
          {editor::testing::curve("canvas.position.x", 0.001 * i), editor::testing::curve("canvas.scale.x", 0.5)});
    }
    f->runUntilIdle();
    f->view->seekTo(2 * kSecond);
    f->runUntilIdle();
    if (!f->preview->ready() || Access::visualsAt(*f->preview).size() != kLayers) {
      throw std::runtime_error("the stacked preview did not show its layers");
    }
    return f;
  }();
  return *fixture;
}

void reportLoad(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

void BM_VisualsCached(benchmark::State& state) {
  PreviewController& preview = *stackedPreview().preview;
  for (auto _ : state) {
    auto visuals = Access::sharedVisualsAt(preview);
    benchmark::DoNotOptimize(visuals);
  }
  reportLoad(state);
}
BENCHMARK(BM_VisualsCached);

void BM_VisualsCold(benchmark::State& state) {
  PreviewController& preview = *stackedPreview().preview;
  for (auto _ : state) {
    Access::forgetVisuals(preview);
    auto visuals = Access::sharedVisualsAt(preview);
    benchmark::DoNotOptimize(visuals);
  }
  reportLoad(state);
}
BENCHMARK(BM_VisualsCold);

void BM_EvaluatorVisualAt(benchmark::State& state) {
  PreviewController& preview = *stackedPreview().preview;
  const execution::CompiledExecution& applied = *preview.execution()->applied();
  const native_bridge::RenderSize canvas(1920, 1080);
  const native_bridge::RenderSize source(1920, 1080);
  execution::ExecutionEvaluator evaluator;
  const double seconds = 2;
  for (auto _ : state) {
    for (const native_bridge::VisualLayerRef& layer : applied.plan().visualLayers()) {
      execution::ExecutionVisualGeometry geometry = evaluator.visualAt(layer, canvas, source, seconds);
      benchmark::DoNotOptimize(geometry.corners());
    }
  }
  reportLoad(state);
}
BENCHMARK(BM_EvaluatorVisualAt);

}  // namespace
}  // namespace preview_canvas_bench
}  // namespace velmor::preview::testing
