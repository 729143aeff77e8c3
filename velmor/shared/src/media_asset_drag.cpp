/*
 * Runs an in-window drag of a media asset without the system's drag and drop. MediaAssetDragSource
 * watches a widget and, once a press has moved far enough, starts a MediaAssetDragSession, which
 * grabs the mouse and filters the application's events. Each movement finds the
 * MediaAssetDropTarget under the pointer, tells it about the drag and moves the card. The session
 * ends through release() or cancel(), both of which finish in end().
 */
#include "velmor/shared/media_asset_drag.hpp"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>

#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::shared {
namespace {

// One session at a time for the whole process. The QPointer becomes null by itself if the session
// is deleted.
QPointer<MediaAssetDragSession>& running() {
  static QPointer<MediaAssetDragSession> session;
  return session;
}

}  // namespace

MediaAssetDropTarget::MediaAssetDropTarget(Callbacks callbacks, QWidget* child, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)), child_(child) {
  if (child_ != nullptr) child_->setParent(this);
}

void MediaAssetDropTarget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (child_ != nullptr) child_->setGeometry(rect());
}

// Climbs from the deepest child under the point, so with nested targets the innermost visible one
// wins. The climb stops before the window, which is not considered as a target itself.
MediaAssetDropTarget* MediaAssetDropTarget::at(QWidget* window, QPointF globalPosition) {
  if (window == nullptr) return nullptr;
  const QPoint local = window->mapFromGlobal(globalPosition).toPoint();
  if (!window->rect().contains(local)) return nullptr;
  for (QWidget* hit = window->childAt(local); hit != nullptr && hit != window; hit = hit->parentWidget()) {
    if (auto* target = dynamic_cast<MediaAssetDropTarget*>(hit); target != nullptr && target->isVisible()) {
      return target;
    }
  }
  return nullptr;
}

MediaAssetDragCard::MediaAssetDragCard(QString name, QWidget* parent) : QWidget(parent), name_(std::move(name)) {
  // The card travels under the pointer. This attribute makes childAt skip it, so the target
  // beneath is still found.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  resize(kWidth, kHeight);
}

void MediaAssetDragCard::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The half pixel inset centres the 1 pixel outline on whole pixels, so it is neither blurred nor
  // cut off at the edge.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  painter.fillPath(shape, ui::toQColor(theme.scheme.surfaceContainerHighOr()));
  painter.setPen(QPen(ui::toQColor(theme.dividerColor), 1));
  painter.drawPath(shape);
  ui::TextStyle style = theme.textTheme.labelMedium;
  painter.setFont(ui::fontOf(style));
  painter.setPen(ui::toQColor(style.color.value_or(theme.scheme.onSurface)));
  const QRect text = rect().adjusted(10, 0, -10, 0);
  painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   painter.fontMetrics().elidedText(name_, Qt::ElideRight, text.width()));
}

MediaAssetDragSession::MediaAssetDragSession(QWidget* source, std::shared_ptr<MediaAssetDrag> drag, QString cardName)
    : source_(source), window_(source->window()), drag_(std::move(drag)) {
  card_ = new MediaAssetDragCard(std::move(cardName), window_);
  feedbackListener_ = drag_->feedback().addListener([this] { showFeedback(); });
}

// A drag still running is cancelled first, so its target and its onEnded hear of it before the new
// one begins. The first moveTo happens in here, before the caller can set onEnded on the returned
// session.
MediaAssetDragSession* MediaAssetDragSession::start(QWidget* source, std::shared_ptr<MediaAssetDrag> drag,
                                                    QString cardName, QPointF globalPosition) {
  if (auto* previous = current()) previous->cancel();
  auto* session = new MediaAssetDragSession(source, std::move(drag), std::move(cardName));
  running() = session;
  // The session is not a child of the source, so it has to be told when the source goes away.
  QObject::connect(source, &QObject::destroyed, session, [session] { session->cancel(); });
  source->grabMouse();
  qApp->installEventFilter(session);
  session->moveTo(globalPosition);
  return session;
}

MediaAssetDragSession* MediaAssetDragSession::current() noexcept { return running(); }

MediaAssetDragSession::~MediaAssetDragSession() {
  if (!ended_) cancel();
}

void MediaAssetDragSession::showFeedback() {
  if (card_ == nullptr || window_ == nullptr) return;
  card_->move(window_->mapFromGlobal(position_).toPoint());
  card_->setVisible(drag_->feedback().value());
  card_->raise();
}

// Only a target that accepted the drag hears onLeave. The state is cleared before the callback, so
// a nested call finds no target and cannot report the leave twice.
void MediaAssetDragSession::leaveTarget() {
  QPointer<MediaAssetDropTarget> left = target_;
  const bool accepted = accepted_;
  target_ = nullptr;
  accepted_ = false;
  if (left != nullptr && accepted && left->callbacks().onLeave) left->callbacks().onLeave();
}

// A target is asked whether it accepts once, on entry, and the answer holds until the pointer
// reaches another target. A refusing target is still remembered, but gets no onMove, onLeave or
// onDrop.
void MediaAssetDragSession::moveTo(QPointF globalPosition) {
  if (ended_) return;
  position_ = globalPosition;
  MediaAssetDropTarget* hit = MediaAssetDropTarget::at(window_, globalPosition);
  if (hit != target_) {
    leaveTarget();
    target_ = hit;
    accepted_ = hit != nullptr && hit->callbacks().accepts && hit->callbacks().accepts(drag_);
  }
  // The target may hide the card (its feedback flag) as it hears the movement.
  if (target_ != nullptr && accepted_ && target_->callbacks().onMove) {
    target_->callbacks().onMove({drag_, globalPosition});
  }
  showFeedback();
}

// The closing moveTo settles which target lies under the final position. On a drop the target is
// cleared without onLeave, since onDrop takes its place.
void MediaAssetDragSession::release(QPointF globalPosition) {
  if (ended_) return;
  moveTo(globalPosition);
  QPointer<MediaAssetDropTarget> target = target_;
  const bool dropped = target != nullptr && accepted_ && target->callbacks().onDrop;
  target_ = nullptr;
  accepted_ = false;
  std::function<async::Task<void>(MediaAssetDragDetails)> onDrop;
  // Copied out before end(), whose callbacks may destroy the target. The drop itself starts after
  // onEnded has been told.
  if (dropped) onDrop = target->callbacks().onDrop;
  end(dropped);
  // A failed drop reaches the uncaught-error hook; the target reports what the user must see.
  if (onDrop) onDrop({drag_, globalPosition}).detach();
}

void MediaAssetDragSession::cancel() {
  if (ended_) return;
  leaveTarget();
  end(false);
}

void MediaAssetDragSession::end(bool dropped) {
  // Set first, so anything below that leads back into moveTo, release or cancel returns at once.
  ended_ = true;
  qApp->removeEventFilter(this);
  if (source_ != nullptr && QWidget::mouseGrabber() == source_) source_->releaseMouse();
  // The listener has to go before the flag is set to true further down, or that change would show
  // the card again.
  drag_->feedback().removeListener(feedbackListener_);
  // Later: the drag may end while the window walks its children (a hide, a close).
  if (card_ != nullptr) {
    card_->hide();
    card_->deleteLater();
  }
  drag_->feedback().set(true);
  if (running() == this) running() = nullptr;
  deleteLater();
  // Moved out so that it runs at most once; the object itself lives on until the event loop
  // handles deleteLater.
  if (auto done = std::move(onEnded)) done(dropped);
}

// Sees the events of the whole application while the drag runs. Mouse moves, presses and releases
// are swallowed so no widget reacts to them; keys other than Escape pass through, and only a left
// release drops.
bool MediaAssetDragSession::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove:
      moveTo(static_cast<QMouseEvent*>(event)->globalPosition());
      return true;
    case QEvent::MouseButtonRelease:
      if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return true;
      release(static_cast<QMouseEvent*>(event)->globalPosition());
      return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      return true;
    case QEvent::KeyPress:
      if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
      cancel();
      return true;
    case QEvent::ApplicationDeactivate:
      cancel();
      return false;
    default:
      break;
  }
  // A hidden source cannot carry on the drag. The event is passed on so that the hide itself
  // proceeds.
  if (watched == source_ && event->type() == QEvent::Hide) cancel();
  return false;
}

MediaAssetDragSource::MediaAssetDragSource(QWidget* widget, Config config)
    : QObject(widget), widget_(widget), config_(std::move(config)) {
  widget_->installEventFilter(this);
}

// Presses and releases are only noted and passed on, so ordinary clicks on the widget keep
// working. Just the move that starts a session is consumed.
bool MediaAssetDragSource::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) pressed_ = mouse->globalPosition();
    return false;
  }
  if (event->type() == QEvent::MouseButtonRelease) {
    pressed_.reset();
    return false;
  }
  if (event->type() != QEvent::MouseMove || !pressed_) return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  // The release went elsewhere, so the stored press is stale and must not start a drag.
  if (!(mouse->buttons() & Qt::LeftButton)) {
    pressed_.reset();
    return false;
  }
  // The distance is the sum of both axes: with a start distance of 10, a move of 6 and 3 waits,
  // while 6 and 4 starts.
  if ((mouse->globalPosition() - *pressed_).manhattanLength() < QApplication::startDragDistance()) return false;
  // Cleared before makeDrag, so a null drag is not asked for again until the next press.
  pressed_.reset();
  std::shared_ptr<MediaAssetDrag> drag = config_.makeDrag ? config_.makeDrag() : nullptr;
  if (drag == nullptr) return false;
  auto* session = MediaAssetDragSession::start(
      widget_, std::move(drag), config_.cardName ? config_.cardName() : QString(), mouse->globalPosition());
  session->onEnded = config_.onEnded;
  return true;
}

}  // namespace velmor::shared
