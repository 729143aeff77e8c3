/*
 * Appends one JSON line per traced gesture or wheel event that reaches a window. startGestureTrace
 * installs a filter on the application object; the filter builds the shared fields in head, adds
 * running pan and scale totals or the scroll delta, and lets the event continue. The replay flag
 * changes nothing here but the source label, so a replay has to set it before sending its events.
 */
#include <velmor/diagnostics/benches/gesture_trace.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <QtCore/QMetaEnum>
#include <QtCore/QTimer>
#include <QtGui/QNativeGestureEvent>
#include <QtGui/QPointingDevice>
#include <QtGui/QWheelEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>

#include <velmor_base/json.hpp>

namespace velmor::diagnostics::benches {

namespace {

std::atomic<bool> replaying{false};

// ISO 8601 in UTC with six digits of the second's fraction and a trailing Z.
std::string utcNowToTheMicrosecond() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Flooring instead of truncating keeps the fraction between 0 and 999999 even for times before
  // the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>((now - seconds).count()));
  return std::string(text, length) + fraction;
}

std::string kindName(const QInputDevice* device) {
  if (device == nullptr) return "unknown";
  switch (device->type()) {
    case QInputDevice::DeviceType::TouchPad:
      return "trackpad";
    case QInputDevice::DeviceType::Mouse:
      return "mouse";
    case QInputDevice::DeviceType::TouchScreen:
      return "touch";
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
      return "stylus";
    default:
      return "unknown";
  }
}

// Sees every gesture and wheel event as the window system hands it to its window: one line per
// event, not one per widget it then propagates through.
class GestureTrace final : public QObject {
 public:
  explicit GestureTrace(std::ofstream file) : QObject(qApp), file_(std::move(file)) {
    auto* timer = new QTimer(this);
    // Lines are buffered and flushed once a second, so a crash can lose the most recent ones.
    QObject::connect(timer, &QTimer::timeout, this, [this] { file_.flush(); });
    timer->start(1000);
  }

  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (qobject_cast<QWindow*>(receiver) == nullptr) return false;
    if (event->type() == QEvent::NativeGesture) {
      trace(*static_cast<QNativeGestureEvent*>(event));
    } else if (event->type() == QEvent::Wheel) {
      trace(*static_cast<QWheelEvent*>(event));
    }
    return false;
  }

 private:
  nlohmann::ordered_json head(const QInputEvent& event, const char* type) const {
    nlohmann::ordered_json line;
    line["at"] = utcNowToTheMicrosecond();
    line["type"] = type;
    line["source"] = gestureReplay() ? "protocol-replay" : "driver";
    line["device"] = event.device() != nullptr ? event.device()->systemId() : 0;
    line["kind"] = kindName(event.device());
    line["control"] = event.modifiers().testFlag(Qt::ControlModifier);
    line["meta"] = event.modifiers().testFlag(Qt::MetaModifier);
    return line;
  }

  void trace(const QNativeGestureEvent& event) {
    const QMetaEnum names = QMetaEnum::fromType<Qt::NativeGestureType>();
    const char* type = names.valueToKey(event.gestureType());
    nlohmann::ordered_json line = head(event, type != nullptr ? type : "NativeGesture");
    switch (event.gestureType()) {
      case Qt::BeginNativeGesture:
      case Qt::EndNativeGesture:
        // Cleared at both ends, so totals do not carry over from one gesture to the next. These
        // lines have no pan or scale field.
        pan_ = {};
        scale_ = 1;
        break;
      case Qt::ZoomNativeGesture:
      case Qt::PanNativeGesture:
        // Zoom values are increments and multiply: 0.2 followed by 0.25 gives 1.2 * 1.25 = 1.5.
        // Pan deltas add up, and a line of either type carries both totals.
        if (event.gestureType() == Qt::ZoomNativeGesture) scale_ *= 1 + event.value();
        if (event.gestureType() == Qt::PanNativeGesture) pan_ += event.delta();
        line["pan"] = {pan_.x(), pan_.y()};
        line["scale"] = scale_;
        break;
      default:
        // Other gesture types, such as rotation, are dropped without a line.
        return;
    }
    file_ << line.dump() << '\n';
  }

  void trace(const QWheelEvent& event) {
    nlohmann::ordered_json line = head(event, "Wheel");
    // Devices that give no pixel delta fall back to the angle delta, in eighths of a degree, so
    // the unit of scroll depends on the device; a usual wheel notch is 120.
    const QPointF delta = event.pixelDelta().isNull() ? QPointF(event.angleDelta()) : QPointF(event.pixelDelta());
    line["scroll"] = {delta.x(), delta.y()};
    file_ << line.dump() << '\n';
  }

  std::ofstream file_;
  QPointF pan_;
  double scale_ = 1;
};

}  // namespace

void setGestureReplay(bool value) noexcept { replaying = value; }
bool gestureReplay() noexcept { return replaying; }

void startGestureTrace(const std::filesystem::path& file) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  // Appending keeps the lines of earlier runs.
  std::ofstream stream(file, std::ios::binary | std::ios::app);
  if (!stream) throw std::runtime_error("Cannot open the gesture trace " + file.string());
  // The application is the filter's parent and deletes it at the end. Each call adds another
  // filter, so a second call would trace the same event twice. The application object must exist
  // by now.
  qApp->installEventFilter(new GestureTrace(std::move(stream)));
}

}  // namespace velmor::diagnostics::benches
