// The editor's docked layout at 2560 × 1440 while the timeline handle is dragged: one pointer move
// of the drag until the layout has taken the new height and the window has painted, against a
// QPainter fill of the same area. The handle's change goes back into the layout as the editor
// page does it (the height held by the shared size rule). Subject and anchor run in turn within
// one loop; the load average is printed with the ratio: the machine is shared.
#include <chrono>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <benchmark/benchmark.h>

#include "qt_bench.hpp"
#include <velmor/features/editor/editor_layouts.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::editor {
namespace editor_relayout_bench {
namespace {

using Clock = ui::bench::ProcessCpuClock;
using ui::bench::FirstPaint;

QWidget* panel(const char* name) {
  ui::WorkspacePanel::Config config;
  config.title = name;
  config.showDivider = true;
  config.filled = true;
  auto* made = new ui::WorkspacePanel(std::move(config));
  made->setObjectName(QString::fromLatin1(name));
  return made;
}

void BM_EditorRelayoutDuringHandleDrag(benchmark::State& state) {
  ui::bench::benchApplicationWithKitFonts();
  async::ManualExecutor executor;
  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  ui::ThemeScope window(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::dark)),
      executor);
  ui::FrameClock::installOn(window, clock);
  window.resize(2560, 1440);
  auto* layout = new ExpandedEditorLayout(panel("header"), panel("preview"), panel("timeline"), clock, executor);
  auto* bounded = new BoundedEditorLayout(layout, &window);
  bounded->setGeometry(window.rect());
  ExpandedEditorLayout::Config config;
  config.mediaShown = true;
  config.propertiesShown = true;
  config.timelineHeight = 400;
  config.onTimelineHeightChanged = [layout](double h) {
    ExpandedEditorLayout::Config next = layout->config();
    next.timelineHeight = h;
    layout->setConfig(std::move(next));
  };
  layout->setConfig(config);
  panel("media")->setParent(layout->mediaHolder());
  panel("properties")->setParent(layout->propertiesHolder());
  window.show();
  QApplication::processEvents();

  QImage fillTarget(2560, 1440, QImage::Format_ARGB32_Premultiplied);
  QWidget* handle = layout->timelineHandle();
  QPoint at = handle->rect().center();
  QTest::mousePress(handle, Qt::LeftButton, {}, at);
  int direction = -1;
  Clock::duration subject{}, anchor{};
  for (auto _ : state) {
    const double height = layout->geometry().timelineHeight;
    if (height > 900) direction = 1;
    if (height < 300) direction = -1;
    at += QPoint(0, direction);
    const auto a = Clock::now();
    QTest::mouseMove(handle, at);
    // The frame: what the move posted is handled, the window painting what changed with it (a
    // repaint when nothing was painted).
    {
      const FirstPaint painted(&window);
      QCoreApplication::sendPostedEvents();
      if (!painted.painted) window.repaint();
    }
    const auto b = Clock::now();
    {
      QPainter painter(&fillTarget);
      painter.fillRect(fillTarget.rect(), QColor(32, 32, 40));
    }
    const auto c = Clock::now();
    subject += b - a;
    anchor += c - b;
  }
  QTest::mouseRelease(handle, Qt::LeftButton, {}, at);
  ui::bench::reportRows(state, subject, anchor);
  state.counters["height"] = layout->geometry().timelineHeight;
}
BENCHMARK(BM_EditorRelayoutDuringHandleDrag)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace editor_relayout_bench
}  // namespace velmor::features::editor
