/*
 * Wraps one child widget in a frame that shows selection and hover and turns mouse input into
 * select, secondary press and drag callbacks. A left press records its position in `pressedAt_`,
 * which then decides the gesture: moving far enough clears it and may start a drag, while a
 * release inside the frame with it still set counts as a tap. The config chooses between desktop
 * and touch looks, and childRect() gives the child its place whenever the frame is resized or the
 * child replaced.
 */
#include "selectable_asset.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>

#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {

namespace {

constexpr double kRadius = 6;
constexpr int kPadding = 5;
constexpr int kListMinimumChild = 38;

}  // namespace

SelectableAsset::SelectableAsset(Config config, QWidget* child, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), child_(child) {
  if (child_ != nullptr) child_->setParent(this);
  setAttribute(Qt::WA_Hover);
  ui::setAccessibleSelected(this, config_.selected);
}

void SelectableAsset::setSelected(bool selected) {
  if (selected == config_.selected) return;
  config_.selected = selected;
  ui::setAccessibleSelected(this, selected);
  update();
}

// Nothing painted depends on this flag, so no repaint is needed. It is read when a move passes the
// drag distance.
void SelectableAsset::setDraggable(bool draggable) { config_.draggable = draggable; }

QRect SelectableAsset::childRect() const {
  if (!config_.desktop) return rect();
  QRect inner = rect().adjusted(kPadding, kPadding, -kPadding, -kPadding);
  if (!config_.grid && inner.height() < kListMinimumChild) {
    // A list row 40 high leaves 30 inside the padding with its centre at 19, so the child takes 38
    // pixels from y 0 and reaches into the padding.
    inner.setTop(inner.center().y() - kListMinimumChild / 2);
    inner.setHeight(kListMinimumChild);
  }
  return inner;
}

// The old child is deleted first, so `child` must be a different widget. Null leaves the frame
// empty.
void SelectableAsset::replaceChild(QWidget* child) {
  delete child_;
  child_ = child;
  if (child_ == nullptr) return;
  child_->setParent(this);
  child_->setGeometry(childRect());
  child_->show();
}

void SelectableAsset::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(childRect());
}

void SelectableAsset::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (config_.desktop) {
    paintDesktop(painter);
  } else {
    paintTouch(painter);
  }
}

void SelectableAsset::paintDesktop(QPainter& painter) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainterPath frame;
  // The inset of half a pixel puts the 1 pixel outline exactly on the edge pixels instead of
  // blurring it across two.
  frame.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  if (hovered_) painter.fillPath(frame, ui::toQColor(ui::atAlpha(theme.scheme.onSurface, 0.05)));
  if (!config_.selected) return;
  painter.fillPath(frame, ui::toQColor(ui::atAlpha(theme.scheme.primary, 0.08)));
  painter.setPen(QPen(ui::toQColor(theme.scheme.primary), 1));
  painter.drawPath(frame);
}

void SelectableAsset::paintTouch(QPainter& painter) {
  if (!config_.selected) return;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const double coverHeight = config_.grid ? width() * 9.0 / 16.0 : kTouchListCover;
  QPainterPath outline;
  // The 2 pixel pen is centred on the path, so an inset of 1 keeps the stroke within the cover. A
  // grid tile 160 wide has a cover 90 high, and the path runs from 1 to 89.
  outline.addRoundedRect(QRectF(1, 1, width() - 2, coverHeight - 2), kRadius, kRadius);
  painter.setPen(QPen(ui::toQColor(theme.scheme.primary), 2));
  painter.drawPath(outline);
}

void SelectableAsset::enterEvent(QEnterEvent* event) {
  // `hovered_` is set on the desktop only, so it stays false in the touch look.
  if (config_.desktop) {
    hovered_ = true;
    update();
  }
  QWidget::enterEvent(event);
}

void SelectableAsset::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void SelectableAsset::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    // Only the selection: the menu that opens above acts on this asset, the preview stays.
    if (config_.onSecondaryPress) config_.onSecondaryPress();
    event->ignore();
    return;
  }
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  pressedAt_ = event->position().toPoint();
}

void SelectableAsset::mouseMoveEvent(QMouseEvent* event) {
  if (!pressedAt_ || !(event->buttons() & Qt::LeftButton)) return;
  // The distance is horizontal plus vertical: with a threshold of 10, a move of 6 and 3 makes 9
  // and can still end as a tap.
  if ((event->position().toPoint() - *pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
  // Cleared before the drag check, so a long move cancels the tap even when the asset can't be
  // dragged, and one press starts at most one drag.
  pressedAt_.reset();
  if (!config_.draggable || !config_.onDrag) return;
  // Selects first, so the asset is already the selected one when the drag begins.
  if (config_.onSelect) config_.onSelect();
  // The drag grabs the mouse from here on: the moves and the release are its own.
  config_.onDrag(event->globalPosition());
}

void SelectableAsset::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // Releasing outside the frame cancels the tap, as does an earlier move that cleared
  // `pressedAt_`.
  const bool tap = pressedAt_.has_value() && rect().contains(event->position().toPoint());
  pressedAt_.reset();
  if (tap && config_.onSelect) config_.onSelect();
}

}  // namespace velmor::features::media::detail
