#pragma once
// The preview's views over a started preview on the scripted engine: a QApplication with the fonts
// pinned, the picture box over a plain picture widget, and the overlay the panel would choose,
// driven with real mouse and key events.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <QtWidgets/QApplication>

#include "preview_fixture.hpp"
#include <velmor_preview/mask_interaction_overlay.hpp>
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_preview/preview_interaction_overlay.hpp>

namespace velmor::preview::testing {

QApplication& viewsApplication();

// Which overlay the canvas holds.
enum class OverlayKind { transform, mask, obscure };

class OverlayFixture {
 public:
  // A preview of the clips, started, its canvas `width` × `height` (the picture fills it at 16:9).
  explicit OverlayFixture(std::vector<Clip> clips = {{"v", "asset-v", 10}}, OverlayKind kind = OverlayKind::transform,
                          int width = 960, int height = 540);
  ~OverlayFixture();

  // Publishes canvas parameters of a clip and lets the preview apply the plan.
  void publish(const std::string& clip, std::vector<timeline::ParameterCurveDto> curves);
  void settle();

  // Real input on the overlay.
  void press(QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void move(QPointF to, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void release(QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void drag(QPointF from, QPointF to, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void key(Qt::Key key, bool down = true);

  // The overlay's pixels as `QWidget::render` gives them.
  [[nodiscard]] QImage grab();
  [[nodiscard]] PreviewVisual visualOf(const std::string& clip);
  [[nodiscard]] ClipTransform stored(const std::string& clip);

  PreviewFixture f;
  std::unique_ptr<QWidget> window;
  PreviewCanvas* canvas = nullptr;
  std::vector<std::exception_ptr> failures;

  [[nodiscard]] PreviewInteractionOverlay& transformOverlay() {
    return static_cast<PreviewInteractionOverlay&>(*canvas->overlay());
  }
  [[nodiscard]] MaskInteractionOverlay& maskOverlay() {
    return static_cast<MaskInteractionOverlay&>(*canvas->overlay());
  }
};

}  // namespace velmor::preview::testing
