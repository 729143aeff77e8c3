// Each row runs its subject and its anchor in turn within one loop and reports their ratio:
// - full screen switched on until the layer has painted and the native preview inside it has sent
//   its new bounds (after the frame), against QWidget::show() and paint of an equal widget (the
//   same size and tree of views, shown in place);
// - one read-out update of the preview tool bar (new text, repainted), against QLabel::setText
//   and its repaint.
// Both handle the events they posted, as the event loop's next turn would, and paint once (the
// posted update, else a repaint). Only the switch on is timed; switching off again runs outside the timed part. The
// load average is printed with each row: the machine is shared.
#include <chrono>
#include <stdexcept>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <benchmark/benchmark.h>

#include "qt_bench.hpp"
#include "tabular_text.hpp"
#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor/features/preview/preview_time.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview {
namespace preview_fullscreen_bench {
namespace {

using Clock = ui::bench::ProcessCpuClock;
using ui::bench::FirstPaint;
using ui::bench::reportRows;

// A session whose native preview takes its bounds messages and keeps the last.
class RecordingSession final : public native_bridge::RuntimeSessionPreviewBinding {
 public:
  const std::string& id() const noexcept override { return id_; }
  bool nativePreview() const noexcept override { return true; }
  bool isClosed() const noexcept override { return false; }
  async::SharedFuture<> updateNativePreviewBounds(ui_engine::ChannelMap message) override {
    last = std::move(message);
    ++sent;
    return async::SharedFuture<>::ready();
  }
  async::SharedFuture<> updateNativePreviewOverlay(ui_engine::ChannelMap) override {
    return async::SharedFuture<>::ready();
  }
  ui_engine::ChannelMap last;
  int sent = 0;

 private:
  std::string id_ = "1";
};

ui::ThemeData theme() {
  return ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::dark));
}

void BM_FullscreenToggleToFirstPaint(benchmark::State& state) {
  ui::bench::benchApplicationWithKitFonts();
  async::ManualExecutor executor;
  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  ui::ThemeScope window(theme(), executor);
  ui::FrameClock::installOn(window, clock);
  window.resize(1280, 720);
  auto session = std::make_shared<RecordingSession>();
  auto* region = new QWidget;
  auto* native = new native_bridge::RuntimePreview(session, region);
  auto* bar = new QWidget;
  auto* layout = new PreviewFullscreenLayout(region, bar);
  auto* host = new PreviewFullscreenHost(layout, &window);
  host->setGeometry(0, 0, 640, 360);
  // The equal widget: as large as the layer, filled like it, over the same tree of views as the
  // layer holds (five nested views of its size, and the bar's three at the bar's place).
  auto* equal = new QWidget(&window);
  equal->setAutoFillBackground(true);
  equal->setGeometry(window.rect());
  QWidget* inner = equal;
  for (int i = 0; i < 5; ++i) {
    inner = new QWidget(inner);
    inner->setGeometry(equal->rect());
  }
  QWidget* barView = equal;
  for (int i = 0; i < 3; ++i) {
    barView = new QWidget(barView);
    barView->setGeometry(i == 0 ? QRect(360, 580, 560, 76) : QRect(0, 0, 560, 76));
  }
  equal->hide();
  window.show();
  QApplication::processEvents();
  const auto placeNative = [&] { native->setGeometry(region->rect()); };
  placeNative();
  frames.pumpFrame();

  Clock::duration subject{}, anchor{};
  for (auto _ : state) {
    const auto a = Clock::now();
    host->toggle();
    placeNative();
    {
      const FirstPaint layer(host->layer());
      QCoreApplication::sendPostedEvents();
      if (!layer.painted) host->layer()->repaint();
    }
    frames.pumpFrame();
    const auto b = Clock::now();
    if (!session->last.contains("width")) throw std::logic_error("no bounds were sent");
    state.PauseTiming();
    host->toggle();
    placeNative();
    // The event loop's turn: what both posted is handled, so that no row walks a queue grown over
    // the iterations before it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    frames.pumpFrame();
    equal->hide();
    QCoreApplication::sendPostedEvents();
    state.ResumeTiming();
    const auto c = Clock::now();
    equal->show();
    equal->raise();
    {
      const FirstPaint shown(equal);
      QCoreApplication::sendPostedEvents();
      if (!shown.painted) equal->repaint();
    }
    const auto d = Clock::now();
    subject += b - a;
    anchor += d - c;
  }
  reportRows(state, subject, anchor);
  state.counters["bounds_sent"] = session->sent;
}
BENCHMARK(BM_FullscreenToggleToFirstPaint)->Unit(benchmark::kMicrosecond);

void BM_ReadoutUpdate(benchmark::State& state) {
  ui::bench::benchApplicationWithKitFonts();
  async::ManualExecutor executor;
  ui::ThemeScope window(theme(), executor);
  window.resize(480, 64);
  auto* readout = new detail::TabularLabel(
      [](const ui::ThemeData& t) {
        ui::TextStyle s = t.textTheme.bodyMedium;
        s.family = "packages/velmor_ui/Inter";
        s.size = 11;
        s.height = 16.0 / 11;
        s.wght = 450;
        s.letterSpacing = 0.055;
        return s;
      },
      Qt::AlignLeft | Qt::AlignVCenter, &window);
  readout->setGeometry(16, 0, 220, 32);
  auto* label = new QLabel(&window);
  label->setGeometry(16, 32, 220, 32);
  label->setFont(ui::fontOf(theme().textTheme.bodyMedium.withSize(11, 16.0 / 11)));
  window.show();
  QApplication::processEvents();
  const ::velmor::timeline::RationalTime frame(1, 30);
  const std::int64_t step = detail::kTicksPerSecond / 30;
  const QString duration = QStringLiteral(" / ") + QString::fromStdString(detail::toolbarTime(3600 * step * 30, frame));
  std::int64_t tick = 0;
  Clock::duration subject{}, anchor{};
  for (auto _ : state) {
    tick += step;
    const auto a = Clock::now();
    readout->setParts({{QString::fromStdString(detail::toolbarTime(tick, frame))}, {duration, true}});
    readout->repaint();
    const auto b = Clock::now();
    label->setText(QString::fromStdString(detail::toolbarTime(tick, frame)) + duration);
    label->repaint();
    const auto c = Clock::now();
    subject += b - a;
    anchor += c - b;
  }
  reportRows(state, subject, anchor);
}
BENCHMARK(BM_ReadoutUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace preview_fullscreen_bench
}  // namespace velmor::features::preview
