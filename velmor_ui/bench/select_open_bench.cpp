// A select of the 100 translation languages, opened to its first painted frame (the entries made,
// the panel placed and painted into an image), against the anchor of a QListView over a model of
// the same rows, made, sized to the same 320 pixels and painted.

#include <QtCore/QStringListModel>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <benchmark/benchmark.h>

#include "languages.hpp"
#include "qt_bench.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace select_open_bench {
namespace {

// Times a drop-down from closed to painted against a plain list view that is made, shown and
// painted. Each iteration builds its panel or view afresh and renders it straight into an image,
// so no paint has to wait for the event loop. Tearing it down happens with the timer paused, which
// lets every iteration start from the same closed state. The options and the anchor's model are
// built once, before the loops.
ThemeData theme() {
  return AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light));
}

void BM_SelectOpenToFirstPaint(benchmark::State& state) {
  bench::benchApplicationWithIconFonts();
  // Outlives the window below, which is given a reference to it and is destroyed first.
  async::ManualExecutor executor;
  ThemeScope window(theme(), executor);
  window.resize(800, 600);
  std::vector<AppSelectOption<std::string>> options;
  for (const auto& l : bench::kLanguages) {
    options.emplace_back(std::string(l.code), std::string(l.name), true, std::vector<std::string>{std::string(l.code)});
  }
  auto* select = new AppSelect<std::string>({.value = "en",
                                             .options = options,
                                             .onChanged = [](const std::string&) {},
                                             .label = "Language",
                                             .emptyLabel = "No match",
                                             .filled = true,
                                             .height = std::nullopt,
                                             .closeOnActivate = true,
                                             .searchable = false,
                                             .searchHint = {},
                                             .textStyle = std::nullopt},
                                            &window);
  select->setGeometry(20, 20, 220, 36);
  window.show();
  // Handles the events from showing the window now, so they do not fall into the first timed
  // opening.
  QApplication::processEvents();
  QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    select->dropdown()->toggle();
    // Fetched again after each toggle, because the previous iteration deleted its menu.
    AnchoredMenu* menu = select->dropdown()->menu();
    menu->render(&image);
    benchmark::DoNotOptimize(image.constBits());
    // Closing and deleting are left out of the time. The menu is deleted at once, so the next
    // toggle cannot reuse it and has to make its entries again.
    state.PauseTiming();
    menu->close();
    // The anchor's view is destroyed outside the timing too.
    delete menu;
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectOpenToFirstPaint)->Unit(benchmark::kMicrosecond);

void BM_ListViewOfTheSameRowsToFirstPaint(benchmark::State& state) {
  bench::benchApplicationWithIconFonts();
  QStringList rows;
  for (const auto& l : bench::kLanguages)
    rows << QString::fromUtf8(l.name.data(), static_cast<qsizetype>(l.name.size()));
  // Holds the names only and is shared by all iterations, so the timed part covers the view and
  // not the filling of the model. Declared before the window, it outlives the views.
  QStringListModel model(rows);
  QWidget window;
  window.resize(800, 600);
  window.show();
  QApplication::processEvents();
  QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    auto* view = new QListView(&window);
    view->setModel(&model);
    view->setGeometry(20, 60, 220, 320);
    // A child added to a window that is already visible stays hidden until it is shown itself.
    view->show();
    view->render(&image);
    benchmark::DoNotOptimize(image.constBits());
    state.PauseTiming();
    // Deleting the view also removes it from the window, so views do not pile up from one
    // iteration to the next.
    delete view;
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ListViewOfTheSameRowsToFirstPaint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace select_open_bench
}  // namespace velmor::ui
