#pragma once
// Synthetic input of the benches, handed to Qt's window-system interface and delivered
// synchronously, so that hit testing and gesture recognition run as for a device. Devices are
// told apart by their system ids: 42 the playhead drags, 51 the tab taps, 7200 the trackpad.
// "Added" and "removed" only set the device's state: Qt has no such events. A pan-zoom gesture
// becomes native gestures; its accumulated pan and scale turn into per-event deltas.

#include <cstdint>
#include <optional>

#include <QtCore/QPointF>

class QPointingDevice;
class QWidget;

namespace velmor::diagnostics::benches {

enum class BenchPointerPhase : std::uint8_t { added, down, move, up, cancel, removed };

struct BenchPointerEvent {
  BenchPointerPhase phase = BenchPointerPhase::move;
  std::int64_t device = 0;
  std::int64_t pointer = 0;
  QPointF position;  // logical, global
  QPointF delta;
  std::optional<std::int64_t> timestampUs;
};

// Where the benches' pointer events go: the window system, or a test's recorder.
class BenchPointerInput {
 public:
  virtual ~BenchPointerInput() = default;
  virtual void send(const BenchPointerEvent& event) = 0;
};

// The window-system route: a mouse event of the device at the top-level window under the point.
[[nodiscard]] BenchPointerInput& windowSystemPointerInput();

// The device of a system id, made and registered with the window system on first use: 7200 is a
// trackpad, any other a mouse.
[[nodiscard]] const QPointingDevice& benchDevice(std::int64_t systemId);

enum class BenchPanZoomPhase : std::uint8_t { start, update, end };

// A trackpad gesture at a global point; `pan` and `scale` are the gesture's accumulated values
// (an update sends the change since the previous one). Delivered before it returns.
void sendPanZoom(BenchPanZoomPhase phase, QPointF global, QPointF pan = {}, double scale = 1);
// A mouse-wheel scroll of `delta` pixels (Qt's sign) at a global point, with the keyboard's
// current modifiers.
void sendScroll(QPointF global, QPointF delta);
// Presses or releases the left control key in the window system's keyboard state.
void sendControlKey(bool pressed, std::uint64_t timestampMs);

// The last visible top-level window's widget under a global point, or null.
[[nodiscard]] QWidget* topLevelAt(QPointF global);

}  // namespace velmor::diagnostics::benches
