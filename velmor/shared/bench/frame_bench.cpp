// One frame of a workspace card filling a 2560×1440 window with a resize handle half way through
// its fade (what these views paint, without the window's background), against a plain QPainter
// fill of the same area.
#include <chrono>

#include <QtGui/QEnterEvent>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <benchmark/benchmark.h>

#include "qt_bench.hpp"
#include <velmor/shared/resize_handle.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace frame_bench {
namespace {

using namespace std::chrono_literals;
using namespace velmor;
using ui::bench::benchApplication;

constexpr int kWidth = 2560;
constexpr int kHeight = 1440;

void BM_PlainFill(benchmark::State& state) {
  benchApplication();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(0xF4, 0xF4, 0xF5));
    p.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_PlainFill)->Unit(benchmark::kMicrosecond);

void BM_CardAndFadingHandle(benchmark::State& state) {
  benchApplication();
  async::ManualExecutor executor;
  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  ui::ThemeScope root(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
      executor);
  ui::FrameClock::installOn(root, clock);
  root.resize(kWidth, kHeight);
  auto* scope = new shared::WorkspaceResizeHighlightScope(clock, &root);
  scope->setGeometry(root.rect());
  auto* card = new shared::WorkspaceCard(new QWidget, scope);
  card->setGeometry(root.rect());
  auto* handle = new shared::WorkspaceResizeHandle({.highlightTargets = {shared::WorkspaceResizeBoundary::sidebar}},
                                                   executor, scope);
  handle->setGeometry(315, 0, 10, kHeight);
  root.show();
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(handle, &enter);
  executor.advance(90ms);  // half way through the 180 ms fade; the clock then stands still
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    scope->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["opacity"] = handle->indicatorOpacity();
}
BENCHMARK(BM_CardAndFadingHandle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace frame_bench
