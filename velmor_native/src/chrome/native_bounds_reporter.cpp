#include <velmor_native/native_bounds_reporter.hpp>

#include <stdexcept>

#include <QtCore/QEvent>

#include <velmor_ui/frame_clock.hpp>

namespace velmor::native {

NativeBoundsReporter::NativeBoundsReporter(Callback callback, QWidget* child, QWidget* parent)
    : QWidget(parent), callback_(std::move(callback)), child_(child) {
  if (child_ != nullptr) child_->setParent(this);
  attach();
}

NativeBoundsReporter::~NativeBoundsReporter() { *alive_ = false; }

void NativeBoundsReporter::setCallback(Callback callback) {
  callback_ = std::move(callback);
  attach();
}

// One walk up to the window gives both the offset and whether anything on the way is hidden, so
// the check costs about what a bare mapTo does.
std::optional<QRectF> NativeBoundsReporter::windowRect(const QWidget* widget) {
  QPointF origin(0, 0);
  for (const QWidget* w = widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
    if (w->isHidden()) return std::nullopt;
    origin += w->pos();
  }
  return QRectF(origin, QSizeF(widget->size()));
}

void NativeBoundsReporter::attach() {
  last_.reset();
  schedule();
}

void NativeBoundsReporter::schedule() {
  if (scheduled_) return;
  ui::FrameClock* clock = nullptr;
  try {
    clock = &ui::FrameClock::of(this);
  } catch (const std::logic_error&) {
    return;  // no clock yet: attaching to a window that has one schedules again
  }
  scheduled_ = true;
  clock->afterNextFrame([this, alive = alive_] {
    if (*alive) afterFrame();
  });
}

void NativeBoundsReporter::afterFrame() {
  scheduled_ = false;
  std::optional<QRectF> rect = windowRect(this);
  if (!last_ || *last_ != rect) {
    last_ = rect;
    auto alive = alive_;
    if (callback_) callback_(rect);
    if (!*alive) return;
  }
  schedule();
}

void NativeBoundsReporter::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
}

void NativeBoundsReporter::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) attach();
  QWidget::changeEvent(event);
}

}  // namespace velmor::native
