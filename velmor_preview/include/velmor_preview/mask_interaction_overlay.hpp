#pragma once
// MaskInteractionOverlay: the selected mask (or the obscure region) of the clip in mask (obscure)
// editing, drawn in the clip's own frame with its outline, handles and size label; drags move the
// mask, resize it symmetrically about its centre from any handle, or rotate it from outside a
// handle (masks only), each drag one mask (obscure) edit of the controller. Presses it does not use
// go on to the widget below. UI thread only; the controller outlives the overlay.

#include <memory>
#include <optional>

#include <QtGui/QPolygonF>

#include <velmor_preview/canvas_snap.hpp>
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_preview/selection_decoration.hpp>

namespace velmor::preview {

// Mask space to overlay space for one visual: the unit square of the clip's frame, (0, 0) its
// top-left corner, mapped affinely through corners 0, 1 and 3.
struct MaskGeometry {
  double outputScale = 1;
  QPointF origin;
  QPointF xAxis;
  QPointF yAxis;
  // Width to height of the unscaled frame.
  double aspect = 1;

  [[nodiscard]] static MaskGeometry of(const PreviewVisual& visual, const QRectF& rect, double canvasWidth);
  [[nodiscard]] QPointF project(QPointF maskPoint) const noexcept;
  // The inverse of `project`; (0.5, 0.5) for a collapsed frame.
  [[nodiscard]] QPointF local(QPointF overlayPoint) const noexcept;
  // The overlay point of the mask box point (a, b), each within -0.5..0.5, the box rotated in a
  // space of equal units on both axes.
  [[nodiscard]] QPointF point(const ClipMask& mask, double a, double b) const noexcept;
  [[nodiscard]] SelectionCorners handles(const ClipMask& mask) const noexcept;
  // An ellipse's 96 points, else the box's corners.
  [[nodiscard]] QPolygonF path(const ClipMask& mask) const;
  friend bool operator==(const MaskGeometry&, const MaskGeometry&) = default;
};

class MaskInteractionOverlay final : public PreviewOverlay {
 public:
  MaskInteractionOverlay(PreviewController& controller, bool obscure, QWidget* parent = nullptr);
  ~MaskInteractionOverlay() override;

  void setPictureRect(const QRectF& rect) override;
  // -1 move, 0 to 3 the handle being dragged, 4 rotate; none without a drag.
  [[nodiscard]] std::optional<int> dragHandle() const;
  [[nodiscard]] SelectionCursor hoverCursor() const noexcept { return hoverCursor_; }
  // The controller's edit generation this overlay edits under.
  [[nodiscard]] std::int64_t generation() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  struct Shown {
    ElementId element;
    ClipMask mask;
    MaskGeometry geometry;
  };
  [[nodiscard]] std::optional<Shown> shown();
  [[nodiscard]] int handleAt(const Shown& shown, QPointF point) const;
  void startDrag(const Shown& shown, int handle, QPointF point);
  void updateDrag(QPointF point, Qt::KeyboardModifiers modifiers);
  void endDrag();
  void cancel();
  void updateHover(QPointF point);
  void rendered();

  PreviewController& controller_;
  bool obscure_;
  std::unique_ptr<SelectionLabel> label_;
  std::optional<ClipMask> startMask_;
  std::optional<MaskGeometry> startGeometry_;
  QPointF startPosition_;
  int handle_ = -1;
  SelectionCursor hoverCursor_ = SelectionCursor::basic;
  std::int64_t generation_ = 0;
  // A press this overlay took and whether its pan has started.
  std::optional<QPointF> downPosition_;
  int downHandle_ = -1;
  bool panning_ = false;
  providers::ChangeNotifier::ListenerId controllerListener_ = 0;
  providers::ChangeNotifier::ListenerId positionListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::preview
