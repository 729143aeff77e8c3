// One relayout and paint of the desktop frame and workspace shell at 2560 × 1440 while the
// sidebar's gutter is dragged, beside a QPainter fill of that area (the anchor). Google Benchmark
// prints the load average in its header.

#include <cstdlib>
#include <memory>

#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <benchmark/benchmark.h>

#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/app/editor_theme.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace shell_bench {
namespace {

using namespace velmor;

constexpr int kWidth = 2560;
constexpr int kHeight = 1440;

QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_app_shell_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// The page's side: the width the gutter asks for is stored and the shell built again with it.
struct ShellView {
  async::ManualExecutor executor;
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  app::DesktopWorkspaceController controller;
  std::optional<double> width;
  std::unique_ptr<ui::ThemeScope> root;
  app::DesktopWorkspaceShell* shell = nullptr;
  QWidget* gutter = nullptr;
  QImage image{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

  ShellView() {
    application();
    root = std::make_unique<ui::ThemeScope>(
        app::EditorTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::dark), executor);
    shell = new app::DesktopWorkspaceShell(controller, config(), nullptr, nullptr, executor, clock);
    shell->setEditor(new QWidget);
    auto* frame = new app::DesktopWindowFrame({}, new QWidget, shell);
    auto* layout = new QVBoxLayout(root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    root->resize(kWidth, kHeight);
    root->show();
    QApplication::processEvents();
    gutter = shell->findChild<QWidget*>(QStringLiteral("project-sidebar-resize"));
    const QPointF start = gutter->mapToGlobal(QPointF(5, 200));
    send(QEvent::MouseButtonPress, start);
    origin = start;
  }
  ~ShellView() { send(QEvent::MouseButtonRelease, origin); }

  app::DesktopWorkspaceShell::Config config() {
    app::DesktopWorkspaceShell::Config c;
    c.sidebarWidth = width;
    c.onSidebarCollapsedChanged = [](bool) {};
    c.onSidebarWidthChanged = [this](double w) {
      width = w;
      shell->setConfig(config());
    };
    return c;
  }
  void send(QEvent::Type type, QPointF global) {
    QMouseEvent event(type, gutter->mapFromGlobal(global), global, Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(gutter, &event);
  }
  // One drag step, its relayout (the widgets move at once) and the views painted (without the
  // window's own background erase, which is the host window's, not the views').
  void step(int i) {
    send(QEvent::MouseMove, origin + QPointF(i % 2 == 0 ? 40 : -40, 0));
    root->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  QPointF origin;
};

void BM_FillAnchor(benchmark::State& state) {
  application();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  int i = 0;
  for (auto _ : state) {
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor::fromRgba(i++ % 2 == 0 ? 0xFF202328 : 0xFF15171A));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_FillAnchor)->Unit(benchmark::kMillisecond);

void BM_ShellDragRelayoutAndPaint(benchmark::State& state) {
  ShellView view;
  int i = 0;
  for (auto _ : state) {
    view.step(i++);
    benchmark::DoNotOptimize(view.image.constBits());
  }
  state.counters["sidebar"] = view.shell->shellLayout().sidebarWidth;
}
BENCHMARK(BM_ShellDragRelayoutAndPaint)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace shell_bench
