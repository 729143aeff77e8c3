// Camera scrollbars: thumb geometry, thumb drags from the camera at the press, paging, fading and
// the bars' accessible interface.
#include <velmor_timeline_ui/timeline_scrollbars.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAccessibleWidget>

#include <velmor_timeline_ui/timeline_theme.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::timeline_ui {

// Lays two fading scrollbars over a child widget and lets them move the controller's camera.
// TimelineScrollbars::place turns the camera and the configured extents into content ends in
// viewport pixels and passes them to each CameraScrollbar, whose thumb is computed from them.
// Drags, paging and accessible actions go the other way, through setCamera. The controller's
// listener updates drag and fade state but not the content ends, so configure has to run again
// after a camera move for the thumb to follow.
TimelineScrollThumb TimelineScrollThumb::of(double track, double viewport, double contentStart, double contentEnd) {
  TimelineScrollThumb t;
  t.before = std::min(contentStart, 0.0);
  t.after = std::max(contentEnd - viewport, 0.0);
  t.range = t.after - t.before;
  // The thumb is to the track as the viewport is to everything reachable, with a minimum of 24
  // pixels unless the track is shorter. Track and viewport 400 with content from -200 to 600 give
  // a range of 400, a length of 200, 200 free and an offset of 100.
  t.length = track > 0 ? std::clamp(track * viewport / (viewport + t.range), std::min(24.0, track), track) : 0;
  t.free = std::max(track - t.length, 0.0);
  t.offset = t.range != 0 ? -t.before / t.range * t.free : 0;
  return t;
}

namespace detail {

namespace {

constexpr double kTapSlop = 2;

class ScrollbarAccessible final : public QAccessibleWidget {
 public:
  explicit ScrollbarAccessible(CameraScrollbar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar), bar_(bar) {}
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? bar_->accessibleLabel() : QAccessibleWidget::text(t);
  }
  // Reports the bar as invisible while the controller has an interaction in progress, when the
  // target opacity is 0; actionNames is empty then too.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (bar_->targetOpacity() == 0) s.invisible = true;
    return s;
  }
  QStringList actionNames() const override {
    if (!bar_->canPage() || bar_->targetOpacity() == 0) return {};
    return {increaseAction(), decreaseAction()};
  }
  void doAction(const QString& name) override {
    if (!bar_->canPage()) return;
    if (name == increaseAction()) bar_->page(1);
    if (name == decreaseAction()) bar_->page(-1);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  CameraScrollbar* bar_;
};

// Returning null for other objects lets Qt go on to the next installed factory.
QAccessibleInterface* scrollbarAccessible(const QString&, QObject* object) {
  if (auto* bar = dynamic_cast<CameraScrollbar*>(object)) return new ScrollbarAccessible(bar);
  return nullptr;
}

}  // namespace

CameraScrollbar::CameraScrollbar(TimelineViewController& controller, TimelineScrollAxis axis, QWidget* parent)
    : QWidget(parent), controller_(controller), axis_(axis) {
  // The static local installs the factory once per process, however many bars are created.
  static const bool installed = [] {
    QAccessible::installFactory(scrollbarAccessible);
    return true;
  }();
  (void)installed;
  setObjectName(axis == TimelineScrollAxis::horizontal ? QStringLiteral("timeline-horizontal-scrollbar")
                                                       : QStringLiteral("timeline-vertical-scrollbar"));
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_Hover);
  // Starting from the current camera keeps the first followController call from counting as a move
  // and showing the bar.
  lastCamera_ = controller_.camera();
  listener_ = controller_.addListener([this] { followController(); });
}

// The ticker and the listener both capture this, so both must be removed before the bar is gone.
CameraScrollbar::~CameraScrollbar() {
  *alive_ = false;
  if (fadeTicker_) ui::FrameClock::of(this).removeTicker(*fadeTicker_);
  controller_.removeListener(listener_);
}

QString CameraScrollbar::accessibleLabel() const {
  return axis_ == TimelineScrollAxis::horizontal ? QStringLiteral("Timeline horizontal scroll")
                                                 : QStringLiteral("Timeline vertical scroll");
}

void CameraScrollbar::configure(double viewportLength, double contentStart, double contentEnd) {
  const bool resized = viewport_ != viewportLength;
  viewport_ = viewportLength;
  contentStart_ = contentStart;
  contentEnd_ = contentEnd;
  // A drag maps thumb pixels to camera pixels with values from the press; a new viewport length or
  // zoom makes that mapping wrong, so the drag ends.
  if (drag_ && (resized || !dragValid() || controller_.camera().pixelsPerTick() != drag_->camera.pixelsPerTick())) {
    drag_.reset();
  }
  followController();
  update();
}

void CameraScrollbar::followController() {
  if (drag_ && controller_.interactionInProgress()) drag_.reset();
  if (!lastCamera_ || !(controller_.camera() == *lastCamera_)) {
    lastCamera_ = controller_.camera();
    movedAt_ = clock_();
    std::weak_ptr<bool> alive = alive_;
    // Nothing else may happen once the camera rests, so this timer calls startFade again when the
    // move stops counting as recent.
    QTimer::singleShot(kShownAfterMove, this, [this, alive] {
      if (alive.lock()) startFade();
    });
  }
  startFade();
}

// During a drag the thumb keeps its length from the press and follows dragOffset_, so changing
// content ends cannot resize it under the pointer.
TimelineScrollThumb CameraScrollbar::thumb() const {
  TimelineScrollThumb t = TimelineScrollThumb::of(trackLength(), viewport_, contentStart_, contentEnd_);
  if (drag_) {
    t.length = drag_->length;
    t.free = std::max(trackLength() - t.length, 0.0);
    t.offset = dragOffset_;
  }
  return t;
}

double CameraScrollbar::targetOpacity() const {
  if (controller_.interactionInProgress()) return 0;
  const bool recentlyMoved = movedAt_ && clock_() - *movedAt_ < kShownAfterMove;
  return hovered_ || recentlyMoved || drag_ ? 1 : 0.25;
}

void CameraScrollbar::startFade() {
  const double target = targetOpacity();
  if (opacity_ == target) return;
  // Starts from the opacity reached so far, so a change of target in mid-fade causes no jump.
  fadeFrom_ = opacity_;
  fadeStart_ = clock_();
  if (!fadeTicker_) {
    fadeTicker_ = ui::FrameClock::of(this).addTicker([this](std::chrono::steady_clock::time_point) { animate(); });
  }
  ui::FrameClock::of(this).scheduleFrame();
  setAttribute(Qt::WA_TransparentForMouseEvents, target == 0);
}

// Blends linearly over kFade: halfway from 1 to 0.25 the opacity is 0.625. On arrival the ticker
// is removed, and the reset lets startFade add a new one.
void CameraScrollbar::animate() {
  const double target = targetOpacity();
  const double t = fadeStart_ ? std::chrono::duration<double>(clock_() - *fadeStart_) / kFade : 1;
  opacity_ = t >= 1 ? target : fadeFrom_ + (target - fadeFrom_) * std::max(t, 0.0);
  setAttribute(Qt::WA_TransparentForMouseEvents, target == 0);
  update();
  if (opacity_ == target && fadeTicker_) {
    ui::FrameClock::of(this).removeTicker(*fadeTicker_);
    fadeTicker_.reset();
  }
}

// Moves by 90 percent of the viewport but stops at the content ends: with a viewport of 500 and
// 200 left after it, 450 becomes 200.
void CameraScrollbar::page(int direction) {
  const TimelineScrollThumb t = thumb();
  const double delta = std::clamp(direction * viewport_ * 0.9, t.before, t.after);
  const TimelineCamera& camera = controller_.camera();
  controller_.setCamera(axis_ == TimelineScrollAxis::horizontal ? camera.panBy(delta, 0) : camera.panBy(0, delta));
}

// The camera must equal the one this drag last set, so a pan from elsewhere ends the drag instead
// of being overwritten.
bool CameraScrollbar::dragValid() const {
  return drag_ && controller_.version().isIdenticalTo(drag_->version) && dragCamera_ &&
         controller_.camera() == *dragCamera_ && controller_.geometry() == drag_->geometry &&
         controller_.storyline() == drag_->storyline;
}

void CameraScrollbar::updateDrag(const QPointF& position) {
  if (!drag_) return;
  if (!dragValid()) {
    drag_.reset();
    update();
    return;
  }
  const double next = std::clamp(drag_->offset + coordinate(position) - drag_->pressCoordinate, 0.0, drag_->free);
  dragOffset_ = next;
  // Works from the press values each time, so rounding does not add up. With 200 free and a range
  // of 400, moving the thumb 50 pixels pans by 100. The division is valid because mousePressEvent
  // starts no drag when free is 0.
  const double pixels = (next - drag_->offset) / drag_->free * drag_->range;
  const TimelineCamera moved =
      axis_ == TimelineScrollAxis::horizontal ? drag_->camera.panBy(pixels, 0) : drag_->camera.panBy(0, pixels);
  controller_.setCamera(moved);
  // Reads the camera back from the controller because dragValid compares it exactly.
  dragCamera_ = controller_.camera();
  update();
}

void CameraScrollbar::mousePressEvent(QMouseEvent* event) {
  event->accept();
  press_ = event->position();
  moved_ = false;
  const TimelineScrollThumb t = thumb();
  const double c = coordinate(event->position());
  // A press beside the thumb starts no drag but stays in press_, so its release can page.
  if (t.range == 0 || t.free == 0 || c < t.offset || c > t.offset + t.length) return;
  controller_.cancelDrag();
  dragOffset_ = t.offset;
  dragCamera_ = controller_.camera();
  drag_ = Drag{
      controller_.camera(), controller_.geometry(), t.offset, c, t.range, controller_.storyline(), t.length, t.free,
      controller_.version()};
  startFade();
}

void CameraScrollbar::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!press_) return;
  if ((event->position() - *press_).manhattanLength() > kTapSlop) moved_ = true;
  if (moved_) updateDrag(event->position());
}

void CameraScrollbar::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const bool tap = press_ && !moved_;
  press_.reset();
  const bool wasDragging = drag_.has_value();
  // Cleared before thumb() is called below, so the tap is tested against the current geometry and
  // not the dragged one.
  drag_.reset();
  if (tap) {
    const TimelineScrollThumb t = thumb();
    const double c = coordinate(event->position());
    if (c < t.offset) {
      page(-1);
    } else if (c > t.offset + t.length) {
      page(1);
    }
  }
  if (wasDragging) startFade();
  update();
}

void CameraScrollbar::enterEvent(QEnterEvent*) {
  hovered_ = true;
  startFade();
}

void CameraScrollbar::leaveEvent(QEvent*) {
  hovered_ = false;
  startFade();
}

void CameraScrollbar::paintEvent(QPaintEvent*) {
  if (opacity_ <= 0) return;
  const TimelineThemeData& theme = TimelineThemeData::of(this);
  const ui::ThemeData& app = ui::AppTheme::of(this);
  Argb color = theme.scrollbarThumbColor;
  if (app.scrollbar) {
    ui::States states;
    if (hovered_) states = states | ui::State::hovered;
    if (drag_) states = states | ui::State::dragged;
    // The application theme's colour wins only if it resolves for the current states; otherwise
    // the timeline theme's colour stays.
    if (const std::optional<Argb> resolved = app.scrollbar->thumb.resolve(states)) color = *resolved;
  }
  const TimelineScrollThumb t = thumb();
  QRectF box;
  if (axis_ == TimelineScrollAxis::horizontal) {
    box = QRectF(t.offset, std::max(height() - 8.0, 0.0), t.length, std::min<double>(height(), 6));
  } else {
    box = QRectF(std::max(width() - 8.0, 0.0), t.offset, std::min<double>(width(), 6), t.length);
  }
  QPainter p(this);
  p.setOpacity(opacity_);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(color));
  const double radius = std::min(theme.scrollbarThickness / 2, std::min(box.width(), box.height()) / 2);
  p.drawRoundedRect(box, radius, radius);
}

}  // namespace detail

TimelineScrollbars::TimelineScrollbars(TimelineViewController& controller, QWidget* child, QWidget* parent)
    : QWidget(parent), controller_(controller), child_(child) {
  if (child_ != nullptr) child_->setParent(this);
  horizontal_ = new detail::CameraScrollbar(controller_, TimelineScrollAxis::horizontal, this);
  vertical_ = new detail::CameraScrollbar(controller_, TimelineScrollAxis::vertical, this);
  horizontal_->hide();
  vertical_->hide();
}

void TimelineScrollbars::configure(const TimelineScrollbarsConfiguration& configuration) {
  configuration_ = configuration;
  place();
}

void TimelineScrollbars::resizeEvent(QResizeEvent*) { place(); }

// The child fills the whole widget and the bars are raised above it. When both show, each stops
// one extent short so they do not overlap in the corner: width 800 and extent 12 leave 788.
void TimelineScrollbars::place() {
  const TimelineScrollbarsConfiguration& c = configuration_;
  if (child_ != nullptr) child_->setGeometry(0, 0, width(), height());
  const double e = c.barExtent;
  const TimelineViewportRect viewport(std::max(c.width, 0.0), std::max(c.height, 0.0));
  const TimelineCamera& camera = controller_.camera();
  horizontal_->setVisible(c.horizontalEnabled);
  vertical_->setVisible(c.verticalEnabled);
  if (c.horizontalEnabled) {
    const double w = std::max(c.width - (c.verticalEnabled ? e : 0), 0.0);
    horizontal_->setGeometry(QRectF(0, c.height - e, w, e).toRect());
    horizontal_->configure(c.width, camera.screenXForTick(0, viewport),
                           camera.screenXForTick(c.scrollEndTick, viewport));
    horizontal_->raise();
  }
  if (c.verticalEnabled) {
    const double h = std::max(c.height - (c.horizontalEnabled ? e : 0), 0.0);
    vertical_->setGeometry(QRectF(c.width - e, 0, e, h).toRect());
    // Subtracting the camera offset gives viewport pixels: a scrollTop of 0 with an offset of 150
    // becomes -150, so 150 pixels remain to scroll back.
    vertical_->configure(c.height, c.scrollTop - camera.verticalOffset(), c.scrollBottom - camera.verticalOffset());
    vertical_->raise();
  }
}

}  // namespace velmor::timeline_ui
