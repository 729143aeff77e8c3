/*
 * Fits a picture of a given aspect ratio into the middle of the widget and lays an interaction
 * overlay across the whole widget. Resizing and a changed ratio both lead to layoutPicture(),
 * which places the box, the child inside it and the overlay.
 */
#include <velmor_preview/preview_canvas.hpp>

#include <algorithm>
#include <cmath>

#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>

#include <velmor_ui/theme.hpp>

namespace velmor::preview {

QRectF containedPictureRect(QSizeF available, double aspectRatio) noexcept {
  const double width = std::max(available.width(), 0.0);
  const double height = std::max(available.height(), 0.0);
  // The negated test also rejects a NaN ratio.
  if (!(aspectRatio > 0) || !std::isfinite(aspectRatio) || width <= 0 || height <= 0) return {};
  double w = width;
  double h = width / aspectRatio;
  // Full width is tried first. In 1000 × 540 at 16:9 the height would be 562.5, so the height
  // becomes 540, the width 960 and the left margin 20.
  if (h > height) {
    h = height;
    w = height * aspectRatio;
  }
  return {(width - w) / 2, (height - h) / 2, w, h};
}

PreviewCanvas::PreviewCanvas(double aspectRatio, QColor background, QWidget* child, OverlayBuilder overlayBuilder,
                             QWidget* parent)
    : QWidget(parent),
      aspectRatio_(aspectRatio),
      box_(new QWidget(this)),
      child_(child),
      overlayBuilder_(std::move(overlayBuilder)) {
  setObjectName(QStringLiteral("preview-surface"));
  box_->setObjectName(QStringLiteral("preview-canvas"));
  box_->setAutoFillBackground(true);
  QPalette palette = box_->palette();
  palette.setColor(QPalette::Window, background);
  box_->setPalette(palette);
  if (child_ != nullptr) child_->setParent(box_);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PreviewCanvas::setAspectRatio(double aspectRatio) {
  if (aspectRatio == aspectRatio_) return;
  aspectRatio_ = aspectRatio;
  layoutPicture();
}

void PreviewCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPicture();
}

void PreviewCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgba(ui::AppTheme::of(this).scheme.surface));
}

void PreviewCanvas::layoutPicture() {
  rect_ = containedPictureRect(QSizeF(size()), aspectRatio_);
  // The box grows outwards to whole pixels, while the overlay receives the exact fractional
  // rectangle.
  const QRect box = rect_.toAlignedRect();
  box_->setGeometry(box);
  if (child_ != nullptr) child_->setGeometry(0, 0, box.width(), box.height());
  const bool shown = rect_.width() > 0 && rect_.height() > 0;
  // Built once, at the first layout with a visible picture; afterwards an empty picture merely
  // hides it.
  if (shown && overlay_ == nullptr && overlayBuilder_) overlay_ = overlayBuilder_(this);
  if (overlay_ == nullptr) return;
  overlay_->setGeometry(0, 0, width(), height());
  overlay_->setVisible(shown);
  if (shown) {
    overlay_->raise();
    overlay_->setPictureRect(rect_);
  }
}

}  // namespace velmor::preview
