// The combobox of the 100 translation languages, refiltered per key (a key typed into the open
// field, then Backspace, alternately), against the anchor of a QSortFilterProxyModel over the same
// rows (label and code, case-insensitive) refiltered with the same texts. Each pair is measured
// with the filter alone and with the panel painted after it.

#include <QtCore/QSortFilterProxyModel>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <benchmark/benchmark.h>

#include "languages.hpp"
#include "qt_bench.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/combobox.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace combobox_filter_bench {
namespace {

// Builds both controls over the same 100 rows and sends one filter change per iteration,
// alternating between "a" and an empty text, so each reported mean covers a narrowing and a
// widening. The combobox side goes through real key events on its text field, while the proxy side
// sets the filter text directly. Both share the flag that adds painting into an image, and the
// four benchmarks at the end only fix that flag.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// sendEvent delivers synchronously, so the filtering a key triggers has run by the time this
// returns, and the events may live on the stack. The release is sent as well and counts towards
// the timed work.
void press(QWidget* target, int key, const QString& typed) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, typed);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, typed);
  QApplication::sendEvent(target, &up);
}

void comboboxPerKey(benchmark::State& state, bool paint) {
  bench::benchApplicationWithIconFonts();
  // Declared before the window that is given a reference to it, so it is destroyed after the
  // window.
  async::ManualExecutor executor;
  ThemeScope window(AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light)),
                    executor);
  window.resize(800, 600);
  std::vector<AppSelectOption<std::string>> options;
  for (const auto& l : bench::kLanguages) {
    // The code is both the value and the only search term, so a typed text is looked up in the
    // name and the code, as in the proxy's rows.
    options.emplace_back(std::string(l.code), std::string(l.name), true, std::vector<std::string>{std::string(l.code)});
  }
  // The handler does nothing but has to be there: without onChanged the combobox gets no onChosen
  // and is disabled. The window owns the control as its parent.
  auto* combo = new AppCombobox<std::string>({.value = "en",
                                              .options = options,
                                              .onChanged = [](const std::string&) {},
                                              .label = "Language",
                                              .emptyLabel = "No match",
                                              .hintText = "Search"},
                                             &window);
  combo->setGeometry(20, 20, 240, 36);
  window.show();
  QApplication::processEvents();
  combo->field()->setFocus();
  // The field starts with the label of "en", so it is emptied to make the first typed "a" the
  // whole text.
  combo->field()->clear();
  press(combo->field(), Qt::Key_Down, {});  // opens with every option listed
  QApplication::processEvents();
  QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
  bool typed = false;
  for (auto _ : state) {
    if (typed) {
      press(combo->field(), Qt::Key_Backspace, {});
    } else {
      press(combo->field(), Qt::Key_A, QStringLiteral("a"));
    }
    typed = !typed;
    if (paint) combo->menu()->render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  // Keys sent to a closed menu would not measure refiltering, so such a run is reported as an
  // error instead of a time.
  if (!combo->isOpen()) state.SkipWithError("the menu closed");
}

void proxyPerKey(benchmark::State& state, bool paint) {
  bench::benchApplicationWithIconFonts();
  QStandardItemModel model;
  for (const auto& l : bench::kLanguages) {
    auto* item = new QStandardItem(text(l.name));
    // U+0000 keeps a match from spanning name and code: "Afrikaans" and "af" joined directly would
    // match "sa". The combobox joins its lower-cased texts the same way.
    item->setData(text(l.name) + QChar(0) + text(l.code), Qt::UserRole);
    model.appendRow(item);
  }
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(&model);
  // The proxy filters on the display role by default, which holds only the name; this role holds
  // the code too.
  proxy.setFilterRole(Qt::UserRole);
  proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
  QWidget window;
  window.resize(800, 600);
  auto* view = new QListView(&window);
  view->setModel(&proxy);
  view->setGeometry(20, 60, 240, 320);
  window.show();
  QApplication::processEvents();
  QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
  bool typed = false;
  for (auto _ : state) {
    // The first pass sets "a", the second an empty pattern that accepts every row, and so on, in
    // step with the combobox's key and Backspace.
    proxy.setFilterFixedString(typed ? QString() : QStringLiteral("a"));
    typed = !typed;
    if (paint) view->render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}

void BM_ComboboxRefilterPerKey(benchmark::State& state) { comboboxPerKey(state, false); }
void BM_ProxyModelRefilterPerKey(benchmark::State& state) { proxyPerKey(state, false); }
void BM_ComboboxRefilterPerKeyPainted(benchmark::State& state) { comboboxPerKey(state, true); }
void BM_ProxyModelRefilterPerKeyPainted(benchmark::State& state) { proxyPerKey(state, true); }
BENCHMARK(BM_ComboboxRefilterPerKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyModelRefilterPerKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComboboxRefilterPerKeyPainted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyModelRefilterPerKeyPainted)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace combobox_filter_bench
}  // namespace velmor::ui
