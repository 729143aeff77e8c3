#pragma once
// PreviewInteractionOverlay: the selected clip's frame over the preview picture, with its handles
// and size or angle label, the canvas guides of a snapped drag, and drags that edit the clip live
// through the controller's transform session: move, scale from a corner, rotate outside a corner,
// and, while distortion editing is on, move one corner of the four-corner distortion.
//
// A press first tries a corner handle (9 px), then, outside distortion editing, the rotation ring
// (outside the frame, 26 px from a corner), then the topmost clip under the pointer. Every drag
// step is computed from the values at the drag's start. Alt bypasses snapping (followed from key
// events and the platform's modifier state, re-applied without motion); Shift turns rotations in
// steps of 15°. A failing drag step ends that drag and goes to `onFailure` (or the uncaught-error
// hook); nothing is thrown into Qt's event loop. Events stay in this overlay. UI thread only; the
// controller outlives the overlay.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <velmor_preview/canvas_snap.hpp>
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_preview/selection_decoration.hpp>

namespace velmor::preview {

class PreviewInteractionOverlay final : public PreviewOverlay {
 public:
  using FailureHandler = std::function<void(std::exception_ptr)>;
  enum class Operation : std::uint8_t { move, scale, rotate, distort };

  PreviewInteractionOverlay(PreviewController& controller, FailureHandler onFailure = {}, QWidget* parent = nullptr);
  ~PreviewInteractionOverlay() override;

  void setPictureRect(const QRectF& rect) override;

  // What is shown: the running drag's operation and snap, the hover cursor.
  [[nodiscard]] std::optional<Operation> dragOperation() const;
  [[nodiscard]] const std::optional<CanvasSnap>& dragSnap() const;
  [[nodiscard]] SelectionCursor hoverCursor() const noexcept { return hoverCursor_; }
  // Overlay point of a canvas point and back.
  [[nodiscard]] QPointF screen(CanvasOffset canvasPoint) const;
  [[nodiscard]] CanvasOffset output(QPointF overlayPoint) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  struct Drag {
    std::shared_ptr<PreviewTransformEdit> edit;
    PreviewVisual visual;
    Operation operation = Operation::move;
    CanvasOffset start{};
    int corner = -1;
    CanvasOffset grabOffset{};
    ClipTransform transform{};
    std::optional<CanvasSnap> snap{};
    std::optional<QPointF> lastPosition{};
  };

  [[nodiscard]] CanvasSize canvas() const;
  [[nodiscard]] double scale() const;
  [[nodiscard]] double snapThreshold() const;
  [[nodiscard]] std::optional<PreviewVisual> selected();
  [[nodiscard]] PreviewGeometry displayGeometry(const PreviewVisual& visual);
  [[nodiscard]] SelectionCorners screenCorners(const PreviewGeometry& geometry) const;
  [[nodiscard]] std::optional<PreviewVisual> hit(QPointF point);
  [[nodiscard]] bool altHeld() const;
  void start(QPointF current);
  void watchCompletion(const std::shared_ptr<Drag>& drag);
  void updateAt(QPointF point);
  [[nodiscard]] ClipTransform dragged(Drag& drag, CanvasOffset q);
  void endPan();
  void cancel();
  void dragFailed(std::exception_ptr error);
  void updateHover(QPointF point);
  void rendered();

  PreviewController& controller_;
  FailureHandler onFailure_;
  std::unique_ptr<SelectionLabel> label_;
  SelectionCursor hoverCursor_ = SelectionCursor::basic;
  std::shared_ptr<Drag> drag_;
  std::shared_ptr<Drag> pendingDrag_;
  std::optional<QPointF> downPosition_;
  bool pressed_ = false;
  bool panning_ = false;
  bool altKey_ = false;
  Qt::KeyboardModifiers modifiers_;
  std::vector<std::shared_ptr<PreviewTransformEdit>> pendingEdits_;
  providers::ChangeNotifier::ListenerId positionListener_ = 0;
  providers::ChangeNotifier::ListenerId displayedListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::preview
