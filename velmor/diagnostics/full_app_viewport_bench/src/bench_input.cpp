/*
 * Feeds synthetic pointer, trackpad, wheel and key events into Qt through its window system
 * interface, so they take the route of platform input. Positions are global, and targetAt() finds
 * the visible top-level window under each one; where there is none, the event is dropped. A table
 * of registered devices and the held button state persist between calls, as does the last pan and
 * zoom. Pointer and key events are delivered synchronously, while gestures and scrolls are flushed
 * before their functions return.
 */
#include <velmor/diagnostics/benches/bench_input.hpp>

#include <map>
#include <memory>

#include <QtGui/QGuiApplication>
#include <QtGui/QPointingDevice>
#include <QtGui/QWindow>
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace velmor::diagnostics::benches {

namespace {

// The system id for which stateOf() builds a touchpad with a finger pointer; other ids become a
// mouse. sendPanZoom() uses this device for its gestures.
constexpr std::int64_t kTrackpad = 7200;

// The buttons are kept from one event to the next so that a move sent between down and up still
// reports the left button as held.
struct DeviceState {
  std::unique_ptr<QPointingDevice> device;
  bool present = false;
  Qt::MouseButtons buttons;
};

std::map<std::int64_t, DeviceState>& devices() {
  // The table is allocated once and not deleted, so its devices are not destroyed during static
  // teardown, when the Qt application may already be gone.
  static auto* table = new std::map<std::int64_t, DeviceState>();
  return *table;
}

// Creates and registers the device on first use, then returns the same entry. The reference stays
// valid as later ids are added, since std::map does not move its nodes.
DeviceState& stateOf(std::int64_t systemId) {
  DeviceState& state = devices()[systemId];
  if (state.device) return state;
  const bool trackpad = systemId == kTrackpad;
  const QString name = QStringLiteral("velmor-bench-%1").arg(systemId);
  state.device = std::make_unique<QPointingDevice>(
      name, systemId, trackpad ? QInputDevice::DeviceType::TouchPad : QInputDevice::DeviceType::Mouse,
      trackpad ? QPointingDevice::PointerType::Finger : QPointingDevice::PointerType::Generic,
      QInputDevice::Capability::Position | QInputDevice::Capability::Scroll, trackpad ? 5 : 1, trackpad ? 0 : 3);
  QWindowSystemInterface::registerInputDevice(state.device.get());
  return state;
}

struct Target {
  QWindow* window = nullptr;
  QPointF local;
};

Target targetAt(QPointF global) {
  QWidget* widget = topLevelAt(global);
  if (widget == nullptr || widget->windowHandle() == nullptr) return {};
  QWindow* window = widget->windowHandle();
  return {window, window->mapFromGlobal(global)};
}

ulong stamp(const std::optional<std::int64_t>& timestampUs) {
  // Converts microseconds to whole milliseconds, dropping the remainder: 16700 becomes 16. A
  // missing timestamp becomes 0.
  return timestampUs ? static_cast<ulong>(*timestampUs / 1000) : 0;
}

class WindowSystemPointerInput final : public BenchPointerInput {
 public:
  void send(const BenchPointerEvent& event) override {
    DeviceState& state = stateOf(event.device);
    // Adding or removing a pointer changes only the stored state and sends nothing to Qt. Removal
    // also clears the held buttons, so a device added again starts with none pressed.
    if (event.phase == BenchPointerPhase::added || event.phase == BenchPointerPhase::removed) {
      state.present = event.phase == BenchPointerPhase::added;
      if (!state.present) state.buttons = Qt::NoButton;
      return;
    }
    const Target target = targetAt(event.position);
    if (target.window == nullptr) return;
    QEvent::Type type = QEvent::MouseMove;
    Qt::MouseButton button = Qt::NoButton;
    switch (event.phase) {
      case BenchPointerPhase::down:
        type = QEvent::MouseButtonPress;
        button = Qt::LeftButton;
        // Qt expects the button state as it is after the event, so it is set before a press is
        // sent and cleared before a release.
        state.buttons = Qt::LeftButton;
        break;
      case BenchPointerPhase::up:
      case BenchPointerPhase::cancel:
        // Qt has no pointer cancel for a mouse: a release ends the grab the same way.
        type = QEvent::MouseButtonRelease;
        button = Qt::LeftButton;
        state.buttons = Qt::NoButton;
        break;
      // Remaining phases go out as a mouse move with the buttons currently held.
      default:
        break;
    }
    // Synchronous delivery means the receiving widgets have handled the event when send() returns,
    // which lets a caller check the effect of a move straight away.
    QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
        target.window, stamp(event.timestampUs), state.device.get(), target.local, event.position, state.buttons,
        button, type, QGuiApplication::keyboardModifiers());
  }
};

// Holds the totals from the last update, against which the next one is measured.
struct PanZoomState {
  QPointF pan;
  double scale = 1;
};

PanZoomState& panZoom() {
  static PanZoomState state;
  return state;
}

}  // namespace

// When several visible windows contain the point, the last one in Qt's list is returned. Null
// means none does.
QWidget* topLevelAt(QPointF global) {
  QWidget* found = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->geometry().contains(global.toPoint())) found = widget;
  }
  return found;
}

BenchPointerInput& windowSystemPointerInput() {
  static WindowSystemPointerInput input;
  return input;
}

const QPointingDevice& benchDevice(std::int64_t systemId) { return *stateOf(systemId).device; }

// The caller passes pan and scale as totals since the start of the gesture, while Qt's native
// gestures carry increments, so each update sends the difference from the previous one.
void sendPanZoom(BenchPanZoomPhase phase, QPointF global, QPointF pan, double scale) {
  const QPointingDevice* device = stateOf(kTrackpad).device.get();
  const Target target = targetAt(global);
  if (target.window == nullptr) return;
  PanZoomState& state = panZoom();
  switch (phase) {
    case BenchPanZoomPhase::start:
      state = {};
      QWindowSystemInterface::handleGestureEvent(target.window, 0, device, Qt::BeginNativeGesture, target.local, global,
                                                 2);
      break;
    case BenchPanZoomPhase::update: {
      // Going from scale 1.2 to 1.5 gives a factor of 1.25, sent as a zoom of 0.25. A previous
      // scale of zero cannot be divided by, so that update sends no zoom.
      const double factor = state.scale > 0 ? scale / state.scale : 1;
      const QPointF delta = pan - state.pan;
      state = {pan, scale};
      if (factor != 1) {
        QWindowSystemInterface::handleGestureEventWithRealValue(target.window, 0, device, Qt::ZoomNativeGesture,
                                                                factor - 1, target.local, global, 2);
      }
      QWindowSystemInterface::handleGestureEventWithValueAndDelta(target.window, 0, device, Qt::PanNativeGesture, 0,
                                                                  delta, target.local, global, 2);
      break;
    }
    case BenchPanZoomPhase::end:
      state = {};
      QWindowSystemInterface::handleGestureEvent(target.window, 0, device, Qt::EndNativeGesture, target.local, global,
                                                 2);
      break;
  }
  // Gesture events are queued by default; flushing handles them before the function returns.
  QWindowSystemInterface::flushWindowSystemEvents();
}

void sendScroll(QPointF global, QPointF delta) {
  const Target target = targetAt(global);
  if (target.window == nullptr) return;
  // The delta is rounded to whole units and sent as the wheel angle, with an empty pixel delta.
  const QPoint angle = delta.toPoint();
  QWindowSystemInterface::handleWheelEvent(target.window, 0, QPointingDevice::primaryPointingDevice(), target.local,
                                           global, QPoint(), angle, QGuiApplication::keyboardModifiers());
  QWindowSystemInterface::flushWindowSystemEvents();
}

void sendControlKey(bool pressed, std::uint64_t timestampMs) {
  QWindow* window = QGuiApplication::focusWindow();
  // Without a focused window the first top-level window receives the key. The timestamp here is
  // already in milliseconds, unlike that of pointer events.
  if (window == nullptr && !QGuiApplication::topLevelWindows().isEmpty()) {
    window = QGuiApplication::topLevelWindows().constFirst();
  }
  QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
      window, static_cast<ulong>(timestampMs), pressed ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Control,
      pressed ? Qt::ControlModifier : Qt::NoModifier);
}

}  // namespace velmor::diagnostics::benches
