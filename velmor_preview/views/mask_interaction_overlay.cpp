/*
 * Lets the user move, resize and rotate the mask or the obscured area of a clip with the mouse,
 * drawn over the picture. A press records the point and the part it hit, the first move beyond the
 * slop begins an edit in the controller, further moves send it a mask, and the release ends the
 * edit. Escape, lost focus or destruction cancels it. MaskGeometry converts between widget pixels
 * and the clip's own 0 to 1 coordinates. The generation number read when the edit begins tells
 * whether the controller still runs this overlay's edit, so it is compared before the edit is
 * changed, ended or cancelled.
 */
#include <velmor_preview/mask_interaction_overlay.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

namespace velmor::preview {

namespace {

constexpr double kPanSlop = 2;
constexpr double kRotationStep = 15;
// Handle codes share one int: 0 to 3 are the corners, 4 turns the mask, -1 is its body and -2 a
// miss. The body has to be -1 because handleAt() passes on the "no corner" result of
// selectionResizeCorner() as a move.
constexpr int kMove = -1;
constexpr int kRotate = 4;
constexpr int kNothing = -2;
constexpr double kCentreLimit = 1'000'000;
constexpr double kMaskSizeLimit = 10;
constexpr double kObscureSizeLimit = 3;
constexpr int kEllipsePoints = 96;

double length(QPointF v) noexcept { return std::hypot(v.x(), v.y()); }

}  // namespace

// Corner 0 becomes the origin, and the sides to corners 1 and 3 become the axes, so rotation and
// skew of the clip are carried by the two vectors. A picture 960 pixels wide over a canvas of 1920
// gives an outputScale of 0.5.
MaskGeometry MaskGeometry::of(const PreviewVisual& visual, const QRectF& rect, double canvasWidth) {
  MaskGeometry g;
  g.outputScale = rect.width() / canvasWidth;
  const auto c = visual.geometry.corners();
  const QPointF c0(c[0].x, c[0].y);
  g.origin = rect.topLeft() + c0 * g.outputScale;
  g.xAxis = (QPointF(c[1].x, c[1].y) - c0) * g.outputScale;
  g.yAxis = (QPointF(c[3].x, c[3].y) - c0) * g.outputScale;
  const CanvasSize size = visual.geometry.size();
  // The scales are divided out, so this is the clip's aspect before its own transform stretches
  // it; mask rotation is worked out in that unstretched space.
  g.aspect = (size.width / visual.transform.scale) / (size.height / visual.transform.scaleY);
  return g;
}

QPointF MaskGeometry::project(QPointF p) const noexcept { return origin + xAxis * p.x() + yAxis * p.y(); }

// Inverse of project(), solving the two axis equations by determinants. A clip squashed to a line
// has no inverse, and the middle of the clip is returned instead of dividing by almost zero.
QPointF MaskGeometry::local(QPointF q) const noexcept {
  const QPointF m = q - origin;
  const double d = xAxis.x() * yAxis.y() - xAxis.y() * yAxis.x();
  if (std::fabs(d) < 1e-9) return {0.5, 0.5};
  return {(yAxis.y() * m.x() - yAxis.x() * m.y()) / d, (xAxis.x() * m.y() - xAxis.y() * m.x()) / d};
}

// Here a and b run from -0.5 to 0.5 across the mask. Widths are multiplied by the aspect before
// turning, so both directions are measured in clip heights, and x is divided by it afterwards.
// With aspect 2, width 0.5 and a rotation of 90, the point a = 0.5, b = 0 lies 0.5 below the
// centre: a quarter of the clip's width equals half its height.
QPointF MaskGeometry::point(const ClipMask& mask, double a, double b) const noexcept {
  const double theta = mask.rotation * std::numbers::pi / 180;
  const double r = aspect;
  const double x = mask.x + (a * mask.width * r * std::cos(theta) - b * mask.height * std::sin(theta)) / r;
  const double y = mask.y + a * mask.width * r * std::sin(theta) + b * mask.height * std::cos(theta);
  return project({x, y});
}

SelectionCorners MaskGeometry::handles(const ClipMask& mask) const noexcept {
  return {point(mask, -0.5, -0.5), point(mask, 0.5, -0.5), point(mask, 0.5, 0.5), point(mask, -0.5, 0.5)};
}

QPolygonF MaskGeometry::path(const ClipMask& mask) const {
  QPolygonF polygon;
  if (mask.shape == editor::ClipMaskShape::ellipse) {
    for (int i = 0; i < kEllipsePoints; ++i) {
      // Ninety-six points make one full turn in steps of 3.75 degrees.
      const double angle = i * std::numbers::pi / (kEllipsePoints / 2);
      polygon << point(mask, std::cos(angle) / 2, std::sin(angle) / 2);
    }
  } else {
    for (const QPointF& corner : handles(mask)) polygon << corner;
  }
  return polygon;
}

MaskInteractionOverlay::MaskInteractionOverlay(PreviewController& controller, bool obscure, QWidget* parent)
    : PreviewOverlay(parent), controller_(controller), obscure_(obscure) {
  setObjectName(obscure ? QStringLiteral("obscure-interaction") : QStringLiteral("mask-interaction"));
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  setAttribute(Qt::WA_NoSystemBackground);
  controllerListener_ = controller_.addListener([this] { rendered(); });
  positionListener_ = controller_.positionNotifier().addListener([this] { rendered(); });
}

MaskInteractionOverlay::~MaskInteractionOverlay() {
  *alive_ = false;
  // Both listeners capture this, so they have to be removed before the members go.
  controller_.removeListener(controllerListener_);
  controller_.positionNotifier().removeListener(positionListener_);
  if (label_) label_->dispose();
  if (!startMask_) return;
  // A drag still running: its edit is cancelled once the current event has been handled.
  PreviewController* controller = &controller_;
  const bool obscure = obscure_;
  const std::int64_t generation = generation_;
  // The callback holds the controller by plain pointer and copies of the rest, because the overlay
  // is gone when it runs; the controller must still exist then. If another edit has begun
  // meanwhile, the generation differs and that edit is left alone.
  QTimer::singleShot(0, QCoreApplication::instance(), [controller, obscure, generation] {
    const std::int64_t now = obscure ? controller->obscureGeneration() : controller->maskEditGeneration();
    if (now != generation) return;
    if (obscure) {
      controller->cancelObscureEdit();
    } else {
      controller->cancelMaskEdit();
    }
  });
}

void MaskInteractionOverlay::rendered() {
  if (*alive_) update();
}

void MaskInteractionOverlay::setPictureRect(const QRectF& rect) {
  if (rect == rect_) return;
  rect_ = rect;
  update();
}

std::int64_t MaskInteractionOverlay::generation() const {
  return obscure_ ? controller_.obscureGeneration() : controller_.maskEditGeneration();
}

std::optional<int> MaskInteractionOverlay::dragHandle() const {
  if (!startMask_) return std::nullopt;
  return handle_;
}

// Gathers the mask and the geometry it is drawn with, afresh for each press, hover and paint.
// Nothing is shown without an edited element, a picture width, a mask and a visual for that
// element.
std::optional<MaskInteractionOverlay::Shown> MaskInteractionOverlay::shown() {
  const std::optional<ElementId> element =
      obscure_ ? controller_.obscureEditingElement() : controller_.maskEditingElement();
  if (!element || !(rect_.width() > 0)) return std::nullopt;
  const std::optional<ClipMask> mask = obscure_ ? controller_.obscureFor(*element) : controller_.maskFor(*element);
  if (!mask) return std::nullopt;
  const std::vector<PreviewVisual> visuals = controller_.visualsForSelection({*element});
  if (visuals.empty()) return std::nullopt;
  return Shown{*element, *mask, MaskGeometry::of(visuals.front(), rect_, controller_.canvas().width)};
}

// Corners win over rotation, and rotation over the body, so a small mask can still be resized. An
// obscured area has no rotation handle. The body test uses the real outline, so the empty corners
// of an ellipse's box count as a miss.
int MaskInteractionOverlay::handleAt(const Shown& shown, QPointF point) const {
  const SelectionCorners handles = shown.geometry.handles(shown.mask);
  int handle = selectionResizeCorner(handles, point);
  if (handle < 0 && !obscure_ && selectionRotationCorner(handles, point) >= 0) handle = kRotate;
  if (handle == kMove && !shown.geometry.path(shown.mask).containsPoint(point, Qt::OddEvenFill)) return kNothing;
  return handle;
}

// Keeps the mask and geometry of this moment as the fixed base for updateDrag(). The generation is
// read after the edit has been asked for, since it has to be that edit's number.
void MaskInteractionOverlay::startDrag(const Shown& shown, int handle, QPointF point) {
  setFocus(Qt::MouseFocusReason);
  startMask_ = shown.mask;
  startGeometry_ = shown.geometry;
  startPosition_ = point;
  handle_ = handle;
  async::Task<bool> begin = obscure_ ? controller_.beginObscureEdit() : controller_.beginMaskEdit();
  generation_ = generation();
  // The lambda captures nothing and takes its values as parameters, which live in the coroutine
  // frame; captures would die with the temporary lambda at the end of this statement.
  [](MaskInteractionOverlay& self, std::shared_ptr<bool> alive, std::int64_t generation,
     async::Task<bool> begin) -> async::Task<void> {
    bool ok = false;
    bool failed = false;
    try {
      ok = co_await std::move(begin);
    } catch (...) {
      failed = true;
    }
    // The alive flag has to be tested first, as self may be destroyed by now. A refused or failed
    // begin cancels the drag unless a later edit has taken over.
    if (!*alive || ok || self.generation() != generation) co_return;
    if (failed && self.generation_ != generation) co_return;
    self.cancel();
  }(*this, alive_, generation_, std::move(begin))
                                     .detach();
}

// Each step is computed from the mask at the start of the drag, not from the previous step, so
// rounding and clamping don't build up.
void MaskInteractionOverlay::updateDrag(QPointF point, Qt::KeyboardModifiers modifiers) {
  if (!startMask_ || !startGeometry_ || generation() != generation_) return;
  const ClipMask& m0 = *startMask_;
  const QPointF l = startGeometry_->local(point);
  const QPointF l0 = startGeometry_->local(startPosition_);
  const double r = startGeometry_->aspect;
  ClipMask next = m0;
  if (handle_ == kRotate) {
    // Adds the angle the pointer has swept around the mask's centre. A mask at 10 degrees with a
    // sweep of 30 goes to 40, and with Shift to 45, the nearest multiple of 15.
    double angle =
        m0.rotation + (std::atan2(l.y() - m0.y, (l.x() - m0.x) * r) - std::atan2(l0.y() - m0.y, (l0.x() - m0.x) * r)) *
                          180 / std::numbers::pi;
    if (modifiers & Qt::ShiftModifier) angle = std::round(angle / kRotationStep) * kRotationStep;
    next.rotation = normalizeRotationDegrees(angle);
  } else if (handle_ == kMove) {
    next.x = std::clamp(m0.x + l.x() - l0.x(), -kCentreLimit, kCentreLimit);
    next.y = std::clamp(m0.y + l.y() - l0.y(), -kCentreLimit, kCentreLimit);
  } else {
    // The pointer's distance from the centre is turned back into the mask's own axes and doubled,
    // so the centre stays put and the four corners behave alike. With aspect 2 and no rotation, a
    // pointer 0.2 right and 0.1 below gives width 0.4 and height 0.2. Absolute values keep the
    // size positive when the pointer crosses the centre.
    const double dx = (l.x() - m0.x) * r;
    const double dy = l.y() - m0.y;
    const double theta = m0.rotation * std::numbers::pi / 180;
    const double u = std::fabs(dx * std::cos(theta) + dy * std::sin(theta));
    const double v = std::fabs(-dx * std::sin(theta) + dy * std::cos(theta));
    const double limit = obscure_ ? kObscureSizeLimit : kMaskSizeLimit;
    next.width = std::clamp(2 * u / r, 0.001, limit);
    next.height = std::clamp(2 * v, 0.001, limit);
  }
  if (obscure_) {
    controller_.updateObscure(next);
  } else {
    controller_.updateMask(next);
  }
}

void MaskInteractionOverlay::endDrag() {
  if (!startMask_) return;
  // Cleared before the controller is called, so a nested cancel() or endDrag() finds no drag to
  // finish twice.
  startMask_.reset();
  if (generation() != generation_) return;
  if (obscure_) {
    controller_.endObscureEdit();
  } else {
    controller_.endMaskEdit();
  }
}

// Also forgets the press, so moves with the button still down merely update the hover cursor.
void MaskInteractionOverlay::cancel() {
  panning_ = false;
  downPosition_.reset();
  if (!startMask_) return;
  startMask_.reset();
  if (generation() != generation_) return;
  if (obscure_) {
    controller_.cancelObscureEdit();
  } else {
    controller_.cancelMaskEdit();
  }
}

void MaskInteractionOverlay::mousePressEvent(QMouseEvent* event) {
  const std::optional<Shown> s = event->button() == Qt::LeftButton ? shown() : std::nullopt;
  const int handle = s ? handleAt(*s, event->position()) : kNothing;
  if (handle == kNothing) {
    event->ignore();  // for the widget below
    return;
  }
  event->accept();
  downPosition_ = event->position();
  downHandle_ = handle;
  panning_ = false;
}

void MaskInteractionOverlay::mouseMoveEvent(QMouseEvent* event) {
  const QPointF p = event->position();
  if (!downPosition_) {
    updateHover(p);
    event->ignore();
    return;
  }
  event->accept();
  if (!panning_) {
    if (QLineF(*downPosition_, p).length() < kPanSlop) return;
    // Set even when the drag can't start below; the rest of this gesture then does nothing, as
    // updateDrag() finds no start mask.
    panning_ = true;
    const std::optional<Shown> s = shown();
    if (!s || !controller_.canPlay()) return;
    // Starts from the pressed point, so the distance covered within the slop is part of the drag.
    startDrag(*s, downHandle_, *downPosition_);
  }
  updateDrag(p, event->modifiers());
}

void MaskInteractionOverlay::mouseReleaseEvent(QMouseEvent* event) {
  if (!downPosition_) {
    event->ignore();
    return;
  }
  event->accept();
  downPosition_.reset();
  if (panning_) {
    panning_ = false;
    endDrag();
  }
  updateHover(event->position());
}

void MaskInteractionOverlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && startMask_) {
    event->accept();
    cancel();
    return;
  }
  event->ignore();
}

void MaskInteractionOverlay::focusOutEvent(QFocusEvent* event) {
  cancel();
  PreviewOverlay::focusOutEvent(event);
}

void MaskInteractionOverlay::updateHover(QPointF point) {
  const std::optional<Shown> s = shown();
  const SelectionCursor next = s ? selectionCursor(s->geometry.handles(s->mask), point) : SelectionCursor::basic;
  if (next == hoverCursor_) return;
  hoverCursor_ = next;
  setCursor(cursorShape(next));
}

void MaskInteractionOverlay::paintEvent(QPaintEvent*) {
  const std::optional<Shown> s = shown();
  if (!s) return;
  QPainter painter(this);
  painter.setClipRect(rect());
  if (s->mask.shape == editor::ClipMaskShape::ellipse) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor::fromRgba(kSelectionColor), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolygon(s->geometry.path(s->mask));
    painter.restore();
  }
  const SelectionCorners handles = s->geometry.handles(s->mask);
  // Screen lengths are divided by the output scale to label the mask in canvas units: 240 pixels
  // at a scale of 0.5 read 480.
  const QSizeF size(length(handles[1] - handles[0]) / s->geometry.outputScale,
                    length(handles[3] - handles[0]) / s->geometry.outputScale);
  if (!label_) label_ = std::make_unique<SelectionLabel>([this] { rendered(); });
  paintSelectionDecoration(painter, handles, size, *label_, devicePixelRatioF());
}

}  // namespace velmor::preview
