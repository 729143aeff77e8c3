#include <velmor_native/native_bounds_reporter.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include <QtCore/QEvent>

#include <velmor_ui/frame_clock.hpp>

namespace velmor::native {

// The reporters waiting for one clock's next frame, checked by one callback. A reporter that goes
// away takes itself out, also while its batch runs.
struct BoundsCheckBatch {
  std::vector<NativeBoundsReporter*> pending;
  std::vector<NativeBoundsReporter*> running;

  static std::map<ui::FrameClock*, BoundsCheckBatch>& all() {
    static std::map<ui::FrameClock*, BoundsCheckBatch> batches;
    return batches;
  }

  static void add(ui::FrameClock& clock, NativeBoundsReporter* reporter) {
    BoundsCheckBatch& batch = all()[&clock];
    batch.pending.push_back(reporter);
    if (batch.pending.size() > 1) return;
    clock.afterNextFrame([clock = &clock] { run(*clock); });
  }

  static void run(ui::FrameClock& clock) {
    BoundsCheckBatch& batch = all()[&clock];
    batch.running = std::move(batch.pending);
    batch.pending.clear();
    for (std::size_t i = 0; i < batch.running.size(); ++i) {
      if (NativeBoundsReporter* reporter = batch.running[i]) reporter->afterFrame();
    }
    batch.running.clear();
  }

  static void remove(ui::FrameClock* clock, NativeBoundsReporter* reporter) {
    const auto it = all().find(clock);
    if (it == all().end()) return;
    std::erase(it->second.pending, reporter);
    std::replace(it->second.running.begin(), it->second.running.end(), reporter,
                 static_cast<NativeBoundsReporter*>(nullptr));
  }
};

NativeBoundsReporter::NativeBoundsReporter(Callback callback, QWidget* child, QWidget* parent)
    : QWidget(parent), callback_(std::move(callback)), child_(child) {
  if (child_ != nullptr) child_->setParent(this);
  attach();
}

NativeBoundsReporter::~NativeBoundsReporter() {
  if (scheduled_) BoundsCheckBatch::remove(clock_, this);
}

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
  ui::FrameClock* clock = nullptr;
  try {
    clock = &ui::FrameClock::of(this);
  } catch (const std::logic_error&) {
    // No clock yet: attaching to a window that has one schedules again.
  }
  if (clock != clock_ && scheduled_) {
    BoundsCheckBatch::remove(clock_, this);
    scheduled_ = false;
  }
  clock_ = clock;
  schedule();
}

void NativeBoundsReporter::schedule() {
  if (scheduled_ || clock_ == nullptr) return;
  scheduled_ = true;
  BoundsCheckBatch::add(*clock_, this);
}

void NativeBoundsReporter::afterFrame() {
  scheduled_ = false;
  // Scheduled before the callback, which may delete this reporter (its destructor then takes it
  // out of the next batch).
  schedule();
  std::optional<QRectF> rect = windowRect(this);
  if (last_ && *last_ == rect) return;
  last_ = rect;
  if (callback_) callback_(rect);
}

void NativeBoundsReporter::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
}

void NativeBoundsReporter::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) attach();
  QWidget::changeEvent(event);
}

}  // namespace velmor::native
