/*
 * Synthetic mouse and key events are sent to a source widget, and the callbacks they set off are
 * compared with an expected sequence of log lines. DragWindow builds the window, the source tile
 * and the drop targets, and its targets and the sessions begun by start() write to one shared log,
 * so the order across widgets is checked too. Targets are laid out first, then a drag begins
 * either directly through the session or through a press and move on a drag source. It ends by a
 * release, by Escape or by hiding the window.
 */
#include <velmor/shared/media_asset_drag.hpp>

#include <string>
#include <vector>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/test_application.hpp"

namespace velmor::shared {
namespace {

// A window with a drag source tile at its top left and drop targets laid out in it; every target
// callback is written to the log.
struct DragWindow {
  DragWindow() {
    window.setGeometry(100, 100, 600, 400);
    source = new QWidget(&window);
    source->setGeometry(0, 0, 80, 80);
    window.show();
  }

  // The geometry is relative to the parent, which is the window unless another target is passed
  // for nesting. The callbacks copy name and accepts because they run long after this call has
  // returned.
  MediaAssetDropTarget* target(const std::string& name, QRect geometry, bool accepts, QWidget* parent = nullptr) {
    auto* made =
        new MediaAssetDropTarget({.accepts =
                                      [this, name, accepts](const std::shared_ptr<MediaAssetDrag>& drag) {
                                        log.push_back(name + " accepts? " + drag->mediaId());
                                        return accepts;
                                      },
                                  .onMove =
                                      [this, name](const MediaAssetDragDetails& d) {
                                        log.push_back(name + " move " + std::to_string(int(d.globalPosition.x())) +
                                                      "," + std::to_string(int(d.globalPosition.y())));
                                      },
                                  .onLeave = [this, name] { log.push_back(name + " leave"); },
                                  .onDrop = [this, name](MediaAssetDragDetails d) -> async::Task<void> {
                                    log.push_back(name + " drop " + d.drag->mediaId());
                                    co_return;
                                  }},
                                 new QWidget, parent != nullptr ? parent : &window);
    made->setGeometry(geometry);
    // The window is already on screen by now, and Qt leaves a child added to a visible parent
    // hidden until it is shown.
    made->show();
    return made;
  }

  // Mouse events as the grab delivers them: to the source, with window-relative positions.
  void mouse(QEvent::Type type, QPoint inWindow, Qt::MouseButtons buttons) {
    // Goes through global coordinates so that the local position stays right even when the point
    // is far outside the source, as it is for most of a drag.
    const QPointF global = window.mapToGlobal(QPointF(inWindow));
    QMouseEvent event(type, source->mapFromGlobal(global), global, Qt::LeftButton, buttons, Qt::NoModifier);
    // sendEvent runs the handlers before it returns, so a test can look at the session straight
    // after a move, and the event may live on the stack.
    QApplication::sendEvent(source, &event);
  }
  void moveTo(QPoint inWindow) { mouse(QEvent::MouseMove, inWindow, Qt::LeftButton); }
  void releaseAt(QPoint inWindow) { mouse(QEvent::MouseButtonRelease, inWindow, Qt::NoButton); }
  MediaAssetDragSession* start(const std::shared_ptr<MediaAssetDrag>& drag, QPoint at = {10, 10}) {
    auto* session = MediaAssetDragSession::start(source, drag, "Beach at dusk.mov", window.mapToGlobal(QPointF(at)));
    session->onEnded = [this](bool dropped) { log.push_back(dropped ? "ended dropped" : "ended"); };
    return session;
  }

  // Gives the expected position in the format onMove logs. It is worked out from the window's
  // actual place because a platform need not put the window at the 100, 100 asked for.
  std::string at(int x, int y) const {
    const QPoint global = window.mapToGlobal(QPoint(x, y));
    return std::to_string(global.x()) + "," + std::to_string(global.y());
  }

  // Must stay declared ahead of the window: members are built in this order, and a QWidget needs
  // the QApplication to exist first.
  QApplication& app = testing::testApplication();
  std::vector<std::string> log;  // outlives the window, whose teardown may cancel a drag
  QWidget window;
  QWidget* source;
};

TEST(MediaAssetDrag, TargetsHearEnterMoveLeaveAndDropWhileTheCardFollowsThePointer) {
  DragWindow w;
  w.target("refusing", {100, 0, 100, 100}, false);
  auto* timeline = w.target("timeline", {300, 0, 200, 100}, true);
  auto drag = std::make_shared<MediaAssetDrag>("project-1", "media-7");
  auto* session = w.start(drag);
  EXPECT_EQ(QWidget::mouseGrabber(), w.source) << "the source grabs the mouse";
  ASSERT_NE(session->card(), nullptr);
  EXPECT_TRUE(session->card()->isVisible());
  EXPECT_EQ(session->card()->width(), MediaAssetDragCard::kWidth);

  w.moveTo({150, 50});
  // A second move inside the refusing target: the expected log has a single question for it, so
  // the answer is kept until the pointer leaves. A refusing target also hears neither move nor
  // leave.
  w.moveTo({160, 50});
  EXPECT_EQ(session->card()->pos(), QPoint(160, 50)) << "the card's top-left follows the pointer";
  w.moveTo({350, 20});
  EXPECT_EQ(session->target(), timeline);
  // The timeline shows its own ghost: it hides the card, which stays hidden while the flag is false.
  drag->feedback().set(false);
  // Another move shows that following the pointer does not bring the hidden card back.
  w.moveTo({360, 20});
  EXPECT_FALSE(session->card()->isVisible());
  // No target lies here, so the timeline gets its leave. Coming back at (370, 30) counts as a new
  // entry and asks accepts again.
  w.moveTo({250, 200});
  w.moveTo({370, 30});
  w.releaseAt({380, 30});

  auto at = [&w](int x, int y) { return w.at(x, y); };
  // The release counts as a last move at its own point, hence the entry for (380, 30). The end of
  // the session is logged before the drop callback.
  EXPECT_EQ(w.log,
            (std::vector<std::string>{"refusing accepts? media-7", "timeline accepts? media-7",
                                      "timeline move " + at(350, 20), "timeline move " + at(360, 20), "timeline leave",
                                      "timeline accepts? media-7", "timeline move " + at(370, 30),
                                      "timeline move " + at(380, 30), "ended dropped", "timeline drop media-7"}));
  EXPECT_TRUE(drag->feedback().value()) << "the flag is back to true when the drag ends";
  EXPECT_EQ(MediaAssetDragSession::current(), nullptr);
  EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
}

TEST(MediaAssetDrag, OnlyTheInnermostUncoveredTargetIsHit) {
  DragWindow w;
  auto* outer = w.target("outer", {100, 100, 300, 200}, true);
  // Placed relative to the outer target at (100, 100), so in the window it spans 150 to 250 on
  // both axes. That is why (170, 170) hits it and (110, 110) does not.
  w.target("inner", {50, 50, 100, 100}, true, outer);
  // A blocked region lies over the right half of the outer target.
  auto* cover = new QWidget(&w.window);
  // Spans x from 300 to 400, inside the outer target's 100 to 400. As the window's newest child it
  // is stacked on top, so (350, 150) is within the outer rectangle but gives a leave.
  cover->setGeometry(300, 100, 100, 200);
  cover->show();
  w.start(std::make_shared<MediaAssetDrag>("p", "m"));
  w.moveTo({170, 170});  // inside the inner target
  w.moveTo({110, 110});  // the outer one only
  w.moveTo({350, 150});  // covered
  EXPECT_EQ(w.log, (std::vector<std::string>{"inner accepts? m", "inner move " + w.at(170, 170), "inner leave",
                                             "outer accepts? m", "outer move " + w.at(110, 110), "outer leave"}));
}

TEST(MediaAssetDrag, EscapeCancelsWithALeaveAndNoDrop) {
  DragWindow w;
  w.target("timeline", {100, 0, 200, 100}, true);
  auto drag = std::make_shared<MediaAssetDrag>("p", "m");
  w.start(drag);
  w.moveTo({150, 50});
  drag->feedback().set(false);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The key goes to the window and not to the source, so the drag has to react to keys that arrive
  // outside the source widget.
  QApplication::sendEvent(&w.window, &escape);
  // A release after the cancel must add nothing: the log stays at accepts, move, leave and ended.
  w.releaseAt({150, 50});
  ASSERT_EQ(w.log.size(), 4U);
  EXPECT_EQ(w.log[2], "timeline leave");
  EXPECT_EQ(w.log[3], "ended");
  EXPECT_TRUE(drag->feedback().value());
}

TEST(MediaAssetDrag, HidingTheSourcesWindowCancelsTheDrag) {
  DragWindow w;
  w.target("timeline", {100, 0, 200, 100}, true);
  auto drag = std::make_shared<MediaAssetDrag>("p", "m");
  w.start(drag);
  w.moveTo({150, 50});
  // The test runs no event loop before its check, so the leave and the end have to be logged
  // during hide() itself.
  w.window.hide();
  EXPECT_EQ(w.log, (std::vector<std::string>{"timeline accepts? m", "timeline move " + w.at(150, 50), "timeline leave",
                                             "ended"}));
  EXPECT_EQ(MediaAssetDragSession::current(), nullptr);
}

TEST(MediaAssetDrag, ASourceStartsItsDragOnlyPastTheStartDistance) {
  DragWindow w;
  w.target("timeline", {300, 0, 200, 100}, true);
  // Counts the drags built. It must still be 0 after the press and the small move, and stay at 1
  // however many moves follow the start.
  int made = 0;
  std::vector<bool> ends;
  new MediaAssetDragSource(w.source, {.makeDrag =
                                          [&] {
                                            ++made;
                                            return std::make_shared<MediaAssetDrag>("p", "tile");
                                          },
                                      .cardName = [] { return QString("Tile"); },
                                      .onEnded = [&](bool dropped) { ends.push_back(dropped); }});
  w.mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
  w.moveTo({11, 11});
  EXPECT_EQ(made, 0) << "a jitter is a click";
  EXPECT_EQ(MediaAssetDragSession::current(), nullptr);
  // The threshold is read from Qt because it is a setting of the application. The 2 extra pixels
  // put the pointer past it on x alone.
  w.moveTo({10 + QApplication::startDragDistance() + 2, 10});
  ASSERT_NE(MediaAssetDragSession::current(), nullptr);
  EXPECT_EQ(MediaAssetDragSession::current()->card()->name(), "Tile");
  w.moveTo({350, 50});
  w.releaseAt({350, 50});
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ends, std::vector<bool>{true});
  EXPECT_EQ(w.log.back(), "timeline drop tile");
}

}  // namespace
}  // namespace velmor::shared
