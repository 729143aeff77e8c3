#pragma once
// PreviewCanvas: the preview picture laid out at the project's aspect ratio. The picture box
// (object name "preview-canvas") is the largest box of that aspect that fits, centred, filled with
// the background colour and holding the native picture (`child`), clipped to it; the overlay lies
// over the whole area and is told the box in its own coordinates. The surface behind it
// ("preview-surface") is the theme's surface colour. A box without width or height shows no
// overlay. UI thread only.

#include <functional>

#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace velmor::preview {

// An overlay over the picture: it is told where the picture lies in its own coordinates.
class PreviewOverlay : public QWidget {
 public:
  using QWidget::QWidget;
  // A new box; an overlay drops a drag whose box changed.
  virtual void setPictureRect(const QRectF& rect) = 0;
  [[nodiscard]] const QRectF& pictureRect() const noexcept { return rect_; }

 protected:
  QRectF rect_;
};

// The box of aspect `aspectRatio` (width ÷ height) that fits `available`, centred.
[[nodiscard]] QRectF containedPictureRect(QSizeF available, double aspectRatio) noexcept;

class PreviewCanvas final : public QWidget {
 public:
  using OverlayBuilder = std::function<PreviewOverlay*(QWidget* parent)>;

  // Takes `child` over as the picture box's content; the builder (optional) makes the overlay once.
  PreviewCanvas(double aspectRatio, QColor background, QWidget* child, OverlayBuilder overlayBuilder = {},
                QWidget* parent = nullptr);

  void setAspectRatio(double aspectRatio);
  [[nodiscard]] double aspectRatio() const noexcept { return aspectRatio_; }
  [[nodiscard]] QRectF pictureRect() const noexcept { return rect_; }
  [[nodiscard]] QWidget* pictureBox() const noexcept { return box_; }
  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  // Null until the box first has an area.
  [[nodiscard]] PreviewOverlay* overlay() const noexcept { return overlay_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void layoutPicture();

  double aspectRatio_;
  QWidget* box_;
  QWidget* child_;
  OverlayBuilder overlayBuilder_;
  PreviewOverlay* overlay_ = nullptr;
  QRectF rect_;
};

}  // namespace velmor::preview
