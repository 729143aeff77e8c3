// The viewport view: layout, the controller's viewport configuration, the playhead overlay and handle.
#include <velmor_timeline_ui/timeline_viewport_view.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <velmor_async/uncaught_error.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>

namespace velmor::timeline_ui {

namespace {
constexpr double kPrimaryTop = 48;
constexpr double kTransitionBand = 88;
constexpr double kHandleWidth = 16;
}  // namespace

// The playhead across the ruler and the clip area; never hit.
class TimelineViewport::Overlay final : public QWidget {
 public:
  explicit Overlay(TimelineViewport& viewport) : QWidget(&viewport), viewport_(viewport) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("timeline-playhead-overlay"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter canvas(this);
    detail::PlayheadPainter({&viewport_.controller_, &TimelineThemeData::of(this), viewport_.clipWidth_,
                             viewport_.clipHeight_, viewport_.inset_, viewport_.rulerHeight_})
        .paint(canvas);
  }

 private:
  TimelineViewport& viewport_;
};

// The 16 px drag target over the playhead in the ruler: horizontal drags only. A drag begins once
// the pointer has moved the platform's drag distance across (more than up or down); the movement
// that led there does not move the playhead, so a press alone never seeks.
class TimelineViewport::Handle final : public QWidget {
 public:
  explicit Handle(TimelineViewport& viewport) : QWidget(&viewport), viewport_(viewport) {
    setCursor(Qt::SizeHorCursor);
  }

 protected:
  // A press only notes where it happened. Other buttons are accepted as well, so they do not pass
  // on to the parent, but they start nothing.
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    pressed_ = event->globalPosition();
    last_.reset();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    const QPointF at = event->globalPosition();
    if (!last_) {
      if (!pressed_) return;
      const QPointF moved = at - *pressed_;
      const double slop = QApplication::startDragDistance();
      // With a drag distance of 10, a move of (6, 12) drops the press for good, (3, 4) keeps
      // waiting and (12, 5) starts the drag. An exact diagonal such as (12, 12) counts as
      // horizontal.
      if (std::abs(moved.y()) >= slop && std::abs(moved.y()) > std::abs(moved.x())) pressed_.reset();
      if (!pressed_ || std::abs(moved.x()) < slop || std::abs(moved.x()) < std::abs(moved.y())) return;
      pressed_.reset();
      last_ = at.x();
      viewport_.beginPlayheadDrag();
      return;
    }
    viewport_.updatePlayheadDrag(at.x() - *last_);
    last_ = at.x();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    pressed_.reset();
    // A press that never became a drag ends here without touching the viewport.
    if (!last_) return;
    last_.reset();
    viewport_.endPlayheadDrag();
  }

 private:
  TimelineViewport& viewport_;
  std::optional<QPointF> pressed_;  // a press not yet recognised as a drag
  std::optional<double> last_;      // the pointer's x while dragging
};

// The children are created before the listeners are added, because rebuild() uses the scrollbars,
// overlay and handle without null checks.
TimelineViewport::TimelineViewport(TimelineViewController& controller, QWidget* child, TimelineRulerStyle rulerStyle,
                                   TimelineRulerTimecodeLayout timecodeLayout, double leadingInset, QWidget* parent)
    : QWidget(parent), controller_(controller), rulerStyle_(rulerStyle), leadingInset_(leadingInset) {
  ruler_ = new TimelineRuler(controller_, rulerStyle, timecodeLayout, this);
  scrollbars_ = new TimelineScrollbars(controller_, child, this);
  overlay_ = new Overlay(*this);
  handle_ = new Handle(*this);
  viewportListener_ = controller_.viewportChanges().addListener([this] { rebuild(); });
  editingListener_ = controller_.editingChanges().addListener([this] { rebuild(); });
}

TimelineViewport::~TimelineViewport() {
  *alive_ = false;
  // The ticker and both listeners capture this and must go first. The final endScrubbing() covers
  // a viewport destroyed in the middle of a drag.
  stopEdgeScroll();
  controller_.viewportChanges().removeListener(viewportListener_);
  controller_.editingChanges().removeListener(editingListener_);
  controller_.endScrubbing();
}

// Splits the widget into inset, ruler and clip area, then rebuilds with the new sizes. At 800x400
// with an inset of 100 and a ruler of 30, the clip area is 700x370. The clamps keep the sizes from
// going negative in a tiny widget.
void TimelineViewport::resizeEvent(QResizeEvent*) {
  const TimelineThemeData& theme = TimelineThemeData::of(this);
  inset_ = std::clamp(leadingInset_, 0.0, static_cast<double>(width()));
  clipWidth_ = width() - inset_;
  rulerHeight_ = std::min(TimelineRuler::heightFor(theme, 1, rulerStyle_), static_cast<double>(height()));
  clipHeight_ = std::max(height() - rulerHeight_, 0.0);
  // Bars are at least 16 px thick, unless the clip area itself is smaller.
  barExtent_ = std::min({std::max(theme.scrollbarThickness, 16.0), clipWidth_, clipHeight_});
  ruler_->setFixedHeight(static_cast<int>(std::lround(rulerHeight_)));
  ruler_->setGeometry(QRectF(inset_, 0, clipWidth_, rulerHeight_).toRect());
  scrollbars_->setGeometry(QRectF(inset_, rulerHeight_, clipWidth_, clipHeight_).toRect());
  overlay_->setGeometry(rect());
  rebuild();
}

// Recomputes the vertical extent only if the layout version, storyline or geometry differs from
// the last read, so scrolling and playhead changes skip the walk over the domain trees.
void TimelineViewport::readBounds() {
  const layout::LayoutVersion& version = controller_.version();
  if (boundsVersion_ && boundsVersion_->isIdenticalTo(version) && boundsStoryline_ == controller_.storyline() &&
      boundsGeometry_ == controller_.geometry()) {
    return;
  }
  boundsVersion_ = version;
  boundsStoryline_ = controller_.storyline();
  boundsGeometry_ = controller_.geometry();
  const TimelineViewportGeometry& geometry = controller_.geometry();
  hasBodies_ = version.localPlacementCount() > 0;
  const auto transitionTop = static_cast<double>(geometry.transitionTop());
  // With a primary height of 100 and a transition top of 20, the content runs from 20 to max(148,
  // 108) = 148, before the outer boundaries below widen it.
  contentTop_ = std::min(transitionTop, kPrimaryTop);
  contentBottom_ =
      std::max(static_cast<double>(geometry.primaryHeight()) + kPrimaryTop, transitionTop + kTransitionBand);
  for (const auto& node : version.domainTrees()) {
    if (node.key.storyline != controller_.storyline()) continue;
    const auto boundary = static_cast<double>(node.value.outerBoundary());
    contentTop_ = std::min(contentTop_, boundary);
    contentBottom_ = std::max(contentBottom_, boundary);
  }
}

// Runs on each resize, viewport change and editing change. If a controller call in here notifies
// the listeners, the nested call returns at once instead of recursing. Errors are caught so that
// rebuilding_ is always cleared; otherwise later rebuilds would do nothing.
void TimelineViewport::rebuild() {
  if (rebuilding_) return;
  rebuilding_ = true;
  try {
    readBounds();
    const std::int64_t contentEnd = controller_.navigationContentEndTick();
    const auto primary = static_cast<double>(controller_.geometry().primaryHeight());
    const double extra = hasBodies_ ? primary : 0;
    // The range spans at least one clip height centred on the primary row. With a primary height
    // of 100 and a clip height of 400 the centre is 98, so top is at most -102 and bottom at least
    // 298.
    const double top = std::min(contentTop_ - extra, primary / 2 + kPrimaryTop - clipHeight_ / 2);
    const double bottom = std::max(contentBottom_ + extra, primary / 2 + kPrimaryTop + clipHeight_ / 2);
    controller_.configureViewport(contentEnd, bottom, clipHeight_, top, clipWidth_);
    controller_.prepareViewport();
    // Read after the viewport has been configured and prepared, so that it reflects any camera
    // change made there.
    const double ppt = controller_.camera().pixelsPerTick();
    // The horizontal bar appears once the content is wider than half the clip area, for example
    // beyond 400 px of 800. The 0.001 absorbs rounding.
    const bool horizontal = contentEnd >= 1 && static_cast<double>(contentEnd) * ppt > clipWidth_ / 2 + 0.001;
    const bool vertical = bottom - top > clipHeight_ + 0.001;
    // At most one reconciliation waits at a time, however many rebuilds happen before the frame
    // ends. The weak pointer lets the callback return early if the viewport has been destroyed,
    // and the flag is cleared first so that reconciling can schedule another.
    if (!reconciliationPending_) {
      reconciliationPending_ = true;
      std::weak_ptr<bool> alive = alive_;
      ui::FrameClock::of(this).addPostFrameCallback([this, alive, controller = &controller_] {
        if (!alive.lock()) return;
        reconciliationPending_ = false;
        if (controller != &controller_) return;
        try {
          controller_.reconcileViewport();
        } catch (...) {
          async::reportUncaughtError(std::current_exception());
        }
      });
    }
    // Adds half a viewport of scroll room after the content: 800 px at 2 px per tick adds 200
    // ticks, so 1000 becomes 1200. The room left below the int64 maximum caps it against overflow.
    std::int64_t scrollEnd = contentEnd;
    if (contentEnd != 0 && clipWidth_ > 0) {
      const double half = std::ceil(clipWidth_ / ppt / 2);
      const auto room = static_cast<double>(std::numeric_limits<std::int64_t>::max() - contentEnd);
      scrollEnd = contentEnd + static_cast<std::int64_t>(std::min(half, room));
    }
    scrollbars_->configure({clipWidth_, clipHeight_, horizontal, vertical, scrollEnd, top, bottom, barExtent_});
    const std::optional<QRectF> handle = playheadHandle();
    handle_->setVisible(handle.has_value());
    if (handle) handle_->setGeometry(handle->toRect());
    // The order matters: the handle is raised last and so ends up above the overlay.
    overlay_->raise();
    handle_->raise();
    overlay_->update();
  } catch (...) {
    async::reportUncaughtError(std::current_exception());
  }
  rebuilding_ = false;
}

// Returns nothing once the playhead is more than 1 px outside the clip area, except during a drag,
// when hiding the handle would take away the widget being dragged. With an inset of 100 and x = 50
// the handle's left edge is 142.
std::optional<QRectF> TimelineViewport::playheadHandle() const {
  const TimelineViewportRect viewport(std::max(clipWidth_, 0.0), std::max(clipHeight_, 0.0));
  const double x = controller_.camera().screenXForTick(controller_.playheadTick(), viewport);
  if (!dragging_ && (x < -1 || x > clipWidth_ + 1)) return std::nullopt;
  return QRectF(inset_ + std::clamp(x, 0.0, std::max(clipWidth_, 0.0)) - kHandleWidth / 2, 0, kHandleWidth,
                rulerHeight_);
}

// The drag starts from the playhead's x, not the pointer's, so gripping the handle off-centre
// causes no jump. The viewport size is kept for the whole drag, even if the widget is resized.
void TimelineViewport::beginPlayheadDrag() {
  const TimelineViewportRect viewport(std::max(clipWidth_, 0.0), std::max(clipHeight_, 0.0));
  dragX_ = controller_.camera().screenXForTick(controller_.playheadTick(), viewport);
  dragViewport_ = viewport;
  dragging_ = true;
  controller_.beginScrubbing();
  update();
}

void TimelineViewport::updatePlayheadDrag(double dx) {
  if (!dragging_ || !dragViewport_) return;
  // The sum is left unclamped and only the seek is clamped. At width 700, going from 690 by +30
  // gives 720 and seeks at 700; the pointer must come back 20 before the playhead leaves the edge.
  dragX_ += dx;
  try {
    controller_.seekAt(*dragViewport_, std::clamp(dragX_, 0.0, dragViewport_->width()));
    syncEdgeScroll();
  } catch (...) {
    // The handle may go on sending moves after this; they are ignored because dragging_ is now
    // false.
    endPlayheadDrag();
    async::reportUncaughtError(std::current_exception());
  }
}

// May be called when no drag is active; scrubbing is ended either way.
void TimelineViewport::endPlayheadDrag() {
  stopEdgeScroll();
  dragViewport_.reset();
  const bool was = dragging_;
  dragging_ = false;
  if (was) update();
  controller_.endScrubbing();
}

// A running ticker is kept while the pointer stays in the edge zone, so its timing is not
// restarted by every move.
void TimelineViewport::syncEdgeScroll() {
  if (dragging_ && dragViewport_ && timelineEdgeVelocity(dragX_, dragViewport_->width()) != 0) {
    if (ticker_) return;
    tickerStart_.reset();
    previousElapsed_ = 0;
    ticker_ = ui::FrameClock::of(this).addTicker([this](std::chrono::steady_clock::time_point now) { edgeTick(now); });
    return;
  }
  stopEdgeScroll();
}

void TimelineViewport::stopEdgeScroll() {
  if (ticker_) ui::FrameClock::of(this).removeTicker(*ticker_);
  ticker_.reset();
  tickerStart_.reset();
  previousElapsed_ = 0;
}

// Pans by velocity times the time since the last tick. The first tick only sets the start time, as
// its elapsed time is zero. A step counts for at most 0.05 s, so after a long stall a velocity of
// 400 pans by 20 and does not leap.
void TimelineViewport::edgeTick(std::chrono::steady_clock::time_point now) {
  if (!dragging_ || !dragViewport_) {
    stopEdgeScroll();
    return;
  }
  if (!tickerStart_) tickerStart_ = now;
  const double elapsed = std::chrono::duration<double>(now - *tickerStart_).count();
  const double velocity = timelineEdgeVelocity(dragX_, dragViewport_->width());
  const double dt = std::clamp(elapsed - previousElapsed_, 0.0, 0.05);
  previousElapsed_ = elapsed;
  if (velocity == 0 || dt == 0) return;
  try {
    const TimelineCamera before = controller_.camera();
    controller_.panBy(velocity * dt);
    // After the pan another tick lies under the same x, so seeking again keeps the playhead with
    // the pointer.
    controller_.seekAt(*dragViewport_, std::clamp(dragX_, 0.0, dragViewport_->width()));
    // An unchanged camera means there is nothing further to scroll. A later move in the edge zone
    // can start the ticker again.
    if (controller_.camera() == before) stopEdgeScroll();
  } catch (...) {
    endPlayheadDrag();
    async::reportUncaughtError(std::current_exception());
  }
}

}  // namespace velmor::timeline_ui
