// The preview overlays' hot paths with 200 visible layers on a 1920 × 1080 picture, each row beside
// its anchor:
//   BM_DragStep / BM_FillOverlayArea: one step of a move drag (the pointer event, the hit and snap
//   of the drag, `edit.update`, the scripted engine's acknowledgement and the overlay's repaint)
//   against one QPainter fill of the overlay's area (aim ≤ 1×, and within a 60 Hz frame);
//   BM_SmoothOutline / BM_AntialiasedPolygon: the feathered outline of a rotated quadrilateral
//   against QPainter's anti-aliased drawPolygon of the same quadrilateral (aim ≤ 3×).
// Each row reports the machine's load average.

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <benchmark/benchmark.h>

#include "preview_application.hpp"
#include "preview_fixture.hpp"
#include "qt_bench.hpp"
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_preview/preview_interaction_overlay.hpp>
#include <velmor_preview/selection_decoration.hpp>

namespace velmor::preview::testing {
namespace preview_views_bench {
namespace {

using ui::bench::reportLoad;

constexpr int kLayers = 200;

// Fontconfig pinned before the application exists, as the preview's text tests pin it.
QApplication& benchApplication() {
  pinPreviewFonts();
  return ui::bench::benchApplication();
}

std::vector<Clip> stackedClips() {
  std::vector<Clip> clips{{"c0", "asset-v", 10}};
  for (int i = 1; i < kLayers; ++i) clips.push_back({"c" + std::to_string(i), "asset-v", 10, "", "c0", 0});
  return clips;
}

// A started preview of 200 stacked layers under the overlay, a move drag of the top one running.
struct DragWorld {
  DragWorld() : f((benchApplication(), stackedClips())) {
    f.start();
    for (int i = 0; i < kLayers; ++i) {
      f.session().publishParameters(kSequence, ElementId("c" + std::to_string(i)),
                                    {editor::testing::curve("canvas.scale.x", 0.5 + 0.001 * i),
                                     editor::testing::curve("canvas.scale.y", 0.5 + 0.001 * i)});
    }
    f.view->seekTo(kSecond);
    f.runUntilIdle();
    canvas = std::make_unique<PreviewCanvas>(16.0 / 9, Qt::black, new QWidget(), [this](QWidget* parent) {
      return new PreviewInteractionOverlay(*f.preview, {}, parent);
    });
    canvas->resize(1920, 1080);
    canvas->show();
    QApplication::processEvents();
    overlay = canvas->overlay();
    send(QEvent::MouseButtonPress, {960, 540}, Qt::LeftButton);
    step({1000, 560});
    if (!f.preview->transforms().active()) throw std::runtime_error("no drag");
  }
  void send(QEvent::Type type, QPointF at, Qt::MouseButton button) {
    QMouseEvent event(type, at, overlay->mapToGlobal(at), button, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(overlay, &event);
  }
  void step(QPointF to) {
    send(QEvent::MouseMove, to, Qt::NoButton);
    f.runUntilIdle();
    // As the overlay mirror reads it: the overlay alone, over what lies below it.
    overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  }

  PreviewFixture f;
  std::unique_ptr<PreviewCanvas> canvas;
  QWidget* overlay = nullptr;
  QImage image{1920, 1080, QImage::Format_ARGB32_Premultiplied};
};

DragWorld& dragWorld() {
  static DragWorld* world = new DragWorld();
  return *world;
}

void BM_DragStep(benchmark::State& state) {
  DragWorld& world = dragWorld();
  int i = 0;
  for (auto _ : state) {
    ++i;
    world.step({1000.0 + (i % 40), 560.0 + (i % 17)});
  }
  reportLoad(state);
}
BENCHMARK(BM_DragStep)->Unit(benchmark::kMicrosecond);

void BM_FillOverlayArea(benchmark::State& state) {
  (void)benchApplication();
  QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  int i = 0;
  for (auto _ : state) {
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor::fromRgba(0x40FFFFFFU + static_cast<QRgb>(++i % 2)));
  }
  reportLoad(state);
}
BENCHMARK(BM_FillOverlayArea)->Unit(benchmark::kMicrosecond);

SelectionCorners rotatedQuad() {
  const double t = 0.3;
  const auto at = [&](double x, double y) {
    return QPointF(960 + x * std::cos(t) - y * std::sin(t), 540 + x * std::sin(t) + y * std::cos(t));
  };
  return {at(-400, -225), at(400, -225), at(400, 225), at(-400, 225)};
}

void BM_SmoothOutline(benchmark::State& state) {
  (void)benchApplication();
  QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const SelectionCorners quad = rotatedQuad();
  for (auto _ : state) {
    QPainter painter(&image);
    paintSmoothOutline(painter, quad, QColor::fromRgba(kSelectionColor), 2, 1);
  }
  reportLoad(state);
}
BENCHMARK(BM_SmoothOutline)->Unit(benchmark::kMicrosecond);

void BM_AntialiasedPolygon(benchmark::State& state) {
  (void)benchApplication();
  QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const SelectionCorners quad = rotatedQuad();
  const QPolygonF polygon({quad[0], quad[1], quad[2], quad[3]});
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor::fromRgba(kSelectionColor), 2));
    painter.drawPolygon(polygon);
  }
  reportLoad(state);
}
BENCHMARK(BM_AntialiasedPolygon)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace preview_views_bench
}  // namespace velmor::preview::testing
