// The interaction region: raw pointers, gestures, wheel, keys, marquee, queued trims and edge scrolling.
#include <velmor_timeline_ui/timeline_interaction_region.hpp>

#include <algorithm>
#include <cmath>

#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>

#include <velmor_async/uncaught_error.hpp>
#include <velmor_timeline_ui/timeline_theme.hpp>

namespace velmor::timeline_ui {

namespace {

// These equal the Qt::MouseButton bits and are compared with the whole button mask, so a press
// that adds a second button matches none of them and starts nothing.
constexpr int kPrimary = 1;
constexpr int kSecondary = 2;
constexpr int kMiddle = 4;
constexpr std::int64_t kMousePointer = 0;
// Qt reports wheel notches of 120; the timeline counts one as 100 px.
constexpr double kPixelsPerNotch = 100.0 / 120.0;

TimelinePoint pointOf(const QPointF& p) { return {p.x(), p.y()}; }
TimelinePoint pointOf(GestureTracker::Point p) { return {p.x, p.y}; }

TimelinePointerKind kindOf(const QPointingDevice* device) {
  if (device == nullptr) return TimelinePointerKind::mouse;
  switch (device->type()) {
    case QInputDevice::DeviceType::TouchScreen:
      return TimelinePointerKind::touch;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
      return TimelinePointerKind::pen;
    case QInputDevice::DeviceType::TouchPad:
      return TimelinePointerKind::trackpad;
    default:
      return TimelinePointerKind::mouse;
  }
}

}  // namespace

double timelineEdgeVelocity(double position, double extent, double zone, double speed) {
  // The zone is at most half the extent, so the two zones can't overlap; an empty extent or zone
  // gives 0. Inside it the speed grows with the square of the depth: with extent 1000, zone 50 and
  // speed 800, a position of 25 gives d = -0.5 and -0.25 * 800 = -200 px/s, and 0 or anything
  // further out gives the full -800.
  const double z = std::min(extent / 2, zone);
  if (!(z > 0)) return 0;
  double d = 0;
  if (position < z) {
    d = -(z - position) / z;
  } else if (position > extent - z) {
    d = (position - extent + z) / z;
  }
  d = std::clamp(d, -1.0, 1.0);
  return d * std::abs(d) * speed;
}

// The rubber band, drawn over the child and never hit.
class TimelineInteractionRegion::MarqueeBox final : public QWidget {
 public:
  explicit MarqueeBox(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("timeline-marquee"));
    hide();
  }
  void place(const std::optional<TimelineRect>& rect) {
    if (!rect) {
      hide();
      return;
    }
    // The widget takes the whole pixels that enclose the rectangle, and exact_ keeps the
    // fractions: with left at 10.4 the widget stands at 10 and paints from 0.4, so the band
    // follows the pointer without rounding.
    setGeometry(QRectF(rect->left, rect->top, rect->width(), rect->height()).toAlignedRect());
    exact_ = *rect;
    show();
    raise();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const TimelineThemeData& theme = TimelineThemeData::of(this);
    QPainter p(this);
    const QRectF r(exact_.left - x(), exact_.top - y(), exact_.width(), exact_.height());
    QColor fill = QColor::fromRgba(theme.selectionOutlineColor);
    fill.setAlphaF(0.12);
    p.fillRect(r, fill);
    const double w = theme.selectionOutlineWidth;
    if (w > 0) {
      p.setPen(QPen(QColor::fromRgba(theme.selectionOutlineColor), w));
      p.drawRect(r.adjusted(w / 2, w / 2, -w / 2, -w / 2));
    }
  }

 private:
  TimelineRect exact_;
};

TimelineInteractionRegion::TimelineInteractionRegion(TimelineViewController& controller, QWidget* child,
                                                     TimelineInteractionOptions options, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      child_(child),
      options_(options),
      tracker_(GestureTracker::Callbacks{
          .scaleStart = [this](GestureTracker::Point f, int n) { guarded([&] { scaleStart(pointOf(f), n); }); },
          .scaleUpdate = [this](GestureTracker::Point f, double s,
                                int) { guarded([&] { scaleUpdate(pointOf(f), s); }); },
          .scaleEnd = [this](int) { guarded([&] { scaleEnd(); }); },
          .tapUp = [this](GestureTracker::Point p) { guarded([&] { tapUp(pointOf(p)); }); }}) {
  setFocusPolicy(Qt::ClickFocus);
  setMouseTracking(true);
  // An empty viewport instead of none, because the pointer handlers dereference viewport_ and may
  // run before the first resize.
  viewport_ = TimelineViewportRect(0, 0);
  setAttribute(Qt::WA_AcceptTouchEvents);
  if (child_ != nullptr) child_->setParent(this);
  marqueeBox_ = new MarqueeBox(this);
  listener_ = controller_.addListener([this] { controllerChanged(); });
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applicationStateChanged(state); });
  }
}

TimelineInteractionRegion::~TimelineInteractionRegion() {
  *alive_ = false;
  if (mode_ == Mode::scrub) controller_.endScrubbing();
  cancelTrimFrame();
  // The listener goes before the marquee and the drag are undone, because both may change the
  // controller, which would then call back into a region that is being destroyed.
  controller_.removeListener(listener_);
  stopEdgeScroll();
  endMarquee(true, false);
  controller_.cancelDrag();
}

void TimelineInteractionRegion::guarded(const std::function<void()>& step) {
  // Steps run inside Qt event handlers and frame callbacks, which an exception must not leave. The
  // error is saved first, then the gesture is cancelled so that no half-finished drag stays
  // behind; a failure of the cancel is dropped so that the first error is the one reported.
  try {
    step();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      cancel();
    } catch (...) {}
    async::reportUncaughtError(error);
  }
}

void TimelineInteractionRegion::applicationStateChanged(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive) guarded([this] { cancel(); });
}

// ---- Qt events --------------------------------------------------------------------------------

bool TimelineInteractionRegion::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
      touchEvent(static_cast<QTouchEvent*>(event));
      return true;
    case QEvent::NativeGesture:
      nativeGesture(static_cast<QNativeGestureEvent*>(event));
      return true;
    default:
      return QWidget::event(event);
  }
}

void TimelineInteractionRegion::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
  const TimelineViewportRect next(width(), height());
  // Growing from an empty size is the first layout and not a change. A real change cancels a clip
  // drag, whose positions were measured in the old viewport, but after the frame, so the
  // controller isn't changed in the middle of layout.
  const bool existed = viewport_ && viewport_->width() > 0 && viewport_->height() > 0;
  const bool changed = existed && (viewport_->width() != next.width() || viewport_->height() != next.height());
  viewport_ = next;
  if (!changed || mode_ != Mode::clip) return;
  stopEdgeScroll();
  std::weak_ptr<bool> alive = alive_;
  ui::FrameClock::of(this).addPostFrameCallback([this, alive, controller = &controller_] {
    if (!alive.lock() || controller != &controller_) return;
    guarded([this] { cancel(); });
  });
}

void TimelineInteractionRegion::mousePressEvent(QMouseEvent* event) {
  event->accept();
  const auto buttons = static_cast<int>(event->buttons());
  const TimelinePoint p = pointOf(event->position());
  // pointerDown goes first because it picks the mode that the tracker's callbacks act on. The
  // tracker gets the primary button alone; the middle button pans through pointerMove, without a
  // slop. After a failed step cancel() leaves no active pointer, so the tracker isn't fed either.
  guarded([&] { pointerDown(kMousePointer, p, kindOf(event->pointingDevice()), buttons); });
  if (buttons == kPrimary && activePointers_.contains(kMousePointer)) {
    tracker_.down(kMousePointer, {p.x, p.y}, kindOf(event->pointingDevice()));
  }
}

void TimelineInteractionRegion::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  const TimelinePoint p = pointOf(event->position());
  if (event->buttons() == Qt::NoButton) {
    guarded([&] { hover(p); });
    return;
  }
  guarded([&] { pointerMove(kMousePointer, p); });
  tracker_.move(kMousePointer, {p.x, p.y});
}

void TimelineInteractionRegion::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->buttons() != Qt::NoButton) return;
  const TimelinePoint p = pointOf(event->position());
  // The pointer leaves activePointers_ before the tracker hears of the release, because scaleEnd,
  // which the tracker may call, returns early while that set still holds a pointer.
  guarded([&] { pointerUp(kMousePointer, p); });
  tracker_.up(kMousePointer, {p.x, p.y});
}

void TimelineInteractionRegion::touchEvent(QTouchEvent* event) {
  event->accept();
  for (const QEventPoint& point : event->points()) {
    const std::int64_t id = point.id() + 1;  // 0 is the mouse
    const TimelinePoint p = pointOf(point.position());
    switch (point.state()) {
      case QEventPoint::Pressed:
        guarded([&] { pointerDown(id, p, TimelinePointerKind::touch, kPrimary); });
        tracker_.down(id, {p.x, p.y}, TimelinePointerKind::touch);
        break;
      case QEventPoint::Updated:
        guarded([&] { pointerMove(id, p); });
        tracker_.move(id, {p.x, p.y});
        break;
      case QEventPoint::Released:
        if (event->type() == QEvent::TouchCancel) {
          guarded([&] { pointerCancel(id); });
          break;
        }
        guarded([&] { pointerUp(id, p); });
        tracker_.up(id, {p.x, p.y});
        break;
      default:
        break;
    }
  }
  if (event->type() == QEvent::TouchCancel) {
    // Walks a copy, since the first pointerCancel clears the set through reset(); the other ids
    // then find nothing to do.
    for (const std::int64_t id : std::set<std::int64_t>(activePointers_)) guarded([&] { pointerCancel(id); });
  }
}

void TimelineInteractionRegion::nativeGesture(QNativeGestureEvent* event) {
  event->accept();
  const TimelinePoint p = pointOf(event->position());
  switch (event->gestureType()) {
    case Qt::BeginNativeGesture:
      multiPointer_ = true;
      tracker_.trackpadBegin({p.x, p.y});
      break;
    case Qt::ZoomNativeGesture:
      tracker_.trackpadScale(1 + event->value());
      break;
    case Qt::PanNativeGesture:
      tracker_.trackpadPan(event->delta().x(), event->delta().y());
      break;
    case Qt::EndNativeGesture:
      tracker_.trackpadEnd();
      break;
    default:
      break;
  }
}

void TimelineInteractionRegion::leaveEvent(QEvent*) {
  guarded([this] {
    controller_.setHoveredIdentity(std::nullopt);
    if (resizeCursor_) {
      resizeCursor_ = false;
      updateCursor();
    }
  });
}

void TimelineInteractionRegion::wheelEvent(QWheelEvent* event) {
  event->accept();
  // The timeline's deltas are positive toward the user (scrolling down), Qt's away from them.
  const QPoint pixels = event->pixelDelta();
  // Pixel deltas are used where the device gives them, else one notch of 120 becomes 100 px. A
  // notch toward the user reports -120 and so yields +100, a scroll down.
  const double dx = pixels.isNull() ? -event->angleDelta().x() * kPixelsPerNotch : -pixels.x();
  const double dy = pixels.isNull() ? -event->angleDelta().y() * kPixelsPerNotch : -pixels.y();
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  const TimelinePoint p = pointOf(event->position());
  guarded([&] {
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) {
      const double d = dy != 0 ? dy : dx;
      // The exponential makes equal steps cancel out: 100 px toward the user zooms by exp(-0.2),
      // about 0.82, and 100 px away by about 1.22, whose product is 1. The clamp keeps the factor
      // finite and above 0 for huge deltas.
      navigate(p, p, std::exp(std::clamp(-0.002 * d, -20.0, 20.0)), true);
    } else if (modifiers & Qt::ShiftModifier) {
      // Both axes are added, so the pan is sideways whether the platform has already swapped the
      // axes for Shift or not.
      controller_.panBy(dx + dy, 0);
      controller_.setHoveredIdentity(std::nullopt);
    } else {
      controller_.panBy(dx, options_.scrubOnly ? 0 : dy);
      controller_.setHoveredIdentity(std::nullopt);
    }
  });
}

void TimelineInteractionRegion::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) spaceHeld_ = true;
  if (event->isAutoRepeat()) {
    event->ignore();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    guarded([this] { cancel(); });
    event->accept();
    return;
  }
  // Editing keys are refused while a pointer is down or a drag runs, since an edit would change
  // the timeline under it. Escape is handled above because it is what ends such a drag.
  if (mode_ != Mode::idle || !activePointers_.empty() || controller_.interactionInProgress()) {
    event->ignore();
    return;
  }
  const Qt::KeyboardModifiers m = event->modifiers();
  const bool command = (m & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
  const bool alt = (m & Qt::AltModifier) != 0;
  const bool shift = (m & Qt::ShiftModifier) != 0;
  bool handled = true;
  guarded([&] {
    if (event->key() == Qt::Key_B && command && !alt && !shift) {
      controller_.cutSelectionAtPlayhead();
    } else if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && !command && !alt && !shift) {
      controller_.deleteSelection();
    } else if (event->key() == Qt::Key_Z && command && !alt) {
      if (shift) {
        controller_.redo();
      } else {
        controller_.undo();
      }
    } else {
      handled = false;
    }
  });
  event->setAccepted(handled);
}

void TimelineInteractionRegion::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) spaceHeld_ = false;
  event->ignore();
}

void TimelineInteractionRegion::focusOutEvent(QFocusEvent*) {
  spaceHeld_ = false;
  guarded([this] { cancel(); });
}

// ---- raw pointers -----------------------------------------------------------------------------

void TimelineInteractionRegion::pointerDown(std::int64_t pointer, TimelinePoint position, TimelinePointerKind kind,
                                            int buttons) {
  const TimelineViewportRect& viewport = *viewport_;
  // A secondary press selects what lies under it but leaves a selection that already contains it
  // whole, so several selected items stay selected. It joins no gesture, as the pointer is not
  // added to activePointers_.
  if (buttons == kSecondary && !options_.scrubOnly && !controller_.interactionInProgress()) {
    const std::optional<TimelineHitResult> hit = controller_.hitTest(position, viewport);
    if (!hit) {
      controller_.clearSelection();
    } else if (!controller_.isSelected(hit->identity)) {
      controller_.setSelection({hit->identity});
    }
    return;
  }
  if (buttons != kPrimary && buttons != kMiddle) return;
  activePointers_.insert(pointer);
  setFocus(Qt::MouseFocusReason);
  // A second pointer turns whatever the first began into navigation: the marquee gives the old
  // selection back and the drag is undone. multiPointer_ holds until reset(), so lifting one
  // finger doesn't resume the drag.
  if (activePointers_.size() >= 2) {
    endMarquee(true);
    controller_.cancelDrag();
    mode_ = Mode::navigate;
    multiPointer_ = true;
    lastFocalPoint_.reset();
    return;
  }
  downPosition_ = position;
  lastPosition_ = position;
  middle_ = buttons == kMiddle;
  hand_ = middle_ || spaceHeld_;
  // The order is the priority: the hand wins over everything, a scrub-only region ignores what it
  // hits, then a hit means a clip gesture. On empty ground a finger pans and other pointers draw a
  // marquee. Apart from setting the mode nothing happens yet; the tracker's tap or start acts on
  // it.
  if (hand_) {
    mode_ = Mode::navigate;
  } else if (options_.scrubOnly) {
    mode_ = Mode::scrub;
  } else if (controller_.hitTest(position, viewport)) {
    mode_ = Mode::clip;
  } else {
    mode_ = kind == TimelinePointerKind::touch ? Mode::navigate : Mode::marquee;
  }
}

void TimelineInteractionRegion::pointerMove(std::int64_t pointer, TimelinePoint position) {
  if (!middle_ || !activePointers_.contains(pointer)) return;
  if (lastPosition_) navigate(*lastPosition_, position);
  lastPosition_ = position;
}

void TimelineInteractionRegion::pointerUp(std::int64_t pointer, TimelinePoint position) {
  if (!activePointers_.erase(pointer)) return;
  stopEdgeScroll();
  // The tracker was not told of the middle button, so no scaleEnd will come and the reset happens
  // here. For the rest the release point is stored, because scaleEnd carries no position and
  // finishes the drag at lastPosition_.
  if (middle_) {
    reset();
  } else if (!multiPointer_) {
    lastPosition_ = position;
  }
}

void TimelineInteractionRegion::pointerCancel(std::int64_t pointer) {
  if (!activePointers_.contains(pointer)) return;
  tracker_.cancel();
  cancel();
}

void TimelineInteractionRegion::hover(TimelinePoint position) {
  if (options_.scrubOnly || controller_.interactionInProgress() || !viewport_) return;
  const std::optional<TimelineHitResult> hit = controller_.hitTest(position, *viewport_);
  controller_.setHoveredIdentity(hit ? std::optional<TimelineIdentity>(hit->identity) : std::nullopt);
  bool resize = controller_.trimEdgeAt(hit, position, TimelineThemeData::of(this).trimHandleWidth).has_value();
  if (!resize && options_.keyframesEnabled) {
    resize = controller_.hitTestKeyframe(position, *viewport_, TimelineThemeData::of(this).clipNameHeight).has_value();
  }
  if (resize != resizeCursor_) {
    resizeCursor_ = resize;
    updateCursor();
  }
}

void TimelineInteractionRegion::updateCursor() {
  if (controller_.hasActiveKeyframeDrag()) {
    setCursor(controller_.dragRejection() ? Qt::ForbiddenCursor : Qt::SizeHorCursor);
  } else {
    setCursor(resizeCursor_ ? Qt::SizeHorCursor : Qt::ArrowCursor);
  }
}

// ---- gestures ---------------------------------------------------------------------------------

void TimelineInteractionRegion::scaleStart(TimelinePoint focal, int pointers) {
  if (middle_) return;
  lastScale_ = 1;
  zooming_ = false;
  if (pointers > 1) {
    endMarquee(true);
    controller_.cancelDrag();
    multiPointer_ = true;
    mode_ = Mode::navigate;
  }
  lastFocalPoint_ = focal;
  const TimelineThemeData& theme = TimelineThemeData::of(this);
  if (mode_ == Mode::marquee && downPosition_) {
    // Records what the marquee's screen coordinates depend on, and the selection to give back. It
    // must exist before updateMarquee, which returns without one.
    snapshot_ =
        Snapshot{controller_.selectedIdentities(), controller_.camera(), controller_.geometry(), controller_.version()};
    controller_.setHoveredIdentity(std::nullopt);
    updateMarquee(focal);
  }
  if (mode_ == Mode::clip && downPosition_) {
    // The drag starts from the press point, so it takes what was pressed and not what lies under
    // the pointer after the slop. If the controller declines, further movement is ignored until
    // reset().
    if (!controller_.beginDrag(options_.keyframesEnabled, *downPosition_, *viewport_, theme.clipNameHeight,
                               theme.trimHandleWidth)) {
      mode_ = Mode::ignored;
    }
  }
  if (mode_ == Mode::navigate && !multiPointer_ && downPosition_) {
    navigate(*downPosition_, focal);
  } else if (mode_ == Mode::clip) {
    controller_.updateDrag(focal, *viewport_);
  } else if (mode_ == Mode::scrub) {
    controller_.beginScrubbing();
    seek(focal);
  }
  lastPosition_ = focal;
  syncEdgeScroll();
  updateCursor();
}

void TimelineInteractionRegion::scaleUpdate(TimelinePoint focal, double scale) {
  if (middle_ || mode_ == Mode::idle) return;
  switch (mode_) {
    case Mode::navigate: {
      // Once the scale has changed, zooming_ holds until the next start or reset() and from equals
      // focal, so the drift of the fingers no longer pans.
      if (std::abs(scale - 1) > 1e-6) zooming_ = true;
      const TimelinePoint from = zooming_ ? focal : lastFocalPoint_.value_or(focal);
      // The tracker gives the scale since the start and the controller gets the step: going from
      // 1.2 to 1.5 passes 1.25.
      navigate(from, focal, scale / lastScale_, true);
      break;
    }
    case Mode::clip:
      if (trimRunning()) {
        queueTrim(focal);
      } else {
        controller_.updateDrag(focal, *viewport_);
      }
      break;
    case Mode::scrub:
      seek(focal);
      break;
    case Mode::marquee:
      updateMarquee(focal);
      break;
    default:
      break;
  }
  lastScale_ = scale;
  lastPosition_ = focal;
  lastFocalPoint_ = focal;
  syncEdgeScroll();
  updateCursor();
}

void TimelineInteractionRegion::scaleEnd() {
  // The tracker also ends and restarts the gesture when a finger joins or lifts. Those ends arrive
  // with pointers still active and must not commit the drag; the one that comes with none left
  // does.
  if (middle_ || !activePointers_.empty()) return;
  stopEdgeScroll();
  if (mode_ == Mode::marquee) {
    if (lastPosition_) updateMarquee(*lastPosition_);
    endMarquee(false);
  } else if (mode_ == Mode::clip && lastPosition_) {
    // A queued trim point is no newer than the release, so it is dropped and finishDrag takes the
    // last point.
    cancelTrimFrame();
    controller_.finishDrag(*lastPosition_, *viewport_);
  }
  reset();
  updateCursor();
}

void TimelineInteractionRegion::tapUp(TimelinePoint position) {
  if (options_.scrubOnly && mode_ == Mode::scrub) {
    seek(position);
    reset();
    return;
  }
  if (options_.keyframesEnabled && mode_ == Mode::clip && !hand_ && !multiPointer_) {
    if (controller_.selectKeyframeAt(position, *viewport_, TimelineThemeData::of(this).clipNameHeight)) {
      reset();
      return;
    }
  }
  // A tap selects what it hits and leaves the playhead alone; a tap on empty ground clears the
  // selection and seeks there. Navigate counts too, as it is the mode of a finger on empty ground,
  // while a tap with the hand does nothing.
  const bool selecting = mode_ == Mode::clip || mode_ == Mode::marquee || mode_ == Mode::navigate;
  if (!options_.scrubOnly && !hand_ && !multiPointer_ && selecting) {
    const std::optional<TimelineHitResult> hit = controller_.hitTest(position, *viewport_);
    if (hit) {
      controller_.setSelection({hit->identity});
    } else {
      controller_.clearSelection();
      seek(position);
    }
  }
  reset();
}

// ---- steps ------------------------------------------------------------------------------------

void TimelineInteractionRegion::navigate(TimelinePoint from, TimelinePoint to, double scale, bool anchorToPlayhead) {
  if (options_.scrubOnly) to.y = from.y;
  controller_.navigate(from, to, *viewport_, anchorToPlayhead, scale);
  controller_.setHoveredIdentity(std::nullopt);
}

void TimelineInteractionRegion::seek(TimelinePoint position) {
  controller_.seekAt(*viewport_, std::clamp(position.x, 0.0, viewport_->width()));
}

void TimelineInteractionRegion::updateMarquee(TimelinePoint position) {
  if (!snapshot_ || !downPosition_) return;
  // A camera or geometry change since the start makes the press point refer to other content.
  // controllerChanged() then ends the marquee, so the snapshot is tested once more.
  controllerChanged();
  if (!snapshot_) return;
  const TimelineRect spanned{std::min(downPosition_->x, position.x), std::min(downPosition_->y, position.y),
                             std::max(downPosition_->x, position.x), std::max(downPosition_->y, position.y)};
  const TimelineRect clipped{std::max(spanned.left, 0.0), std::max(spanned.top, 0.0),
                             std::min(spanned.right, viewport_->width()),
                             std::min(spanned.bottom, viewport_->height())};
  marquee_ = TimelineRect{clipped.left, clipped.top, std::max(clipped.right, clipped.left),
                          std::max(clipped.bottom, clipped.top)};
  marqueeBox_->place(marquee_);
  controller_.setSelection(controller_.hitTestRect(*marquee_, *viewport_));
}

void TimelineInteractionRegion::endMarquee(bool restore, bool repaint) {
  // The snapshot is taken out first, because setSelection may notify controllerChanged(), which
  // must find no marquee to end. The old selection comes back only for the same version; after an
  // edit it could name items that are gone.
  std::optional<Snapshot> snapshot = std::move(snapshot_);
  snapshot_.reset();
  marquee_.reset();
  if (repaint) marqueeBox_->place(std::nullopt);
  if (restore && snapshot && controller_.version().isIdenticalTo(snapshot->version))
    controller_.setSelection(snapshot->selection);
}

void TimelineInteractionRegion::controllerChanged() {
  // This also starts edge scrolling for an incoming drag, whose pointer is known through the
  // controller and not through events of this widget.
  syncEdgeScroll();
  if (!snapshot_) return;
  const bool sameVersion = controller_.version().isIdenticalTo(snapshot_->version);
  if (sameVersion && controller_.camera() == snapshot_->camera && controller_.geometry() == snapshot_->geometry) return;
  endMarquee(sameVersion);
  mode_ = Mode::ignored;
}

bool TimelineInteractionRegion::trimRunning() const {
  return controller_.hasActiveTrim() || controller_.componentDragHoldsEdge();
}

void TimelineInteractionRegion::queueTrim(TimelinePoint position) {
  // Later moves overwrite the pending point while one callback waits, so three moves within a
  // frame cause one updateDrag, with the third position. The generation lets cancelTrimFrame()
  // disarm a callback that is already queued.
  pendingTrim_ = position;
  if (trimFramePending_) return;
  trimFramePending_ = true;
  const std::uint64_t generation = ++trimFrameGeneration_;
  std::weak_ptr<bool> alive = alive_;
  ui::FrameClock::of(this).addPostFrameCallback([this, alive, generation] {
    if (!alive.lock() || generation != trimFrameGeneration_) return;
    trimFramePending_ = false;
    const std::optional<TimelinePoint> p = pendingTrim_;
    pendingTrim_.reset();
    if (mode_ != Mode::clip || !trimRunning() || !p) return;
    guarded([&] { controller_.updateDrag(*p, *viewport_); });
  });
}

void TimelineInteractionRegion::cancelTrimFrame() {
  ++trimFrameGeneration_;
  trimFramePending_ = false;
  pendingTrim_.reset();
}

void TimelineInteractionRegion::reset() {
  // The mode is tested before it is cleared, or the controller would stay in scrubbing. Emptying
  // activePointers_ below makes the later release of a pointer still held a no-op in pointerUp.
  if (mode_ == Mode::scrub) controller_.endScrubbing();
  cancelTrimFrame();
  stopEdgeScroll();
  mode_ = Mode::idle;
  downPosition_.reset();
  lastPosition_.reset();
  lastFocalPoint_.reset();
  activePointers_.clear();
  middle_ = hand_ = multiPointer_ = zooming_ = false;
  lastScale_ = 1;
}

void TimelineInteractionRegion::cancel() {
  // The tracker drops its pointers without a callback, so no scaleEnd can commit the drag that is
  // being undone, and a button still held does nothing until it is pressed anew.
  tracker_.cancel();
  endMarquee(true);
  controller_.cancelDrag();
  reset();
  updateCursor();
}

// ---- edge scrolling ---------------------------------------------------------------------------

std::pair<double, double> TimelineInteractionRegion::edgeVelocity() const {
  if (!viewport_) return {0, 0};
  const std::optional<TimelineIncomingPointer> incoming =
      controller_.incomingGhost() ? controller_.incomingPointer() : std::nullopt;
  const std::optional<TimelinePoint> position = incoming ? std::optional(incoming->pointer) : lastPosition_;
  const TimelineViewportRect rect = incoming ? incoming->viewport : *viewport_;
  const auto velocity = [this](double p, double extent) {
    return timelineEdgeVelocity(p, extent, options_.edgeScrollZone, options_.edgeScrollSpeed);
  };
  if (options_.scrubOnly) {
    if (mode_ == Mode::scrub && !multiPointer_ && !activePointers_.empty() && controller_.scrubbing() && position) {
      return {velocity(position->x, rect.width()), 0};
    }
    return {0, 0};
  }
  if (!incoming && !(mode_ == Mode::clip && !multiPointer_ && !activePointers_.empty())) return {0, 0};
  if (!controller_.interactionInProgress() || !position) return {0, 0};
  // Leaving at the top or bottom stops the scrolling, while leaving at the sides keeps it at full
  // speed, as x isn't tested.
  if (position->y < 0 || position->y >= rect.height()) return {0, 0};
  const double vy = controller_.hasActiveKeyframeDrag() ? 0 : velocity(position->y, rect.height());
  return {velocity(position->x, rect.width()), vy};
}

void TimelineInteractionRegion::syncEdgeScroll() {
  const auto [vx, vy] = edgeVelocity();
  if (vx == 0 && vy == 0) {
    stopEdgeScroll();
    return;
  }
  if (ticker_) return;
  tickerStart_.reset();
  previousElapsed_ = 0;
  ticker_ = ui::FrameClock::of(this).addTicker(
      [this](std::chrono::steady_clock::time_point now) { guarded([&] { edgeTick(now); }); });
}

void TimelineInteractionRegion::stopEdgeScroll() {
  if (ticker_) ui::FrameClock::of(this).removeTicker(*ticker_);
  ticker_.reset();
  tickerStart_.reset();
  previousElapsed_ = 0;
}

void TimelineInteractionRegion::edgeTick(std::chrono::steady_clock::time_point now) {
  if (!tickerStart_) tickerStart_ = now;
  const double elapsed = std::chrono::duration<double>(now - *tickerStart_).count();
  const auto [vx, vy] = edgeVelocity();
  if (vx == 0 && vy == 0) {
    stopEdgeScroll();
    return;
  }
  // A step counts for at most 50 ms: after a stall of 300 ms at 800 px/s the view moves 40 px and
  // not 240. The first tick sets the zero point, so its step is 0 and nothing moves.
  const double dt = std::clamp(elapsed - previousElapsed_, 0.0, 0.05);
  previousElapsed_ = elapsed;
  if (dt == 0) return;
  const TimelineCamera before = controller_.camera();
  controller_.panBy(vx * dt, vy * dt);
  // The content moves under a pointer at rest, so the playhead is sought again to stay beneath it.
  if (options_.scrubOnly && mode_ == Mode::scrub && lastPosition_) seek(*lastPosition_);
  // An unmoved camera has reached its limit. The next pointer move or controller change can start
  // the ticker again through syncEdgeScroll().
  if (controller_.camera() == before) stopEdgeScroll();
}

}  // namespace velmor::timeline_ui
