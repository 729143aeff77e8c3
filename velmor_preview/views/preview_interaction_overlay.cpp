/*
 * Turns mouse and key input over the picture into selecting, moving, scaling, rotating and
 * distorting clips. A press that hardly moves selects on release; a longer one makes start()
 * choose the operation and begin an edit, which updateAt() feeds with transforms computed by
 * dragged(). The drag ends through endPan() or cancel(), while watchCompletion() waits for the
 * edit itself to finish and reports its error. Edits stay in pendingEdits_ until then, so they can
 * outlast their drag. Painting follows the transform that is displayed, which may differ from the
 * one the visual carries.
 */
#include <velmor_preview/preview_interaction_overlay.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include <velmor_async/uncaught_error.hpp>

namespace velmor::preview {

namespace {

// A press that moves this far is a drag, else a tap.
constexpr double kOverlayPanSlop = 2;
constexpr double kOverlayRotationStep = 15;

CanvasOffset offsetOf(QPointF p) noexcept { return {p.x(), p.y()}; }

double atan2Of(CanvasOffset v) noexcept { return std::atan2(v.y, v.x); }

// Keeps a task alive to its end, its failure dropped.
void ignoreFailure(async::SharedFuture<> future) {
  [](async::SharedFuture<> f) -> async::Task<void> {
    try {
      co_await f;
    } catch (...) {}
  }(std::move(future))
                                     .detach();
}

}  // namespace

PreviewInteractionOverlay::PreviewInteractionOverlay(PreviewController& controller, FailureHandler onFailure,
                                                     QWidget* parent)
    : PreviewOverlay(parent), controller_(controller), onFailure_(std::move(onFailure)) {
  setObjectName(QStringLiteral("preview-interaction"));
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  setAttribute(Qt::WA_NoSystemBackground);
  positionListener_ = controller_.positionNotifier().addListener([this] { rendered(); });
  displayedListener_ = controller_.transforms().displayedRevisionNotifier().addListener([this] { rendered(); });
}

PreviewInteractionOverlay::~PreviewInteractionOverlay() {
  *alive_ = false;
  // Both listeners capture this and have to be gone before the members are.
  controller_.positionNotifier().removeListener(positionListener_);
  controller_.transforms().displayedRevisionNotifier().removeListener(displayedListener_);
  if (label_) label_->dispose();
  // Cancelled once the current event has been handled: the controller may be inside its own step.
  std::vector<std::shared_ptr<PreviewTransformEdit>> edits = std::move(pendingEdits_);
  if (!edits.empty()) {
    // The callback shares ownership of the edits and doesn't touch the overlay, which no longer
    // exists when it runs.
    QTimer::singleShot(0, QCoreApplication::instance(), [edits] {
      for (const auto& edit : edits) edit->cancel();
    });
  }
}

void PreviewInteractionOverlay::rendered() {
  if (*alive_) update();
}

void PreviewInteractionOverlay::setPictureRect(const QRectF& rect) {
  if (rect == rect_) {
    // The canvas passes the rectangle on each layout, so an unchanged one is common; it still
    // serves to drop a drag whose edit was cancelled elsewhere.
    if (drag_ && drag_->edit->cancelled()) cancel();
    return;
  }
  rect_ = rect;
  // Another box: every edit begun over the old one ends.
  std::vector<std::shared_ptr<PreviewTransformEdit>> edits = std::move(pendingEdits_);
  pendingEdits_.clear();
  // The list is already empty here, so watchCompletion() no longer finds these edits and reports
  // no failure for them.
  for (const auto& edit : edits) edit->cancel();
  cancel();
  update();
}

CanvasSize PreviewInteractionOverlay::canvas() const {
  const execution::ProjectCanvas c = controller_.canvas();
  return {c.width, c.height};
}

double PreviewInteractionOverlay::scale() const { return rect_.width() / canvas().width; }

// One percent of the picture's shorter side, at most 6 pixels, converted to canvas units. A 960 ×
// 540 picture of a 1920 wide canvas gives 5.4 pixels, or 10.8 units. The scale must not be zero,
// which start() checks before a drag exists.
double PreviewInteractionOverlay::snapThreshold() const {
  return std::min(0.01 * std::min(rect_.width(), rect_.height()), 6.0) / scale();
}

QPointF PreviewInteractionOverlay::screen(CanvasOffset q) const {
  return rect_.topLeft() + QPointF(q.x, q.y) * scale();
}

CanvasOffset PreviewInteractionOverlay::output(QPointF p) const { return offsetOf((p - rect_.topLeft()) / scale()); }

// With several clips selected, the last visual returned is the one that gets the handles.
std::optional<PreviewVisual> PreviewInteractionOverlay::selected() {
  const std::vector<ElementId> ids = controller_.selectedVisualIds();
  if (ids.empty()) return std::nullopt;
  std::vector<PreviewVisual> visuals = controller_.visualsForSelection(ids);
  if (visuals.empty()) return std::nullopt;
  return std::move(visuals.back());
}

// Moves the visual's geometry from its own transform to the displayed one, so handles and hit
// tests match the picture on screen. Without a displayed value the geometry keeps the visual's
// transform.
PreviewGeometry PreviewInteractionOverlay::displayGeometry(const PreviewVisual& visual) {
  const std::optional<ClipTransform> shown = controller_.transforms().displayedValueFor(visual.elementId);
  return visual.geometry.changed(visual.transform, shown.value_or(visual.transform), canvas());
}

SelectionCorners PreviewInteractionOverlay::screenCorners(const PreviewGeometry& geometry) const {
  const auto c = geometry.corners();
  return {screen(c[0]), screen(c[1]), screen(c[2]), screen(c[3])};
}

std::optional<PreviewVisual> PreviewInteractionOverlay::hit(QPointF point) {
  if (!rect_.contains(point)) return std::nullopt;
  const std::vector<PreviewVisual> visuals = controller_.visuals();
  const CanvasOffset q = output(point);
  // Searched from the back, so where clips overlap the later one in the list is hit.
  for (auto it = visuals.rbegin(); it != visuals.rend(); ++it) {
    if (displayGeometry(*it).contains(q)) return *it;
  }
  return std::nullopt;
}

// Asks three sources, since the key may go down or up without a mouse event, or while another
// widget has the focus. One of them reporting Alt is enough to turn snapping off.
bool PreviewInteractionOverlay::altHeld() const {
  return altKey_ || (modifiers_ & Qt::AltModifier) || (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
}

std::optional<PreviewInteractionOverlay::Operation> PreviewInteractionOverlay::dragOperation() const {
  if (!drag_) return std::nullopt;
  return drag_->operation;
}

const std::optional<CanvasSnap>& PreviewInteractionOverlay::dragSnap() const {
  // Static, because the function returns a reference that has to outlive the call.
  static const std::optional<CanvasSnap> kNone;
  return drag_ ? drag_->snap : kNone;
}

// Chooses what the gesture does from the pressed point, not the current one. Handles of the
// selected clip come first, even where another clip lies over them; otherwise the clip under the
// point is moved, selected or not.
void PreviewInteractionOverlay::start(QPointF current) {
  pendingDrag_.reset();
  if (drag_) return;
  const QPointF p = downPosition_.value_or(current);
  std::optional<PreviewVisual> visual;
  Operation operation = Operation::move;
  int corner = -1;
  CanvasOffset grab{};
  if (const std::optional<PreviewVisual> s = selected()) {
    const PreviewGeometry g = displayGeometry(*s);
    const SelectionCorners corners = screenCorners(g);
    corner = selectionResizeCorner(corners, p);
    const std::optional<ElementId> distorting = controller_.distortionEditingElement();
    if (corner >= 0) {
      visual = s;
      operation = distorting == s->elementId ? Operation::distort : Operation::scale;
      // The edit computes from the visual's geometry, but the user grabs the displayed one, so
      // their difference is added to the pointer throughout. If the displayed corner is at x 100
      // and the visual's at 110, a pointer at 102 counts as 112 and the clip doesn't jump.
      grab = s->geometry.corners()[static_cast<std::size_t>(corner)] - g.corners()[static_cast<std::size_t>(corner)];
    } else if (!distorting && selectionRotationCorner(corners, p) >= 0) {
      visual = s;
      operation = Operation::rotate;
      grab = s->geometry.center() - g.center();
    } else {
      visual = hit(p);
    }
  } else {
    visual = hit(p);
  }
  if (!visual || !(scale() > 0)) return;
  // No edit means no drag: the rest of the gesture has no effect, as later moves and the release
  // find pendingDrag_ empty.
  const std::shared_ptr<PreviewTransformEdit> edit = controller_.transforms().begin(*visual);
  if (!edit) return;
  // Has to be listed before watchCompletion() starts, which treats an edit missing from the list
  // as dropped.
  pendingEdits_.push_back(edit);
  auto drag = std::make_shared<Drag>(Drag{.edit = edit,
                                          .visual = *visual,
                                          .operation = operation,
                                          .start = output(p) + grab,
                                          .corner = operation == Operation::move ? -1 : corner,
                                          .grabOffset = grab,
                                          .transform = visual->transform});
  // pendingDrag_ is the drag the mouse still controls, drag_ the one being shown; moves are
  // applied while both are the same.
  pendingDrag_ = drag;
  drag_ = drag;
  watchCompletion(drag);
  // Applies the distance already covered, so the slop isn't lost.
  updateAt(current);
  update();
}

// Waits for the edit and then clears what still belongs to it. The coroutine owns its drag and
// edit through its parameters and locals, and looks at self after the alive flag has been tested.
void PreviewInteractionOverlay::watchCompletion(const std::shared_ptr<Drag>& drag) {
  [](PreviewInteractionOverlay& self, std::shared_ptr<bool> alive, std::shared_ptr<Drag> drag) -> async::Task<void> {
    const std::shared_ptr<PreviewTransformEdit> edit = drag->edit;
    const async::SharedFuture<> done = edit->done();
    co_await done;
    if (!*alive) co_return;
    const auto found = std::find(self.pendingEdits_.begin(), self.pendingEdits_.end(), edit);
    if (found == self.pendingEdits_.end()) co_return;
    self.pendingEdits_.erase(found);
    // A newer drag may have begun while this edit was finishing, and must not be cleared with it.
    if (self.drag_ == drag) {
      self.pendingDrag_.reset();
      self.drag_.reset();
      self.update();
    }
    if (edit->error() && self.onFailure_) self.onFailure_(edit->error());
  }(*this, alive_, drag)
                                                                                                      .detach();
}

// Computes the transform for pointer position q from the one at the start of the drag, so repeated
// steps don't accumulate. The drag's snap is handed to the snapping functions and replaced at the
// end.
ClipTransform PreviewInteractionOverlay::dragged(Drag& drag, CanvasOffset q) {
  const CanvasSize c = canvas();
  const PreviewVisual& v = drag.visual;
  ClipTransform t = v.transform;
  std::optional<CanvasSnap> snap;
  switch (drag.operation) {
    case Operation::move: {
      const CanvasOffset d = v.geometry.localDelta(q - drag.start);
      // Positions are fractions of the canvas: a delta of 96 on a width of 1920 adds 0.05.
      t.x += d.x / c.width;
      t.y += d.y / c.height;
      if (!altHeld()) {
        // Snapping looks at the clip as already moved, and its correction takes the same path
        // through localDelta() as the pointer's delta.
        snap = snapToCanvas(v.geometry.changed(v.transform, t, c), c, drag.snap, snapThreshold());
        const CanvasOffset s = v.geometry.localDelta(snap->offset);
        t.x += s.x / c.width;
        t.y += s.y / c.height;
      }
      break;
    }
    case Operation::scale: {
      const bool locked = controller_.aspectRatioLocked();
      if (altHeld()) {
        t = scaleFromCorner(v, drag.corner, q, c, locked);
      } else {
        auto [scaled, snapped] = snapScaleToCanvas(v, drag.corner, q, c, locked, drag.snap, snapThreshold());
        t = scaled;
        snap = std::move(snapped);
      }
      break;
    }
    case Operation::rotate: {
      const CanvasOffset center = v.geometry.center();
      const double a0 = atan2Of(v.geometry.localDelta(drag.start - center));
      const double a1 = atan2Of(v.geometry.localDelta(q - center));
      // The swept angle can be a full turn off, as atan2 jumps at 180 degrees: going from 170 to
      // -170 gives -340, the same direction as 20. Shift rounds the resulting rotation, not the
      // sweep, so the clip lands on multiples of 15.
      double angle = v.transform.rotation + (a1 - a0) * 180 / std::numbers::pi;
      if (modifiers_ & Qt::ShiftModifier) angle = std::round(angle / kOverlayRotationStep) * kOverlayRotationStep;
      t.rotation = normalizeRotationDegrees(angle);
      break;
    }
    case Operation::distort: {
      const CanvasOffset d = v.geometry.distortionDelta(q - drag.start);
      const auto k = v.transform.distortion.corners();
      const auto corner = static_cast<std::size_t>(drag.corner);
      ClipDistortion n = v.transform.distortion.withCorner(drag.corner, k[corner].first + d.x, k[corner].second + d.y);
      const std::optional<PreviewCanvasEditing>& editing = controller_.canvasEditing();
      if (editing && editing->perspective) {
        // Flipping the lowest bit pairs corners 0 with 1 and 2 with 3, the two ends of one edge.
        // The partner mirrors the horizontal change and shares the vertical one: moving corner 0
        // by (0.1, 0.05) moves corner 1 by (-0.1, 0.05).
        const std::size_t pair = corner ^ 1U;
        n = n.withCorner(static_cast<int>(pair), k[pair].first - d.x, k[pair].second + d.y);
      }
      t.distortion = n.constrained(v.transform.distortion);
      break;
    }
  }
  // Rotating, distorting and holding Alt leave this empty, which also removes the guides.
  drag.snap = std::move(snap);
  return t;
}

void PreviewInteractionOverlay::updateAt(QPointF point) {
  // A local owner keeps the drag alive if the update or its failure clears drag_.
  const std::shared_ptr<Drag> drag = drag_;
  if (!drag || drag->edit->cancelled()) return;
  // Kept so that pressing or releasing Alt can recompute the drag without a mouse move.
  drag->lastPosition = point;
  try {
    const ClipTransform t = dragged(*drag, output(point) + drag->grabOffset);
    drag->transform = t;
    drag->edit->update(t);
  } catch (...) {
    dragFailed(std::current_exception());
  }
  update();
}

void PreviewInteractionOverlay::dragFailed(std::exception_ptr error) {
  // Cancelled before the handler is told, so the handler finds no drag running.
  cancel();
  if (onFailure_) {
    onFailure_(error);
  } else {
    async::reportUncaughtError(error);
  }
}

void PreviewInteractionOverlay::endPan() {
  // Released by the mouse first, so a nested call can't end the edit twice; drag_ stays in place
  // until end() has returned.
  const std::shared_ptr<Drag> drag = std::exchange(pendingDrag_, nullptr);
  if (!drag) return;
  drag->edit->end();
  if (drag_ == drag) drag_.reset();
  update();
}

// Leaves the edit in pendingEdits_; watchCompletion() removes it once the edit is done.
void PreviewInteractionOverlay::cancel() {
  pendingDrag_.reset();
  if (drag_) {
    const std::shared_ptr<Drag> drag = std::exchange(drag_, nullptr);
    drag->edit->cancel();
  }
  update();
}

void PreviewInteractionOverlay::mousePressEvent(QMouseEvent* event) {
  event->accept();
  modifiers_ = event->modifiers();
  // Runs for a press of any button, before the button is examined. The press doesn't wait for the
  // pause.
  ignoreFailure(controller_.pauseForCanvas());
  if (event->button() != Qt::LeftButton) return;
  downPosition_ = event->position();
  pressed_ = true;
  panning_ = false;
  setFocus(Qt::MouseFocusReason);
}

void PreviewInteractionOverlay::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  modifiers_ = event->modifiers();
  const QPointF p = event->position();
  if (!pressed_) {
    updateHover(p);
    return;
  }
  if (!panning_) {
    if (QLineF(*downPosition_, p).length() < kOverlayPanSlop) return;
    panning_ = true;
    start(p);
    setCursor(drag_ ? Qt::ClosedHandCursor : cursorShape(hoverCursor_));
    return;
  }
  if (pendingDrag_ && pendingDrag_ == drag_) updateAt(p);
}

void PreviewInteractionOverlay::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  modifiers_ = event->modifiers();
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  downPosition_.reset();
  if (panning_) {
    panning_ = false;
    endPan();
  } else {
    const std::optional<PreviewVisual> tapped = hit(event->position());
    // A tap on no clip clears the selection.
    controller_.selectVisual(tapped ? std::optional(tapped->elementId) : std::nullopt);
  }
  updateHover(event->position());
}

void PreviewInteractionOverlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Alt) {
    altKey_ = true;
    modifiers_ |= Qt::AltModifier;
    // Replays the last position, so snapping switches at once with the pointer at rest. The event
    // is still ignored, leaving Alt to the parent widget.
    if (drag_ && drag_->lastPosition) updateAt(*drag_->lastPosition);
    event->ignore();
    return;
  }
  if (event->key() != Qt::Key_Escape) {
    event->ignore();
    return;
  }
  event->accept();
  // Escape undoes one layer per press: the drag, then distortion editing, then the selection.
  if (drag_) {
    cancel();
  } else if (controller_.distortionEditingElement()) {
    controller_.setDistortionEditing(std::nullopt);
  } else {
    controller_.selectVisual(std::nullopt);
  }
}

void PreviewInteractionOverlay::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Alt) {
    altKey_ = false;
    modifiers_ &= ~Qt::AltModifier;
    if (drag_ && drag_->lastPosition) updateAt(*drag_->lastPosition);
  }
  event->ignore();
}

void PreviewInteractionOverlay::leaveEvent(QEvent*) {
  hoverCursor_ = SelectionCursor::basic;
  if (!drag_) setCursor(Qt::ArrowCursor);
}

void PreviewInteractionOverlay::updateHover(QPointF point) {
  SelectionCursor next = SelectionCursor::basic;
  if (const std::optional<PreviewVisual> s = selected()) {
    const SelectionCorners corners = screenCorners(displayGeometry(*s));
    if (controller_.distortionEditingElement()) {
      next = selectionResizeCorner(corners, point) >= 0 ? SelectionCursor::precise : SelectionCursor::move;
    } else {
      next = selectionCursor(corners, point);
    }
  }
  if (drag_) {
    setCursor(Qt::ClosedHandCursor);
    return;
  }
  // The real cursor is compared too, because a drag sets the closed hand without touching
  // hoverCursor_; without this the hand could remain after the release.
  if (next == hoverCursor_ && cursor().shape() == cursorShape(next)) return;
  hoverCursor_ = next;
  setCursor(cursorShape(next));
}

void PreviewInteractionOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setClipRect(rect());
  std::optional<PreviewVisual> visual;
  if (drag_) {
    // The dragged clip is decorated even if it isn't selected, since a move can grab an unselected
    // one.
    visual = drag_->visual;
  } else {
    visual = selected();
  }
  if (!visual || !(scale() > 0)) return;
  // Where the native preview shows the clip now.
  const PreviewGeometry geometry = displayGeometry(*visual);
  if (!label_) label_ = std::make_unique<SelectionLabel>([this] { rendered(); });
  const bool rotating = drag_ && drag_->operation == Operation::rotate;
  paintSelectionDecoration(painter, screenCorners(geometry), QSizeF(geometry.size().width, geometry.size().height),
                           *label_, devicePixelRatioF(), rotating ? std::optional(geometry.rotation()) : std::nullopt);
  if (!drag_ || !drag_->snap || altHeld()) return;
  // Guides are worked out from the displayed geometry instead of the stored snap, so the lines
  // agree with the picture currently shown.
  const CanvasSnap guides = CanvasSnap::guides(geometry, canvas());
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(QColor::fromRgba(kGuideColor), 1));
  for (const double x : guides.verticalGuides) {
    const double sx = rect_.left() + x * scale();
    painter.drawLine(QPointF(sx, rect_.top()), QPointF(sx, rect_.bottom()));
  }
  for (const double y : guides.horizontalGuides) {
    const double sy = rect_.top() + y * scale();
    painter.drawLine(QPointF(rect_.left(), sy), QPointF(rect_.right(), sy));
  }
}

}  // namespace velmor::preview
