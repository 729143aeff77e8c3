/*
 * Builds mouse and wheel events and delivers them with sendEvent, so the widget has handled each
 * one before the helper returns. Presses and releases share one process-wide record of held
 * buttons, while a move reports what its caller passes. A press therefore needs its release, or
 * later events still carry the button.
 */
#include "views_input.hpp"

#include <cmath>

#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

namespace velmor::timeline_ui::testing {

namespace {
Qt::MouseButtons heldButtons;
}

void mousePress(QWidget& widget, QPointF at, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
  heldButtons |= button;
  QMouseEvent event(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), button, heldButtons, modifiers);
  QApplication::sendEvent(&widget, &event);
}

void mouseMove(QWidget& widget, QPointF to, Qt::MouseButtons held) {
  QMouseEvent event(QEvent::MouseMove, to, widget.mapToGlobal(to), Qt::NoButton, held, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

void mouseRelease(QWidget& widget, QPointF at, Qt::MouseButton button) {
  // Cleared first, as Qt leaves the released button out of a release event's buttons.
  heldButtons &= ~Qt::MouseButtons(button);
  QMouseEvent event(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), button, heldButtons, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

void mouseDrag(QWidget& widget, QPointF from, QPointF to, bool release) {
  mousePress(widget, from);
  const QPointF delta = to - from;
  // A 300 px drag makes 30 moves; a drag of no length still makes one.
  const int steps = std::max(1, static_cast<int>(std::ceil(std::hypot(delta.x(), delta.y()) / 10)));
  for (int i = 1; i <= steps; ++i) mouseMove(widget, from + delta * (static_cast<double>(i) / steps));
  if (release) mouseRelease(widget, to);
}

void wheel(QWidget& widget, QPointF at, double dx, double dy, Qt::KeyboardModifiers modifiers) {
  // Qt counts scrolling away from the user as positive, hence the signs. Fractions of a pixel are
  // cut off.
  const QPoint pixels(static_cast<int>(-dx), static_cast<int>(-dy));
  QWheelEvent event(at, widget.mapToGlobal(at), pixels, pixels, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&widget, &event);
}

QPointingDevice* touchScreen() {
  static QPointingDevice* device = QTest::createTouchDevice();
  return device;
}

}  // namespace velmor::timeline_ui::testing
