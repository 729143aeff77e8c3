/*
 * Checks how a title bar rectangle given in window coordinates reaches a widget inside a pane. The
 * pane subtracts its own offset, passes changes on, and looks again for a rectangle above it when
 * it is moved or shown. The tests read the outcome through boundsOf() on the inner widget, which
 * gives nothing when no widget above provides a rectangle.
 */
#include <velmor/shared/window_header.hpp>

#include <cstdlib>
#include <memory>

#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/test_application.hpp"

namespace velmor::shared {
namespace {

TEST(WindowHeaderPane, RebasesTheTitleBarRectangleAndFollowsIt) {
  testing::testApplication();
  QWidget window;
  WindowHeaderLayout& chrome = WindowHeaderLayout::provide(window, QRectF(862, 0, 138, 38));
  auto* inside = new QWidget;
  auto* pane = new WindowHeaderPane(QPointF(46, 44), inside, &window);
  EXPECT_EQ(WindowHeaderLayout::boundsOf(&window), QRectF(862, 0, 138, 38));
  // The offset is subtracted from the position and the size stays: 862 - 46 = 816 and 0 - 44 =
  // -44.
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), QRectF(816, -44, 138, 38));

  int heard = 0;
  // The listener sits on the layout that `inside` sees, so it counts what reaches the child.
  WindowHeaderLayout::nearest(inside)->changes().addListener([&] { ++heard; });
  chrome.setBounds(QRectF(1062, 0, 138, 38));  // the window grew
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), QRectF(1016, -44, 138, 38));
  chrome.setBounds(QRectF(1062, 0, 138, 38));  // unchanged: nobody hears of it
  EXPECT_EQ(heard, 1);
  pane->setOffset(QPointF(0, 0));
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), QRectF(1062, 0, 138, 38));
}

TEST(WindowHeaderPane, WithoutARectangleAboveTheChildSeesNone) {
  testing::testApplication();
  QWidget plain;
  auto* inside = new QWidget;
  auto* pane = new WindowHeaderPane(QPointF(46, 44), inside, &plain);
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), std::nullopt);

  // Moved under a window chrome, it takes the chrome's rectangle; moved out again, none.
  QWidget window;
  WindowHeaderLayout::provide(window, QRectF(862, 0, 138, 38));
  pane->setParent(&window);
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), QRectF(816, -44, 138, 38));
  pane->setParent(&plain);
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), std::nullopt);

  // A chrome layout taken away leaves none behind.
  auto scope = std::make_unique<QWidget>(&window);
  WindowHeaderLayout* layout = &WindowHeaderLayout::provide(*scope, QRectF(0, 0, 10, 10));
  pane->setParent(scope.get());
  // The nearest provider wins over the window's: 0 - 46 = -46 and 0 - 44 = -44.
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), QRectF(-46, -44, 10, 10));
  delete layout;
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), QRectF(816, -44, 138, 38));  // the window's, next up
  // Back under `plain`, the pane no longer belongs to `scope`, whose destructor would delete it
  // with its other children.
  pane->setParent(&plain);
}

TEST(WindowHeaderPane, BuiltInsideAPageBeforeThePageIsPlacedItFollowsOnceShown) {
  testing::testApplication();
  QWidget window;
  WindowHeaderLayout::provide(window, QRectF(862, 0, 138, 38));
  auto* page = new QWidget;
  auto* frame = new QWidget(page);
  auto* inside = new QWidget;
  new WindowHeaderPane(QPointF(46, 44), inside, frame);
  page->setParent(&window);  // only the page hears of its new parent
  // setParent() hides a widget, so the page needs its own show(). The widgets inside it get their
  // show events only once the window is shown, and that is the pane's chance to find the chrome.
  page->show();
  window.show();
  EXPECT_EQ(WindowHeaderLayout::boundsOf(inside), QRectF(816, -44, 138, 38));
}

}  // namespace
}  // namespace velmor::shared
