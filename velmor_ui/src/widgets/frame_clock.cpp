/*
 * Runs one-shot callbacks and repeating tickers once per frame, on top of a frame source that
 * reports when a frame has passed. Adding work arms the clock, which registers a single onFrame
 * with the source; onFrame disarms, runs the callbacks, then the tickers, and asks for another
 * frame while tickers remain. Widgets find their clock through a property on their window, or else
 * through the process-wide default.
 */
#include <velmor_ui/frame_clock.hpp>

#include <stdexcept>

#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <velmor_ui_engine/app_host.hpp>

namespace velmor::ui {
namespace {

class HostFrameSource final : public FrameSource {
 public:
  explicit HostFrameSource(ui_engine::AppHost& host) : host_(host) {}
  void addPostFrameCallback(std::function<void()> callback) override {
    host_.addPostFrameCallback(std::move(callback));
  }
  void scheduleFrame() override { host_.scheduleFrame(); }

 private:
  ui_engine::AppHost& host_;
};

// Sees the window's paints; the callbacks run in the turn after the paint, as the engine's do.
class WidgetFrameSource final : public QObject, public FrameSource {
 public:
  explicit WidgetFrameSource(QWidget& window) : window_(&window) { window.installEventFilter(this); }
  ~WidgetFrameSource() override {
    if (window_) window_->removeEventFilter(this);
  }
  void addPostFrameCallback(std::function<void()> callback) override { pending_.push_back(std::move(callback)); }
  void scheduleFrame() override {
    if (window_) window_->update();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Several paints may arrive before the queued call runs; queued_ folds them into one run. The
    // filter returns false so the window still handles its paint.
    if (watched == window_ && event->type() == QEvent::Paint && !pending_.empty() && !queued_) {
      queued_ = true;
      QMetaObject::invokeMethod(this, [this] { runPending(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  void runPending() {
    queued_ = false;
    // The list is emptied before the loop, so a callback that adds another one doesn't disturb the
    // iteration; the new one waits for a later paint.
    auto run = std::move(pending_);
    pending_.clear();
    for (auto& f : run) f();
  }
  QPointer<QWidget> window_;
  std::vector<std::function<void()>> pending_;
  bool queued_ = false;
};

FrameClock*& defaultClock() {
  static FrameClock* clock = nullptr;
  return clock;
}

constexpr const char* kClockProperty = "velmorFrameClock";

}  // namespace

std::unique_ptr<FrameSource> appHostFrameSource(ui_engine::AppHost& host) {
  return std::make_unique<HostFrameSource>(host);
}

std::unique_ptr<FrameSource> widgetFrameSource(QWidget& window) { return std::make_unique<WidgetFrameSource>(window); }

void ManualFrameSource::pumpFrame() {
  auto run = std::move(pending_);
  pending_.clear();
  for (auto& f : run) f();
}

FrameClock::FrameClock(std::unique_ptr<FrameSource> source) : owned_(std::move(source)), source_(owned_.get()) {}
FrameClock::FrameClock(FrameSource& source) : source_(&source) {}
FrameClock::~FrameClock() {
  *alive_ = false;
  if (defaultClock() == this) defaultClock() = nullptr;
}

void FrameClock::arm() {
  if (armed_) return;
  armed_ = true;
  // A borrowed source can outlive the clock, so the lambda shares the alive flag and tests it
  // before touching this.
  source_->addPostFrameCallback([this, alive = alive_] {
    if (*alive) onFrame();
  });
}

void FrameClock::addPostFrameCallback(std::function<void()> callback) {
  callbacks_.push_back(std::move(callback));
  arm();
  source_->scheduleFrame();
}

// Requests no frame itself: the callback waits until something else causes one.
void FrameClock::afterNextFrame(std::function<void()> callback) {
  callbacks_.push_back(std::move(callback));
  arm();
}

FrameClock::TickerId FrameClock::addTicker(Ticker ticker) {
  const TickerId id = nextTicker_++;
  tickers_.emplace(id, std::move(ticker));
  arm();
  source_->scheduleFrame();
  return id;
}

void FrameClock::removeTicker(TickerId id) noexcept { tickers_.erase(id); }

void FrameClock::scheduleFrame() {
  arm();
  source_->scheduleFrame();
}

void FrameClock::onFrame() {
  armed_ = false;
  ++frames_;
  // Callbacks added from here on belong to the next frame.
  auto run = std::move(callbacks_);
  callbacks_.clear();
  const auto now = std::chrono::steady_clock::now();
  // A callback may destroy this clock. The local copy keeps the flag readable afterwards, and the
  // loops return before touching members again.
  auto alive = alive_;
  for (auto& f : run) {
    f();
    if (!*alive) return;
  }
  // Iterating over copied ids lets tickers add or remove others: new ones start next frame,
  // removed ones are skipped.
  std::vector<TickerId> ids;
  for (const auto& [id, _] : tickers_) ids.push_back(id);
  for (const TickerId id : ids) {
    auto it = tickers_.find(id);
    if (it == tickers_.end()) continue;
    // Copied so that a ticker removing itself doesn't destroy the function being run.
    auto ticker = it->second;
    ticker(now);
    if (!*alive) return;
  }
  if (!tickers_.empty()) scheduleFrame();
}

FrameClock& FrameClock::of(const QWidget* widget) {
  if (widget != nullptr) {
    const QVariant v = widget->window()->property(kClockProperty);
    if (v.isValid()) return *static_cast<FrameClock*>(v.value<void*>());
  }
  if (defaultClock() == nullptr) throw std::logic_error("no frame clock is installed for this window");
  return *defaultClock();
}

void FrameClock::installOn(QWidget& window, FrameClock& clock) {
  // Pass the top-level window, since of() looks only there. The property holds a bare pointer, so
  // the clock must outlive every lookup through this window.
  window.setProperty(kClockProperty, QVariant::fromValue(static_cast<void*>(&clock)));
}

void FrameClock::setDefault(FrameClock* clock) noexcept { defaultClock() = clock; }

}  // namespace velmor::ui
