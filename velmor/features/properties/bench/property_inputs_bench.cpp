// Each row runs its subject and its anchor in turn within one loop and reports their ratio:
// - formatting and reading 100,000 inspector values against std::to_chars and std::from_chars;
// - a keystroke in a number input until the field is painted, against a plain QLineEdit;
// - a drag step on the colour picker's plane until it is painted, against a widget of the same
//   size that fills itself with QPainter.
// The load average is printed with each row: the machine is shared.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <benchmark/benchmark.h>

#include "qt_bench.hpp"
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor/features/properties/property_number_format.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::properties {
namespace property_inputs_bench {
namespace {

using Clock = std::chrono::steady_clock;
using ui::bench::alternateRows;

std::unique_ptr<ui::ThemeScope> makeWindow(QSize size) {
  return ui::bench::benchWindow(ui::bench::lightPropertiesTheme(), ui::bench::benchExecutor(), size,
                                ui::bench::WindowShown::no);
}

// Values as the inspector shows them: positions, angles, percentages, with exact ties among them.
std::vector<double> inspectorValues() {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> spread(-5000, 5000);
  std::vector<double> values(100'000);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = i % 8 == 0 ? static_cast<double>(static_cast<std::int64_t>(spread(random))) + 0.125 : spread(random);
  }
  return values;
}

void BM_FormatValues(benchmark::State& state) {
  const std::vector<double> values = inspectorValues();
  std::size_t sink = 0;
  alternateRows(
      state,
      [&] {
        for (const double v : values) sink += detail::format(v, 2).size();
      },
      [&] {
        char buffer[64];
        for (const double v : values) {
          sink += static_cast<std::size_t>(
              std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 2).ptr - buffer);
        }
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_FormatValues)->Unit(benchmark::kMillisecond);

void BM_ParseValues(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const double v : inspectorValues()) texts.push_back(detail::format(v, 3));
  double sink = 0;
  alternateRows(
      state,
      [&] {
        for (const std::string& t : texts) sink += parseDecimal(t).value_or(0);
      },
      [&] {
        for (const std::string& t : texts) {
          double v = 0;
          std::from_chars(t.data(), t.data() + t.size(), v);
          sink += v;
        }
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ParseValues)->Unit(benchmark::kMillisecond);

async::Task<bool> applied(double) { co_return true; }

// One key: a digit typed, or the last one taken back.
void sendKey(QWidget* target, int step) {
  const bool back = step % 2 != 0;
  const int key = back ? Qt::Key_Backspace : Qt::Key_0 + step % 10;
  const QString text = back ? QString() : QString(QChar('0' + step % 10));
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

void BM_NumberInputKeystroke(benchmark::State& state) {
  auto window = makeWindow({480, 120});
  PropertyNumberInput::Config c;
  c.key = "bench-x";
  c.label = "X";
  c.unit = "px";
  c.value = 1280;
  c.operationKey = {{std::int64_t{1}}};
  c.onSubmit = applied;
  auto* input = new PropertyNumberInput(c, window.get());
  input->setGeometry(8, 8, 200, input->heightForWidth(200));
  auto* plain = new QLineEdit("1280", window.get());
  plain->setGeometry(240, 8, 200, input->height());
  window->show();
  QApplication::processEvents();
  int step = 0;
  alternateRows(
      state,
      [&] {
        sendKey(input->lineEdit(), step);
        QApplication::processEvents();  // paints what the key made dirty
      },
      [&] {
        sendKey(plain, step++);
        QApplication::processEvents();
      });
}
BENCHMARK(BM_NumberInputKeystroke)->Unit(benchmark::kMicrosecond);

class FilledArea final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0x40, 0x80, 0xC0)); }
};

void BM_PickerDragStep(benchmark::State& state) {
  auto window = makeWindow({520, 200});
  auto* picker = new PropertyColorPicker({0xFF3366CC, true, {}}, window.get());
  picker->setGeometry(8, 8, 240, picker->sizeHint().height());
  window->show();
  QApplication::processEvents();
  QWidget* plane = picker->plane();
  auto* fill = new FilledArea(window.get());
  fill->setGeometry(260, 8, plane->width(), plane->height());
  fill->show();
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(10, 10), plane->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(plane, &down);
  int step = 0;
  alternateRows(
      state,
      [&] {
        const QPointF at(step % plane->width(), (step * 7) % plane->height());
        QMouseEvent move(QEvent::MouseMove, at, plane->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(plane, &move);
        plane->repaint();
      },
      [&] {
        ++step;
        fill->repaint();
      });
}
BENCHMARK(BM_PickerDragStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace property_inputs_bench
}  // namespace velmor::features::properties
