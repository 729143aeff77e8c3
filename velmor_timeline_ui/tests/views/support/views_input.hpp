#pragma once
// Real input events for the timeline views: mouse, wheel and touch, sent through the application.

#include <QtCore/QPointF>
#include <QtGui/QPointingDevice>
#include <QtWidgets/QWidget>

namespace velmor::timeline_ui::testing {

void mousePress(QWidget& widget, QPointF at, Qt::MouseButton button = Qt::LeftButton,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// A move with the buttons held (none: a hover).
void mouseMove(QWidget& widget, QPointF to, Qt::MouseButtons held = Qt::LeftButton);
void mouseRelease(QWidget& widget, QPointF at, Qt::MouseButton button = Qt::LeftButton);
// A press, moves in steps of at most 10 px, and a release.
void mouseDrag(QWidget& widget, QPointF from, QPointF to, bool release = true);
// Deltas in the timeline's sense (positive toward the user), sent as Qt's pixel deltas.
void wheel(QWidget& widget, QPointF at, double dx, double dy, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
QPointingDevice* touchScreen();

}  // namespace velmor::timeline_ui::testing
