// The header hit test with 32 control regions against the anchor of 32 rectangle containment
// checks.
#include <vector>

#include <QRectF>
#include <benchmark/benchmark.h>

#include <velmor_dwm/hit_test.hpp>

namespace hit_test_bench {
namespace {

using namespace velmor;

std::vector<dwm::HeaderControlRegion> regions() {
  std::vector<dwm::HeaderControlRegion> out;
  // Regions start 40 apart and are 36 wide, which leaves gaps of 4; the last one starts at 1240.
  for (int i = 0; i < 32; ++i) out.push_back({40.0 * i, 4, 36, 36, i == 31});
  return out;
}

void BM_HitTest32Regions(benchmark::State& state) {
  const auto all = regions();
  dwm::HitTestFrame frame;
  frame.window = {0, 0, 1920, 1080};
  frame.viewOrigin = {0, 0};
  frame.dpi = 144;
  frame.border = dwm::resizeBorderForDpi(144);
  // Switching between 100 and 101 keeps the input from being one constant.
  long x = 100;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dwm::hitTest({x, 30}, frame, all));
    x = x == 100 ? 101 : 100;
  }
}
BENCHMARK(BM_HitTest32Regions);

void BM_Anchor32RectContains(benchmark::State& state) {
  std::vector<QRectF> rects;
  for (const auto& r : regions()) rects.emplace_back(r.x, r.y, r.width, r.height);
  // The same points as above with the 144 dpi scale of 1.5 taken out: x = 100 becomes about 66.7
  // and y = 30 becomes 20, inside the second rectangle (40 to 76).
  double x = 100 / 1.5;
  for (auto _ : state) {
    int hits = 0;
    for (const QRectF& r : rects) hits += r.contains(x, 20.0) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
    x = x == 100 / 1.5 ? 101 / 1.5 : 100 / 1.5;
  }
}
BENCHMARK(BM_Anchor32RectContains);

}  // namespace
}  // namespace hit_test_bench
