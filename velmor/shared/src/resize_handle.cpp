/*
 * Lets the user drag a workspace boundary and lights an indicator along it, together with other
 * handles that share the boundary. A hovered or dragged handle publishes its boundaries to the
 * controller found above it. The controller gathers changes and notifies its listeners once after
 * the frame; each handle then works out anew whether it is lit and fades from the opacity it shows
 * at that moment. Handles withdraw from the controller when they go, so it has to outlive them.
 */
#include "velmor/shared/resize_handle.hpp"

#include <algorithm>

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include "tall_fills.hpp"
#include <velmor_ui/theme.hpp>

namespace velmor::shared {
namespace {

double easeInOutCubic(double t) {
  return t < 0.5 ? 4 * t * t * t : 1 - ((-2 * t + 2) * (-2 * t + 2) * (-2 * t + 2)) / 2;
}

Qt::CursorShape cursorFor(Qt::Orientation axis, bool junction, bool dragging) {
  if (junction) return dragging ? Qt::ClosedHandCursor : Qt::OpenHandCursor;
  return axis == Qt::Horizontal ? Qt::SplitHCursor : Qt::SplitVCursor;
}

}  // namespace

void WorkspaceResizeHighlightController::publish(const void* handle, const BoundarySet& lit) {
  if (disposed_) return;
  auto found = published_.find(handle);
  // A missing entry counts as an empty set. Past this line an empty `lit` therefore means that
  // `found` is an entry and may be erased.
  if (found == published_.end() ? lit.empty() : found->second == lit) return;
  if (lit.empty()) {
    published_.erase(found);
  } else {
    published_[handle] = lit;
  }
  if (notifyPending_) return;
  notifyPending_ = true;
  std::weak_ptr<bool> alive = alive_;
  clock_.addPostFrameCallback([this, alive] {
    // The callback may run after the controller is gone, so the flag is checked before a member is
    // touched.
    if (alive.expired() || !*alive.lock()) return;
    // Cleared before the listeners run, so that a change one of them publishes schedules a
    // callback of its own.
    notifyPending_ = false;
    if (!disposed_) notifyListeners();
  });
}

bool WorkspaceResizeHighlightController::anyLit(const BoundarySet& targets) const {
  for (const auto& [handle, set] : published_) {
    for (auto boundary : set) {
      if (targets.contains(boundary)) return true;
    }
  }
  return false;
}

WorkspaceResizeHighlightScope::WorkspaceResizeHighlightScope(ui::FrameClock& clock, QWidget* parent) : QWidget(parent) {
  if (controllerOf(parent) == nullptr) own_ = std::make_unique<WorkspaceResizeHighlightController>(clock);
}

WorkspaceResizeHighlightScope::~WorkspaceResizeHighlightScope() {
  // The body deletes the children itself because QWidget's destructor would do so only after the
  // member `own_` is gone.
  if (own_) own_->dispose();
  // The handles below withdraw from the controller as they go: they must go before it does.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

// The walk goes on to the root instead of stopping at the first match, so handles in nested scopes
// agree on the outermost controller.
WorkspaceResizeHighlightController* WorkspaceResizeHighlightScope::controllerOf(const QWidget* widget) noexcept {
  WorkspaceResizeHighlightController* outermost = nullptr;
  for (auto* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* scope = dynamic_cast<const WorkspaceResizeHighlightScope*>(w); scope && scope->own_) {
      outermost = scope->own_.get();
    }
  }
  return outermost;
}

WorkspaceResizeHandle::WorkspaceResizeHandle(Config config, async::Executor& executor, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), executor_(executor) {
  setMouseTracking(true);
  setCursor(cursorFor(config_.axis, isJunction(), false));
  attachController();
}

WorkspaceResizeHandle::~WorkspaceResizeHandle() {
  if (frameTimer_ != 0) executor_.cancelTimer(frameTimer_);
  // The override cursor belongs to the whole application and would outlast a handle deleted in
  // mid-drag.
  if (cursorOverridden_) QGuiApplication::restoreOverrideCursor();
  if (controller_ != nullptr) {
    controller_->publish(this, {});
    controller_->removeListener(controllerListener_);
  }
}

void WorkspaceResizeHandle::attachController() {
  auto* next = WorkspaceResizeHighlightScope::controllerOf(this);
  if (next == controller_) return;
  if (controller_ != nullptr) {
    controller_->publish(this, {});
    controller_->removeListener(controllerListener_);
  }
  controller_ = next;
  if (controller_ != nullptr) {
    controllerListener_ = controller_->addListener([this] { litChanged(); });
    publish();
  }
}

void WorkspaceResizeHandle::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The handle may have come under another scope since it was made.
  attachController();
}

// Stored for the next press; a drag in progress goes on from the values taken at its start.
void WorkspaceResizeHandle::setExtent(double extent, double secondaryExtent) {
  config_.extent = extent;
  config_.secondaryExtent = secondaryExtent;
}

void WorkspaceResizeHandle::setHighlightTargets(BoundarySet targets) {
  if (targets == config_.highlightTargets) return;
  config_.highlightTargets = std::move(targets);
  publish();
}

void WorkspaceResizeHandle::setHighlightOffset(QPointF offset) {
  if (offset == config_.highlightOffset) return;
  config_.highlightOffset = offset;
  update();
}

bool WorkspaceResizeHandle::lit() const {
  if (hovered_ || dragging()) return true;
  // A junction lights for its own pointer alone, though the boundaries it publishes light the
  // plain handles that target them.
  if (isJunction()) return false;
  return controller_ != nullptr && controller_->anyLit(config_.highlightTargets);
}

// Worked out from the clock at each call: a fade from 0 to 1 shows 0.0625 after a quarter of
// kFadeIn.
double WorkspaceResizeHandle::indicatorOpacity() const {
  if (config_.reducedMotion) return fadeTo_;
  const auto span = fadeTo_ > fadeFrom_ ? kFadeIn : kFadeOut;
  const double elapsed =
      std::chrono::duration<double>(executor_.now() - fadeStart_).count() / std::chrono::duration<double>(span).count();
  const double t = easeInOutCubic(std::clamp(elapsed, 0.0, 1.0));
  return fadeFrom_ + (fadeTo_ - fadeFrom_) * t;
}

void WorkspaceResizeHandle::publish() {
  if (controller_ != nullptr)
    controller_->publish(this, hovered_ || dragging() ? config_.highlightTargets : BoundarySet{});
  // The controller's notice waits for the frame; the handle's own state is brought up to date at
  // once.
  litChanged();
}

void WorkspaceResizeHandle::litChanged() {
  const bool now = lit();
  if (now == wasLit_) return;
  wasLit_ = now;
  // Taken before the target and start time change: a fade turned round at 0.5 goes on from 0.5 and
  // does not jump.
  fadeFrom_ = indicatorOpacity();
  fadeTo_ = now ? 1.0 : 0.0;
  fadeStart_ = executor_.now();
  tick();
}

void WorkspaceResizeHandle::tick() {
  update();
  if (frameTimer_ != 0) executor_.cancelTimer(frameTimer_);
  frameTimer_ = 0;
  if (indicatorOpacity() != fadeTo_) {
    frameTimer_ = executor_.scheduleAfter(std::chrono::milliseconds(16), [this] {
      // This timer has fired, so tick() must not find its id and cancel it.
      frameTimer_ = 0;
      tick();
    });
  }
}

void WorkspaceResizeHandle::enterEvent(QEnterEvent*) {
  if (hovered_) return;
  hovered_ = true;
  publish();
}

void WorkspaceResizeHandle::leaveEvent(QEvent*) {
  if (!hovered_) return;
  hovered_ = false;
  publish();
}

void WorkspaceResizeHandle::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Global, because the handle itself may move while the drag resizes what is beside it.
  origin_ = event->globalPosition();
  startValue_ = config_.extent;
  secondaryStart_ = config_.secondaryExtent;
  publish();
  if (config_.onStart) config_.onStart();
  // Holds the drag cursor wherever the pointer goes until the drag ends.
  if (cursorOverridden_) QGuiApplication::restoreOverrideCursor();
  QGuiApplication::setOverrideCursor(QCursor(cursorFor(config_.axis, isJunction(), true)));
  cursorOverridden_ = true;
}

void WorkspaceResizeHandle::mouseMoveEvent(QMouseEvent* event) {
  if (!origin_) return;
  const QPointF delta = event->globalPosition() - *origin_;
  const double along = config_.axis == Qt::Horizontal ? delta.x() : delta.y();
  // Measured from the start of the drag, so rounding or limits applied by the receiver do not add
  // up: start 300, direction -1 and 40 px of travel give 260.
  if (config_.onChanged) config_.onChanged(startValue_ + config_.direction * along);
  if (isJunction()) config_.onSecondaryChanged(secondaryStart_ + config_.secondaryDirection * delta.y());
}

void WorkspaceResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) endDrag();
}

void WorkspaceResizeHandle::endDrag() {
  // Without a drag a release does nothing, so onEnd runs once for each drag.
  if (!origin_) return;
  origin_.reset();
  publish();
  if (cursorOverridden_) {
    QGuiApplication::restoreOverrideCursor();
    cursorOverridden_ = false;
  }
  if (config_.onEnd) config_.onEnd();
}

void WorkspaceResizeHandle::paintEvent(QPaintEvent*) {
  const double t = indicatorOpacity();
  if (t <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(t);
  const bool junction = isJunction();
  const bool horizontal = config_.axis == Qt::Horizontal;
  // A line grows from 2 to 4 px across as it fades in (3 px at t = 0.5) and from 98% to 100% of
  // its length; a junction's dot grows from 2 to 4 px both ways.
  const double across = 4 * (0.5 + 0.5 * t);
  const double alongScale = junction ? 0.5 + 0.5 * t : 0.98 + 0.02 * t;
  double w = junction ? 4 * alongScale : horizontal ? across : width() * alongScale;
  double h = junction ? 4 * alongScale : horizontal ? height() * alongScale : across;
  const QPointF centre = QRectF(rect()).center() + config_.highlightOffset;
  detail::fillTallRoundedRect(p, QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h), 2,
                              QColor::fromRgba(ui::AppTheme::of(this).scheme.primary));
}

}  // namespace velmor::shared
