/*
 * Draws the whole timeline in one widget and repaints it when the controller or one of the
 * supplied services reports a change. Each paint builds a new painter from the current theme,
 * locale and services, while the text layout cache lives in the view and is shared between paints.
 * The playhead is drawn here only if no viewport view is an ancestor, and only then are editing
 * changes listened to. That choice is checked again on reparenting and before each paint, and the
 * listeners are rebuilt when it has changed.
 */
#include <velmor_timeline_ui/timeline_view.hpp>

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtGui/QPainter>

#include <velmor_timeline_ui/timeline_viewport_view.hpp>

namespace velmor::timeline_ui {

TimelineView::TimelineView(TimelineViewController& controller, TimelineViewServices services, QWidget* child,
                           QWidget* parent)
    : QWidget(parent), controller_(controller), services_(std::move(services)), child_(child) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  if (child_ != nullptr) child_->setParent(this);
  listen();
}

TimelineView::~TimelineView() {
  // The callbacks hold this, so they must be removed before the view goes away.
  unlisten();
  textLayoutCache_.clear();
}

bool TimelineView::paintsPlayhead() const {
  for (const QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (dynamic_cast<const TimelineViewport*>(w) != nullptr) return false;
  }
  return true;
}

// Call it only with listeners_ empty, as after unlisten(); otherwise each notifier gets a second
// callback. Null services are skipped.
void TimelineView::listen() {
  const auto repaint = [this] { update(); };
  const auto add = [&](providers::ChangeNotifier* n) {
    if (n != nullptr) listeners_.emplace_back(n, n->addListener(repaint));
  };
  add(&controller_.viewportChanges());
  listeningToPlayhead_ = paintsPlayhead();
  if (listeningToPlayhead_) add(&controller_.editingChanges());
  add(services_.thumbnails);
  add(services_.waveforms);
  add(services_.session);
}

void TimelineView::unlisten() {
  for (const auto& [notifier, id] : listeners_) notifier->removeListener(id);
  listeners_.clear();
}

void TimelineView::changeEvent(QEvent* event) {
  // Moving into or out of a viewport view changes who draws the playhead.
  if (event->type() == QEvent::ParentChange && paintsPlayhead() != listeningToPlayhead_) {
    unlisten();
    listen();
  }
  QWidget::changeEvent(event);
}

// The painter fills the cache even from this const method, hence the const_cast.
detail::TimelinePainter TimelineView::painter() const {
  return detail::TimelinePainter({.controller = &controller_,
                                  .theme = &TimelineThemeData::of(this),
                                  .thumbnails = services_.thumbnails,
                                  .waveforms = services_.waveforms,
                                  .session = services_.session,
                                  .classify = services_.classify,
                                  .mediaStatus = services_.mediaStatus,
                                  .contentTitle = services_.contentTitle,
                                  .headerPainter = services_.headerPainter,
                                  .paintPlayhead = paintsPlayhead(),
                                  .textDirection = layoutDirection(),
                                  .textScale = 1,
                                  .locale = locale().name(),
                                  .devicePixelRatio = devicePixelRatioF(),
                                  .textLayoutCache = const_cast<TimelineTextLayoutCache*>(&textLayoutCache_)});
}

void TimelineView::paintEvent(QPaintEvent*) {
  // A viewport view above, placed after this view was, takes the playhead over.
  if (paintsPlayhead() != listeningToPlayhead_) {
    // Needed besides changeEvent, because reparenting an ancestor sends this widget no
    // ParentChange.
    unlisten();
    listen();
  }
  ++paints_;
  QPainter canvas(this);
  canvas.setRenderHint(QPainter::Antialiasing, true);
  canvas.setRenderHint(QPainter::TextAntialiasing, true);
  painter().paint(canvas, QSizeF(width(), height()));
}

void TimelineView::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
}

}  // namespace velmor::timeline_ui
