// The views' hot paths, each against its anchor:
// - a 1920x400 paint of a 10,000-clip timeline showing about 500 items with names, waveforms and
//   keyframe marks, against a plain QPainter loop of the same shapes and texts;
// - a Control+wheel zoom from the event to the painted frame, against a QPainter fill of the
//   viewport.

#include <cmath>
#include <memory>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QStaticText>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../../../velmor_timeline/tests/layout_pipeline_timelines.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>
#include <velmor_timeline_ui/timeline_view.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::timeline_ui {
namespace timeline_views_bench {
namespace {

namespace pt = timeline::layout::pipeline_timelines;
using namespace velmor::timeline;

constexpr std::int64_t kClips = 10'000;
constexpr int kWidth = 1920;
constexpr int kHeight = 400;
// 500 clips across 1920 px: 3.84 px a clip of 0.1 s.
constexpr std::int64_t kClipTicks = pt::kSecond / 10;
constexpr double kPixelsPerTick = 3.84 / static_cast<double>(kClipTicks);

// QApplication keeps references to argc and argv, so both are static and outlive the call. The
// object is made on the first call and never deleted, which leaves no Qt teardown to run among the
// static destructors at exit.
QApplication& application() {
  static int argc = 1;
  static char name[] = "timeline_views_bench";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

ParameterCurveDto opacityCurve() {
  std::vector<ParameterKeyframeDto> keys;
  keys.emplace_back(pt::ticks(0), 0.2, ParameterInterpolation::linear);
  keys.emplace_back(pt::ticks(kClipTicks / 2), 0.8, ParameterInterpolation::linear);
  return ParameterCurveDto(TimelineParameterDefinition("canvas.opacity", 1, -1, 1), std::move(keys));
}

TimelineDto sequence() {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  for (std::int64_t i = 0; i < kClips; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    elements.push_back(pt::clip(id, kClipTicks, {.parameters = {opacityCurve()}, .payloadRef = PayloadRef(id)}));
    members.emplace_back(id);
  }
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"),
                     {StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial)}, std::move(elements),
                     {});
}

// A cache that always has one waveform and one tile.
class BenchWaveforms final : public RuntimeTimelineWaveforms {
 public:
  BenchWaveforms() {
    waveform_ = std::make_shared<TimelineWaveform>();
    waveform_->sampleRate = 48000;
    waveform_->frameCount = 48000 * 10;
    std::vector<TimelineWaveformLevel> levels;
    // Finest level first, as TimelineWaveform::levels requires.
    for (const std::int64_t size : {256, 1024, 4096}) {
      // The inner braces make one empty channel, which channels[0] below relies on.
      TimelineWaveformLevel level{size, {{}}};
      // Rounds up to keep a partly filled last bucket: 480,000 frames give 1,875 buckets of 256,
      // 469 of 1,024 and 118 of 4,096.
      const std::int64_t buckets = (waveform_->frameCount + size - 1) / size;
      for (std::int64_t k = 0; k < buckets; ++k) {
        // The value depends on the sample position k * size, not on the bucket index, so the
        // levels trace the same curve, between 0 and 0.5.
        const auto v = static_cast<float>(0.5 * std::abs(std::sin(static_cast<double>(k * size) / 4800)));
        level.channels[0].insert(level.channels[0].end(), {-v, v, v / 2});
      }
      levels.push_back(std::move(level));
    }
    waveform_->levels = std::make_shared<const std::vector<TimelineWaveformLevel>>(std::move(levels));
  }
  void beginFrame() override {}
  void endFrame() override {}
  bool hasAudioFor(const ElementRecord&) override { return true; }
  std::shared_ptr<const TimelineWaveform> waveformFor(const ElementRecord&) override { return waveform_; }

 private:
  std::shared_ptr<TimelineWaveform> waveform_;
};

// Hands out one prepared tile whatever is asked for. QImage is implicitly shared, so returning it
// copies no pixels, and 64x36 has the 16:9 ratio reported for every element.
class BenchThumbnails final : public RuntimeTimelineThumbnails {
 public:
  BenchThumbnails() : tile_(64, 36, QImage::Format_ARGB32_Premultiplied) { tile_.fill(QColor(90, 120, 160)); }
  void beginFrame() override {}
  void endFrame() override {}
  std::optional<double> aspectRatioFor(const ElementRecord&) override { return 16.0 / 9.0; }
  QImage imageFor(const ElementRecord&, std::int64_t, double, double, std::int64_t, double) override { return tile_; }

 private:
  QImage tile_;
};

// Painters borrow pointers to the view, the two caches and the text layouts held here. names lives
// in the fixture so that text laid out in one paint can be found again in the next.
struct Fixture {
  TimelineKernel kernel = TimelineKernel::importDto(sequence());
  layout::TimelineLayoutEngine engine{kernel};
  std::unique_ptr<TimelineViewController> view;
  BenchWaveforms waveforms;
  BenchThumbnails thumbnails;
  TimelineTextLayoutCache names;

  Fixture() {
    application();
    const TimelineVersionRef v = kernel.current();
    const auto projection = pt::projectionOf(v);
    (void)engine.buildComponents(kernel, pt::componentsOf(projection), pt::policyOf(v));
    // The left edge is the start of clip 4000, so the base zoom shows clips 4000 to 4499.
    view = TimelineViewController::editable({TimelineCamera(4000 * kClipTicks, kPixelsPerTick),
                                             &engine,
                                             TimelineViewportGeometry({}, 88, 0),
                                             [] { return ConnectionId("connection"); },
                                             [] { return ElementId("element"); },
                                             {}});
  }
  detail::TimelinePainter painter() {
    return detail::TimelinePainter(
        {.controller = view.get(),
         .theme = TimelineThemeData::fallback().get(),
         .thumbnails = &thumbnails,
         .waveforms = &waveforms,
         .contentTitle = [](const ElementRecord& r) -> std::optional<std::string> { return r.id().value(); },
         .paintPlayhead = true,
         .textLayoutCache = &names});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Argument: the zoom over 500 clips across the width (8: about 60 clips, wide enough for names).
void BM_PaintTimeline(benchmark::State& state) {
  Fixture& f = fixture();
  // The camera is shared with the zoom benchmark, which moves it, so it is set again here.
  // Argument 8 makes a clip 30.72 px wide, which puts 62.5 clips across 1920 px.
  f.view->setCamera(TimelineCamera(4000 * kClipTicks, kPixelsPerTick * static_cast<double>(state.range(0))));
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  const detail::TimelinePainter painter = f.painter();
  {
    // An untimed first paint fills the name cache. The braces end this QPainter before the loop
    // opens another on the same image, since a paint device takes one active painter at a time.
    QPainter warm(&image);
    painter.paint(warm, QSizeF(kWidth, kHeight));
  }
  // Read after the warm-up, so the first counter below is 0 when the timed paints lay out no new
  // name.
  const std::int64_t layouts = f.names.layoutsMade();
  for (auto _ : state) {
    QPainter canvas(&image);
    canvas.setRenderHint(QPainter::Antialiasing, true);
    painter.paint(canvas, QSizeF(kWidth, kHeight));
  }
  state.counters["layouts after warm-up"] = static_cast<double>(f.names.layoutsMade() - layouts);
  state.counters["cached names"] = static_cast<double>(f.names.size());
}
BENCHMARK(BM_PaintTimeline)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// The same 500 rounded bodies, borders, names, tiles, waveform columns and diamonds, drawn directly.
void BM_PaintAnchor(benchmark::State& state) {
  application();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  QImage tile(64, 36, QImage::Format_ARGB32_Premultiplied);
  tile.fill(QColor(90, 120, 160));
  std::vector<QStaticText> names;
  const QFont font = timelineFont({0xFFFFFFFF, 11}, 1);
  for (int i = 0; i < 500; ++i) {
    // The same ids the timeline shows at the base zoom, clip-4000 to clip-4499. prepare lays each
    // one out ahead for this font, so the loop does not pay for text layout.
    names.emplace_back(QString::fromStdString(fmt::format("clip-{}", 4000 + i)));
    names.back().prepare(QTransform(), font);
  }
  const double w = 3.84;
  for (auto _ : state) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(image.rect(), QColor(0x15, 0x17, 0x1A));
    p.fillRect(QRectF(0, 48, kWidth, 88), QColor(0x20, 0x23, 0x28));
    p.setFont(font);
    for (int i = 0; i < 500; ++i) {
      const QRectF body(i * w + 1, 54, w - 2, 76);
      QPainterPath shape;
      shape.addRoundedRect(body, 1, 1);
      p.fillPath(shape, QColor(0x4E, 0x82, 0xD8));
      p.save();
      // The clip keeps tile and name inside the body: the tile is 42 * 16 / 9, about 74.7 px wide,
      // against a body of 1.84 px. restore drops the clip again before the border is filled.
      p.setClipPath(shape);
      p.drawImage(QRectF(body.left(), 72, 42 * 16 / 9.0, 42), tile);
      p.fillRect(QRectF(body.left(), 114, body.width(), 16), QColor(0x3F, 0x90, 0x68));
      p.setRenderHint(QPainter::Antialiasing, false);
      p.setPen(QColor(0x8D, 0xD7, 0xAE));
      // With a 1.84 px body and a step of 2 px this draws one column per clip.
      for (double x = body.left(); x < body.right(); x += 2) p.drawLine(QPointF(x + 1, 122), QPointF(x + 1, 128));
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(Qt::white);
      p.drawStaticText(QPointF(body.left() + 2, 57), names[static_cast<std::size_t>(i)]);
      p.restore();
      QPainterPath inner;
      inner.addRoundedRect(body.adjusted(1, 1, -1, -1), 0, 0);
      p.fillPath(shape.subtracted(inner), QColor(0, 0, 0, 0x66));
    }
    p.setPen(QColor(0x17, 0x17, 0x17));
    p.setBrush(QColor(0xA3, 0xA3, 0xA3));
    // A second loop, because a 12 px diamond spans about three clips and later bodies would paint
    // over it if both were drawn together. Its centre, y = 92, is the middle of the 76 px body
    // that starts at 54.
    for (int i = 0; i < 500; ++i) {
      const double x = i * w + 1;
      const QPointF d[] = {{x, 86}, {x + 6, 92}, {x, 98}, {x - 6, 92}};
      p.drawPolygon(d, 4);
    }
  }
}
BENCHMARK(BM_PaintAnchor)->Unit(benchmark::kMillisecond);

void BM_ControlWheelZoom(benchmark::State& state) {
  Fixture& f = fixture();
  f.view->setCamera(TimelineCamera(4000 * kClipTicks, kPixelsPerTick));
  TimelineView* surface = new TimelineView(*f.view, {.thumbnails = &f.thumbnails, .waveforms = &f.waveforms});
  TimelineInteractionRegion region(*f.view, surface, {});
  region.resize(kWidth, kHeight);
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  region.render(&image);
  double sign = 1;
  for (auto _ : state) {
    // The delta is given in pixels with an empty angle delta. Its sign flips each time, so the
    // zoom does not keep running one way over many iterations.
    QWheelEvent event(QPointF(960, 100), QPointF(960, 100), QPoint(0, static_cast<int>(10 * sign)), QPoint(),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers at once on this thread, so the region has handled the wheel before the
    // render below, which paints the surface alone.
    QApplication::sendEvent(&region, &event);
    surface->render(&image);
    sign = -sign;
  }
}
BENCHMARK(BM_ControlWheelZoom)->Unit(benchmark::kMillisecond);

// A floor for the zoom benchmark: an image of the same size, written by one flat fill.
void BM_ViewportFillAnchor(benchmark::State& state) {
  application();
  QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(0x15, 0x17, 0x1A));
  }
}
BENCHMARK(BM_ViewportFillAnchor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace timeline_views_bench
}  // namespace velmor::timeline_ui
