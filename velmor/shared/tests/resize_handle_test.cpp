/*
 * Resize handles are driven here with synthetic press, move, release and hover events. The drag
 * tests check how pointer travel becomes new extents, and that the cursor is held until release.
 * The highlight test joins several handles through one shared controller: hover changes are
 * gathered until the next frame, then the boundaries named by the hovered handles light up. Time
 * moves only through the manual executor and frame source, which makes the fade values exact.
 */
#include <velmor/shared/resize_handle.hpp>

#include <cstdlib>
#include <vector>

#include <QtGui/QEnterEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/test_application.hpp"
#include <velmor_async/manual_executor.hpp>

namespace velmor::shared {
namespace {

using namespace std::chrono_literals;

void sendMouse(QWidget* w, QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
  QMouseEvent event(type, local, w->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &event);
}

// Sends two moves, to half the delta and then to all of it, so callbacks can be checked at a
// midpoint as well as at the end. A delta of (20, 30) passes through (10, 15).
void dragBy(QWidget* w, QPointF delta) {
  const QPointF start(5, 5);
  sendMouse(w, QEvent::MouseButtonPress, start, Qt::LeftButton);
  sendMouse(w, QEvent::MouseMove, start + delta / 2, Qt::LeftButton);
  sendMouse(w, QEvent::MouseMove, start + delta, Qt::LeftButton);
  sendMouse(w, QEvent::MouseButtonRelease, start + delta, Qt::NoButton);
}

void hoverOn(QWidget* w, bool on) {
  if (on) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(w, &enter);
  } else {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w, &leave);
  }
}

TEST(WorkspaceResizeHandleDrag, DirectionAndJunction) {
  testing::testApplication();
  async::ManualExecutor executor;
  QWidget window;
  window.resize(600, 400);
  // The new extent is the starting extent plus direction times travel along the axis. With -40
  // that gives 300 - 40 = 260, or 300 + 40 = 340 when the direction is -1; the 7 across the axis
  // is ignored.
  for (const auto& [direction, expected] : {std::pair{1.0, 260.0}, std::pair{-1.0, 340.0}}) {
    std::vector<double> values;
    int ends = 0;
    auto* handle = new WorkspaceResizeHandle({.axis = Qt::Horizontal,
                                              .extent = 300,
                                              .direction = direction,
                                              .onChanged = [&](double v) { values.push_back(v); },
                                              .onEnd = [&] { ++ends; }},
                                             executor, &window);
    handle->setGeometry(295, 0, 10, 400);
    dragBy(handle, QPointF(-40, 7));
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), expected);
    EXPECT_EQ(ends, 1);
    sendMouse(handle, QEvent::MouseButtonRelease, QPointF(1, 1), Qt::NoButton);  // no drag: nothing
    EXPECT_EQ(ends, 1);
    // The callbacks hold references to values and ends, which go out of scope with this iteration,
    // while the window would keep the handle alive for longer.
    delete handle;
  }

  std::vector<std::pair<double, double>> both;
  double width = 0;
  auto* junction = new WorkspaceResizeHandle({.axis = Qt::Horizontal,
                                              .extent = 300,
                                              .direction = 1,
                                              .onChanged = [&](double v) { width = v; },
                                              .secondaryExtent = 200,
                                              .onSecondaryChanged = [&](double h) { both.push_back({width, h}); },
                                              .secondaryDirection = -1},
                                             executor, &window);
  junction->setGeometry(0, 0, 10, 10);
  dragBy(junction, QPointF(20, 30));
  ASSERT_EQ(both.size(), 2U);
  // At half the drag the width is 300 + 10 = 310 and the height, with direction -1, is 200 - 15 =
  // 185. The full drag gives 320 and 170.
  EXPECT_EQ(both[0], std::pair(310.0, 185.0));
  EXPECT_EQ(both[1], std::pair(320.0, 170.0));
}

TEST(WorkspaceResizeHandleDrag, CursorHoldsDuringDrag) {
  testing::testApplication();
  async::ManualExecutor executor;
  QWidget window;
  auto* handle = new WorkspaceResizeHandle({.axis = Qt::Vertical, .onChanged = [](double) {}}, executor, &window);
  handle->setGeometry(0, 100, 400, 10);
  sendMouse(handle, QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton);
  sendMouse(handle, QEvent::MouseMove, QPointF(5, 300), Qt::LeftButton);  // far outside the strip
  // An override cursor applies to the whole application, so it holds while the pointer is off the
  // strip. It has to be taken off again at release or it would stay for every widget.
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::SplitVCursor);
  sendMouse(handle, QEvent::MouseButtonRelease, QPointF(5, 300), Qt::NoButton);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(WorkspaceResizeHandleHighlight, JunctionLightsOthersOncePerFrameAndFades) {
  testing::testApplication();
  async::ManualExecutor executor;
  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  // Declared after the clock it uses, so that it is destroyed first.
  WorkspaceResizeHighlightScope scope(clock);
  auto* inner = new WorkspaceResizeHighlightScope(clock, &scope);  // shares the outer controller
  auto* sidebar = new WorkspaceResizeHandle({.highlightTargets = {WorkspaceResizeBoundary::sidebar}}, executor, inner);
  auto* timeline = new WorkspaceResizeHandle(
      {.axis = Qt::Vertical, .highlightTargets = {WorkspaceResizeBoundary::timeline}}, executor, &scope);
  auto* media = new WorkspaceResizeHandle({.highlightTargets = {WorkspaceResizeBoundary::media}}, executor, &scope);
  auto* junction = new WorkspaceResizeHandle(
      {.highlightTargets = {WorkspaceResizeBoundary::sidebar, WorkspaceResizeBoundary::timeline},
       .onSecondaryChanged = [](double) {}},
      executor, &scope);
  auto* controller = WorkspaceResizeHighlightScope::controllerOf(sidebar);
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller, WorkspaceResizeHighlightScope::controllerOf(timeline));
  int notifications = 0;
  controller->addListener([&] { ++notifications; });

  // Two handles change their hover state before any frame, and the listener must hear of both in a
  // single call once the frame is pumped.
  hoverOn(junction, true);
  hoverOn(media, true);
  EXPECT_EQ(notifications, 0);
  frames.pumpFrame();
  EXPECT_EQ(notifications, 1);
  EXPECT_TRUE(sidebar->lit());
  EXPECT_TRUE(timeline->lit());
  // The sidebar handle is lit through the junction's targets, so being lit and being hovered are
  // separate states.
  EXPECT_FALSE(sidebar->hovered());

  // The fade in: eased, half way at half the time.
  executor.advance(90ms);
  EXPECT_NEAR(sidebar->indicatorOpacity(), 0.5, 1e-9);
  // The second 90 ms completes a fade of 180 ms, where the opacity must be exactly 1.
  executor.advance(90ms);
  EXPECT_EQ(sidebar->indicatorOpacity(), 1.0);

  hoverOn(junction, false);
  hoverOn(media, false);
  frames.pumpFrame();
  // Lighting does not run the other way: hovering the sidebar alone lights neither the junction
  // that names it nor the timeline.
  hoverOn(sidebar, true);
  frames.pumpFrame();
  EXPECT_FALSE(junction->lit());
  EXPECT_FALSE(timeline->lit());
}

}  // namespace
}  // namespace velmor::shared
