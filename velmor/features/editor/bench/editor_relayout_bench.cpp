// The editor's docked layout at 2560 × 1440 while the timeline handle is dragged: one pointer move
// of the drag until the layout has taken the new height and the window has painted, against a
// QPainter fill of the same area. The handle's change goes back into the layout as the editor
// page does it (the height held by the shared size rule). Subject and anchor run in turn within
// one loop; the load average is printed with the ratio: the machine is shared.
#include <velmor/features/editor/editor_layouts.hpp>

#include <velmor/shared/resize_handle.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace velmor::features::editor {
namespace {

// The process's CPU time (every thread: the raster engine fills large areas on its pool): on a
// shared machine it counts the work done, not the time spent waiting for a core.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

QApplication& benchApplication() {
  static int argc = 1;
  static char name[] = "velmor_features_editor_relayout_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* made = new QApplication(argc, argv);
    ui::registerKitFonts();
    return made;
  }();
  return *app;
}

QWidget* panel(const char* name) {
  ui::WorkspacePanel::Config config;
  config.title = name;
  config.showDivider = true;
  config.filled = true;
  auto* made = new ui::WorkspacePanel(std::move(config));
  made->setObjectName(QString::fromLatin1(name));
  return made;
}

// Tells whether the watched widget has painted since the watch began.
class FirstPaint final : public QObject {
 public:
  explicit FirstPaint(QWidget* widget) { widget->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};

void BM_EditorRelayoutDuringHandleDrag(benchmark::State& state) {
  benchApplication();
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
  const double n = static_cast<double>(state.iterations());
  const double subjectUs = std::chrono::duration<double, std::micro>(subject).count() / n;
  const double anchorUs = std::chrono::duration<double, std::micro>(anchor).count() / n;
  state.counters["subject_us"] = subjectUs;
  state.counters["anchor_us"] = anchorUs;
  state.counters["ratio"] = subjectUs / anchorUs;
  state.counters["height"] = layout->geometry().timelineHeight;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_EditorRelayoutDuringHandleDrag)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmor::features::editor
