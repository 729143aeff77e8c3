// The post-frame bounds check of 200 header control regions against a bare mapTo loop over the
// same widgets (the anchor). Figures: the ratio of the two per frame.
#include <memory>
#include <vector>

#include <QtWidgets/QApplication>
#include <benchmark/benchmark.h>

#include "qt_bench.hpp"
#include <velmor_native/native_bounds_reporter.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace bounds_bench {
namespace {

using velmor::ui::bench::benchApplication;

constexpr int kRegions = 200;

// A window of header rows, each a few levels deep, as a page's header nests its controls.
struct Tree {
  QWidget window;
  std::vector<QWidget*> leaves;
  int reports = 0;

  explicit Tree(bool reporters) {
    for (int i = 0; i < kRegions; ++i) {
      auto* row = new QWidget(&window);
      row->setGeometry(0, i * 2, 1000, 40);
      auto* group = new QWidget(row);
      group->setGeometry(i % 50, 0, 900, 40);
      QWidget* leaf = reporters ? static_cast<QWidget*>(new velmor::native::NativeBoundsReporter(
                                      [this](const std::optional<QRectF>&) { ++reports; }, nullptr, group))
                                : new QWidget(group);
      leaf->setGeometry(4, 2, 80, 36);
      leaves.push_back(leaf);
    }
  }
};

void BM_BareMapTo(benchmark::State& state) {
  benchApplication();
  Tree tree(false);
  for (auto _ : state) {
    for (QWidget* leaf : tree.leaves) {
      const QPoint origin = leaf->mapTo(&tree.window, QPoint(0, 0));
      benchmark::DoNotOptimize(QRectF(origin, QSizeF(leaf->size())));
    }
  }
}
BENCHMARK(BM_BareMapTo);

void BM_PostFrameBoundsCheck(benchmark::State& state) {
  benchApplication();
  velmor::ui::ManualFrameSource frames;
  velmor::ui::FrameClock clock(frames);
  velmor::ui::FrameClock::setDefault(&clock);
  Tree tree(true);
  frames.pumpFrame();  // the first reports
  for (auto _ : state) frames.pumpFrame();
  state.counters["reports"] = tree.reports;
  velmor::ui::FrameClock::setDefault(nullptr);
}
BENCHMARK(BM_PostFrameBoundsCheck);

}  // namespace
}  // namespace bounds_bench
