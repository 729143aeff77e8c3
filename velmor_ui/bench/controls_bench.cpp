// Scrolling a long list under the edge fade against the same list without it, and refitting a
// 30-command toolbar at 500 widths (a splitter drag) against a widget that only fills its area.
#include <memory>

#include <QtCore/QStringListModel>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>
#include <benchmark/benchmark.h>

#include "qt_bench.hpp"
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace controls_bench {
namespace {

// Times two pairs, each a control against a plainer anchor: a scrolled list with and without the
// edge fade, and a toolbar against a filled area while their width shrinks. Each benchmark makes a
// hidden window, adds its content, shows it and runs the event loop once before timing. Window and
// moving part then go to a loop the pair shares, so only the content differs. The window has to
// come first, because making it also creates the application that widgets need.
std::unique_ptr<ThemeScope> makeWindow(QSize size) {
  return bench::benchWindow(bench::lightWorkspaceTheme(), bench::benchExecutor(), size, bench::WindowShown::no);
}

// The parent may be null, in which case the caller hands the list on. The model is a child of the
// list and is deleted with it.
QListView* makeList(QWidget* parent) {
  auto* list = new QListView(parent);
  QStringList rows;
  rows.reserve(10000);
  for (int i = 0; i < 10000; ++i) rows << QStringLiteral("Clip %1 — interview take %2").arg(i + 1).arg(i % 7 + 1);
  list->setModel(new QStringListModel(rows, list));
  // Lets the view measure one row and reuse its size instead of measuring all 10,000.
  list->setUniformItemSizes(true);
  // Makes the scroll bar count pixels, so the step of 20 in scrollSteps is 20 pixels and not 20
  // rows.
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  return list;
}

// One step: the list moves by a row and the window paints the result.
void scrollSteps(benchmark::State& state, QWidget& window, QScrollBar* bar) {
  const int step = 20;
  // Scrolling stays in the middle half of the range, away from both ends. With a maximum of 200000
  // it runs from 50000 to 150000, 5000 steps a lap. The maximum is read once, so the list must
  // already be laid out.
  const int low = bar->maximum() / 4;
  const int high = bar->maximum() * 3 / 4;
  int value = low;
  for (auto _ : state) {
    value += step;
    if (value > high) value = low;
    bar->setValue(value);
    // Paints before returning; an update left in the queue would wait for the event loop, which
    // does not run here.
    window.repaint();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListScroll_Plain(benchmark::State& state) {
  auto window = makeWindow({320, 600});
  QListView* list = makeList(window.get());
  list->setGeometry(0, 0, 320, 600);
  window->show();
  QApplication::processEvents();
  scrollSteps(state, *window, list->verticalScrollBar());
}
BENCHMARK(BM_ListScroll_Plain)->Unit(benchmark::kMicrosecond);

void BM_ListScroll_EdgeFade(benchmark::State& state) {
  auto window = makeWindow({320, 600});
  ScrollController controller;
  QListView* list = makeList(nullptr);
  controller.attach(list);
  auto* fade = new ScrollEdgeFade({&controller, list}, window.get());
  fade->setGeometry(0, 0, 320, 600);
  window->show();
  QApplication::processEvents();
  scrollSteps(state, *window, list->verticalScrollBar());
  // Locals go in reverse order, so the controller would be destroyed before the window whose fade
  // holds its address. Destroying the window here keeps the controller alive until the fade is
  // gone.
  window.reset();
}
BENCHMARK(BM_ListScroll_EdgeFade)->Unit(benchmark::kMicrosecond);

AppCommandToolbar::Config thirtyCommands() {
  AppCommandToolbar::Config c;
  for (int g = 0; g < 6; ++g) {
    std::vector<AppToolbarCommand> group;
    for (int i = 0; i < 5; ++i) {
      AppToolbarCommand cmd;
      cmd.label = "Command";
      // Gives 30 distinct glyphs, from 0xE000 for the first command to 0xE01D (5 * 5 + 4 = 29) for
      // the last.
      cmd.icon = 0xE000 + static_cast<char32_t>(g * 5 + i);
      // The fourth command of each group has no action and so is disabled, which puts 6 disabled
      // buttons among the 30.
      if (i != 3) cmd.onPressed = [] {};
      group.push_back(std::move(cmd));
    }
    c.groups.push_back(std::move(group));
  }
  return c;
}

// The anchor: a widget that only fills its area.
class Fill final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Fills the whole widget and lays nothing out, so its row shows what resizing and repainting
  // cost by themselves.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xF4, 0xF4, 0xF5));
  }
};

// 500 widths from 1100 down to 102, each laid out and painted.
void dragSplitter(benchmark::State& state, QWidget& window, QWidget& target) {
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      // i = 0 gives 1100 and i = 499 gives 102. From the second pass on, the first step jumps back
      // from 102 to 1100.
      target.resize(1100 - 2 * i, 24);
      window.repaint();
    }
  }
  // An iteration is a whole drag of 500 widths, so the item rate is per width while the reported
  // time is per drag.
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_SplitterDrag_Fill(benchmark::State& state) {
  auto window = makeWindow({1100, 24});
  auto* fill = new Fill(window.get());
  fill->setGeometry(0, 0, 1100, 24);
  window->show();
  QApplication::processEvents();
  dragSplitter(state, *window, *fill);
}
BENCHMARK(BM_SplitterDrag_Fill)->Unit(benchmark::kMillisecond);

void BM_SplitterDrag_Toolbar(benchmark::State& state) {
  auto window = makeWindow({1100, 24});
  auto* toolbar = new AppCommandToolbar(thirtyCommands(), window.get());
  toolbar->setGeometry(0, 0, 1100, 24);
  window->show();
  QApplication::processEvents();
  dragSplitter(state, *window, *toolbar);
}
BENCHMARK(BM_SplitterDrag_Toolbar)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace controls_bench
}  // namespace velmor::ui
