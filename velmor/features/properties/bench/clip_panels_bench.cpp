// Each row runs its subject and its anchor in turn within one loop and reports their ratio:
// - one step of a speed slider drag on a sequence of 10,000 clips (the preview prepared and shown
//   on the timeline, the section updated), against one step of the timeline's own drag of a clip on
//   an equal sequence (its move planned and shown);
// - 200 steps of a gain slider drag (the preview set, the clip's waveform repainted from it),
//   against the same 200 repaints with the gain unchanged;
// - 10,000 playback positions of the engine over an unkeyed clip with its mask panel open, against
//   the same positions with no panel open (both previews with the same mask, in mask editing).
// The sections run over real editing sessions on real project folders, the mask panel beside the
// preview controller on its scripted engine. The load average is printed with each row: the
// machine is shared.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <benchmark/benchmark.h>

#include "clip_session_fixture.hpp"
#include "preview_fixture.hpp"
#include "qt_bench.hpp"
#include <velmor/features/properties/audio_properties.hpp>
#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/mask_properties.hpp>
#include <velmor/features/properties/speed_properties.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::properties {
namespace clip_panels_bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::kClipSecond;
using testing::kClipSequence;
using ui::bench::alternateRows;
using ui::bench::benchApplication;

std::unique_ptr<ui::ThemeScope> benchWindow(async::Executor& executor, QSize size) {
  return ui::bench::benchWindow(ui::bench::lightPropertiesTheme(), executor, size, ui::bench::WindowShown::yes);
}

QPoint sliderAt(QWidget* slider, double position) {
  return {static_cast<int>(std::lround(8 + position * (slider->width() - 16))), slider->height() / 2};
}

void BM_SpeedSliderStepOnTenThousandClips(benchmark::State& state) {
  benchApplication();
  testing::ClipSessionFixture speed(10'000);
  testing::ClipSessionFixture timeline(10'000);
  auto window = benchWindow(speed.executor, {340, 300});
  auto* panel = new SpeedProperties({speed.session.get(), kClipSequence, timeline::ElementId("av")}, window.get());
  panel->setGeometry(0, 0, 340, 240);
  panel->show();
  speed.executor.runUntilIdle();
  QWidget* slider = panel->findChild<QWidget*>("clip-speed-slider");
  QTest::mousePress(slider, Qt::LeftButton, {}, sliderAt(slider, 0.4));
  // The timeline drags clip "silent" along the storyline.
  timeline_ui::TimelineViewController& view = timeline.view();
  const timeline_ui::TimelineViewportRect viewport{1600, 400};
  const double middle = view.camera().screenXForTick(timeline.start("silent") + kClipSecond, viewport);
  if (!view.beginDrag(false, {middle, 92}, viewport, 18, 6)) {
    state.SkipWithError("the clip drag did not begin");
    return;
  }
  int step = 0;
  alternateRows(
      state,
      [&] {
        QTest::mouseMove(slider, sliderAt(slider, step % 2 == 0 ? 0.5 : 0.55));
        speed.executor.runUntilIdle();
      },
      [&] {
        view.updateDrag({middle + (step % 2 == 0 ? 120 : 150), 92}, viewport);
        timeline.executor.runUntilIdle();
        ++step;
      });
  // Both sides showed a prepared layout at the end, and neither was refused.
  state.counters["speed_preview"] = panel->previewing() && speed.view().layoutPreview() ? 1 : 0;
  state.counters["drag_preview"] = view.hasActiveDrag() && !view.dragRejection() && !view.dragGhosts().empty() ? 1 : 0;
  QTest::mouseRelease(slider, Qt::LeftButton, {}, sliderAt(slider, 0.4));
  view.cancelDrag();
  delete panel;
}
BENCHMARK(BM_SpeedSliderStepOnTenThousandClips)->Unit(benchmark::kMillisecond);

// The clip's waveform as the timeline draws it from the gain it reads: the outline of 1,000
// samples, whose cost hardly depends on the gain.
class Waveform final : public QWidget {
 public:
  Waveform(workspace::EditorTimelineSession& session, const timeline::ElementRecord& record)
      : session_(session), record_(record) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const double gain = session_.waveformGain(record_);
    const double middle = height() / 2.0;
    p.fillRect(rect(), QColor(0x20, 0x24, 0x2A));
    std::array<QPointF, 1000> outline;
    for (std::size_t i = 0; i < outline.size(); ++i) {
      const double level = std::min(1.0, gain * std::abs(std::sin(static_cast<double>(i) * 0.05)));
      outline[i] = QPointF(static_cast<double>(i) * width() / 1000.0, middle - level * middle);
    }
    p.setPen(QColor(0x6C, 0xC4, 0xFF));
    p.drawPolyline(outline.data(), static_cast<int>(outline.size()));
  }

 private:
  workspace::EditorTimelineSession& session_;
  const timeline::ElementRecord& record_;
};

void BM_GainDragStepsWithTheWaveform(benchmark::State& state) {
  benchApplication();
  testing::ClipSessionFixture f;
  f.view().seekTo(kClipSecond);
  auto window = benchWindow(f.executor, {340, 400});
  auto* panel = new AudioProperties({f.session.get(), kClipSequence, f.record("av"), true}, window.get());
  panel->setGeometry(0, 0, 340, 200);
  panel->show();
  const timeline::ElementRecord record = f.record("av");
  auto* waveform = new Waveform(*f.session, record);
  waveform->setParent(window.get());
  waveform->setGeometry(0, 200, 340, 80);
  waveform->show();
  // The waveform painted into an image: an offscreen window's repaint may paint nothing.
  QImage image(waveform->size(), QImage::Format_ARGB32_Premultiplied);
  const auto paint = [waveform, &image] { waveform->render(&image); };
  const providers::ChangeNotifier::ListenerId repaint = f.session->audioGainPreviewChanges().addListener(paint);
  f.executor.runUntilIdle();
  QWidget* slider = panel->findChild<QWidget*>("audio-slider");
  QTest::mousePress(slider, Qt::LeftButton, {}, sliderAt(slider, 0.5));
  alternateRows(
      state,
      [&] {
        for (int i = 0; i < 200; ++i) {
          QTest::mouseMove(slider, sliderAt(slider, i % 2 == 0 ? 0.4 : 0.6));
          f.executor.runUntilIdle();
        }
      },
      [&] {
        for (int i = 0; i < 200; ++i) paint();
      });
  QTest::mouseRelease(slider, Qt::LeftButton, {}, sliderAt(slider, 0.5));
  f.session->audioGainPreviewChanges().removeListener(repaint);
  delete panel;
}
BENCHMARK(BM_GainDragStepsWithTheWaveform)->Unit(benchmark::kMillisecond);

void BM_PlaybackWithTheMaskPanelOpen(benchmark::State& state) {
  benchApplication();
  // Two previews alike: one with the panel of "v" open, one with none.
  preview::testing::PreviewFixture shown{{{"v", "asset-v", 10}}};
  preview::testing::PreviewFixture bare{{{"v", "asset-v", 10}}};
  for (preview::testing::PreviewFixture* f : {&shown, &bare}) {
    f->start();
    f->view->seekTo(preview::testing::kSecond);
    f->runUntilIdle();
  }
  providers::ProviderContainer container{
      shown.executor(),
      {editorPreviewProvider(EditorPreviewKey{"project-1", "timeline-1"})
           .overrideWithValue(EditorPreview(shown.preview.get(), [](preview::PreviewController*) {}))}};
  auto window = benchWindow(shown.executor(), {360, 900});
  auto* panel = new MaskProperties({"project-1", "timeline-1", &container, timeline::ElementId("v")}, window.get());
  panel->setGeometry(0, 0, 360, 880);
  panel->show();
  shown.runUntilIdle();
  shown.preview->addMask(editor::ClipMaskShape::rectangle);
  shown.runUntilIdle();
  // The other preview alike: the same mask, its canvas in mask editing for the clip, no panel.
  const int owner = 0;
  bare.preview->setMaskEditing(timeline::ElementId("v"), &owner);
  bare.preview->addMask(editor::ClipMaskShape::rectangle);
  bare.runUntilIdle();
  // A seek ends the canvas context the mask edit opened; playback moves the playhead after it.
  for (preview::testing::PreviewFixture* f : {&shown, &bare}) {
    f->view->seekTo(preview::testing::kSecond / 2);
    f->runUntilIdle();
  }
  const int updates = panel->updates();
  const int positions = shown.positionNotifications;
  // 10,000 playback positions of the engine through the clip's first 9 s, each one frame on:
  // position-only snapshots, which notify the preview's position alone.
  const auto play = [](preview::testing::PreviewFixture& f) {
    const std::int64_t revision = f.revision();
    for (int i = 0; i < 10'000; ++i) {
      f.engine->snapshot("playing", revision, native_bridge::MediaTime(30 + i % 240, 30));
      f.runUntilIdle();
    }
  };
  alternateRows(state, [&] { play(shown); }, [&] { play(bare); });
  state.counters["panel_updates"] = panel->updates() - updates;
  state.counters["positions"] = shown.positionNotifications - positions;
  delete panel;
  shown.runUntilIdle();
  bare.preview->releaseMaskEditing(&owner);
}
BENCHMARK(BM_PlaybackWithTheMaskPanelOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace clip_panels_bench
}  // namespace velmor::features::properties
