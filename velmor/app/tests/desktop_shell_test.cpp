/*
 * Checks the desktop shell from its layout arithmetic up to real widgets driven by mouse events.
 * The first tests call the layout functions and the two controllers directly, with no window. The
 * shell tests go through ShellPage, which plays the owner: a drag makes the shell call back, the
 * page records the call, stores the value and hands the shell a new configuration, so a resize
 * takes effect through that round trip. The last test resizes a window frame and reads the widths
 * given to its header and content.
 */
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/app_test_support.hpp"
#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::app {
namespace {

// The layout input is filled by position: width, height, sidebar hidden, stored sidebar width,
// resizable, an optional value left empty throughout, assistant floating, and whether timeline
// heights are taken. Swapping two of the flags would still compile.
TEST(DesktopShellLayoutTest, SidebarGutterJunctionAndTimelineFollowTheSize) {
  const struct {
    double width;
    std::optional<double> stored;
    double sidebar;
    std::optional<double> gutterLeft;
  } widths[] = {
      {1000, std::nullopt, 240, 236}, {560, 300, 238, 234},  {520, std::nullopt, 220, std::nullopt},
      {1000, 100, 220, 216},          {1000, 900, 320, 316},
  };
  for (const auto& w : widths) {
    const auto layout = DesktopShellLayout::of({w.width, 800, false, w.stored, true, std::nullopt, false, true});
    EXPECT_EQ(layout.sidebarWidth, w.sidebar) << w.width;
    // A missing gutter is turned into an empty optional, so the row without one is compared like
    // the others.
    EXPECT_EQ(layout.gutter ? std::optional(layout.gutter->left()) : std::nullopt, w.gutterLeft) << w.width;
    EXPECT_EQ(layout.junction.has_value(), w.gutterLeft.has_value()) << w.width;
    if (layout.sidebarCard) {
      // The editor card starts 2 to the right of the sidebar: 242 for a sidebar of 240.
      EXPECT_EQ(layout.editorCard.left(), w.sidebar + 2) << w.width;
    }
  }
  EXPECT_EQ(DesktopShellLayout::of({1000, 800, false, {}, true, {}, false, true}).maximumSidebarWidth, 320);

  // The timeline must leave 182 above it. In a height of 400 that allows 400 - 182 = 218, and a
  // stored 100 is raised to the same 218. A height of 150 has no room, so the result is 0 and not
  // negative. With 800 a stored 250 is kept.
  const struct {
    double height;
    std::optional<double> stored;
    double timeline;
  } heights[] = {{800, std::nullopt, 288}, {400, std::nullopt, 218}, {400, 100, 218},
                 {400, 600, 218},          {150, std::nullopt, 0},   {800, 250, 250}};
  for (const auto& h : heights) {
    EXPECT_DOUBLE_EQ(WorkspaceLayoutMetrics::resolveTimelineHeight(h.stored, h.height), h.timeline) << h.height;
  }
  const auto junction = DesktopShellLayout::of({1000, 800, false, {}, true, {}, false, true}).junction;
  ASSERT_TRUE(junction);
  // The top edge is at 800 - 284 - 10 = 506, so the 10 by 10 square ends at 516. Its left edge is
  // the gutter's, 236.
  EXPECT_EQ(*junction, QRectF(236, 800 - 284 - 10, 10, 10)) << "on the timeline card's top corner";

  // A hidden sidebar keeps its gutter, moved to the left edge, so there is still something to drag
  // it open with.
  const auto hidden = DesktopShellLayout::of({1000, 800, true, {}, true, {}, false, true});
  EXPECT_FALSE(hidden.sidebarCard);
  EXPECT_EQ(hidden.gutter->left(), 0);
  EXPECT_EQ(hidden.editorCard, QRectF(0, 0, 1000, 800));
  EXPECT_FALSE(DesktopShellLayout::of({1000, 800, false, {}, false, {}, false, true}).gutter) << "not resizable";
  EXPECT_FALSE(DesktopShellLayout::of({1000, 800, false, {}, true, {}, false, false}).junction)
      << "no timeline heights taken";

  const auto floating = DesktopShellLayout::of({1000, 800, false, {}, true, {}, true, true});
  EXPECT_FALSE(floating.sidebarCard);
  EXPECT_FALSE(floating.gutter);
  EXPECT_FALSE(floating.junction);
  EXPECT_FALSE(floating.drawerContent);
  // The window is 560 by 640 and sits 12 from the right and bottom edges, at (428, 148). In the
  // 300 by 100 shell below it shrinks to leave 12 on every side: 276 by 76.
  EXPECT_EQ(floating.floatingWindow, QRectF(1000 - 12 - 560, 800 - 12 - 640, 560, 640));
  EXPECT_EQ(DesktopShellLayout::of({300, 100, false, {}, true, {}, true, true}).floatingWindow,
            QRectF(12, 12, 276, 76));
}

// The flag names do not match the surface names: library sets resourcesSelected, and
// resourceLibrary sets librarySelected.
TEST(DesktopContentControllerTest, SettingsReturnToTheSurfaceBeforeThem) {
  async::ManualExecutor executor;
  providers::ProviderContainer container(executor);
  auto& content = container.notifier(desktopContentProvider);
  content.select(DesktopContent::library);
  EXPECT_TRUE(container.read(desktopContentProvider).resourcesSelected);
  EXPECT_FALSE(container.read(desktopContentProvider).librarySelected);
  content.showSettings(2);
  // Settings are already open here and no tab is given. The call must leave tab 2, the request
  // count of 1 and the remembered surface alone; remembering the current surface would make
  // closing lead back to settings.
  content.showSettings();
  EXPECT_EQ(content.surfaceBeforeSettings(), DesktopContent::library) << "a second show keeps the surface to return to";
  content.closeSettings();
  // A copy, so that it can be compared with the state after the second close.
  DesktopContentState state = container.read(desktopContentProvider);
  EXPECT_EQ(state.surface, DesktopContent::library);
  EXPECT_EQ(state.settingsTab, 2);
  EXPECT_EQ(state.settingsRequest, 1);
  EXPECT_TRUE(state.settingsVisited);
  content.closeSettings();
  EXPECT_EQ(container.read(desktopContentProvider), state) << "closing closed settings does nothing";
  content.select(DesktopContent::resourceLibrary);
  EXPECT_TRUE(container.read(desktopContentProvider).librarySelected);
}

// Each mode is switched on while the other is active, in both directions, and the later call wins.
TEST(DesktopWorkspaceControllerTest, FloatingAndFullScreenAreNeverTogether) {
  DesktopWorkspaceController controller;
  int notified = 0;
  controller.addListener([&] { ++notified; });
  controller.setAgentFullscreen(true);
  controller.setAgentFloating(true);
  EXPECT_TRUE(controller.agentFloating());
  EXPECT_FALSE(controller.agentFullscreen());
  controller.toggleFloatingConversation();
  controller.setAgentFullscreen(true);
  EXPECT_FALSE(controller.agentFloating()) << "full screen docks";
  EXPECT_TRUE(controller.agentFullscreen());
  controller.setAgentFloating(true);
  controller.toggleFloatingConversation();
  controller.setAgentFloating(false);
  EXPECT_FALSE(controller.floatingConversation()) << "docking clears the floating conversation";
  // Both modes are off by now, since floating ended full screen and was then switched off itself.
  // The two setters below therefore repeat the current values.
  const int before = notified;
  controller.setAgentFloating(false);
  controller.setAgentFullscreen(false);
  EXPECT_EQ(notified, before) << "a change that takes no effect tells nobody";
}

// The page's side of the shell: it stores what the callbacks say and builds the shell again.
struct ShellPage {
  // First, so the application exists before anything that may need it. The shell is declared last
  // and so destroyed first, while the controller, executor and clock it was built with still
  // exist.
  testing::ApplicationFirst applicationFirst;
  async::ManualExecutor executor;
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  DesktopWorkspaceController controller;
  bool collapsed = false;
  // Empty until the first drag reports a value; until then the shell uses its default size.
  std::optional<double> width;
  std::optional<double> timelineHeight;
  std::vector<std::string> calls;
  std::unique_ptr<DesktopWorkspaceShell> shell;

  ShellPage(int w, int h) {
    testing::ensureApplication();
    // The configuration is built before shell is assigned. That works because the callbacks reach
    // shell through this, and only when they are called.
    shell = std::make_unique<DesktopWorkspaceShell>(controller, config(), nullptr, nullptr, executor, clock);
    shell->resize(w, h);
    shell->show();
  }
  // Reads the stored fields afresh each time, so a callback must store its value before it calls
  // this, or the shell would be given the old one.
  DesktopWorkspaceShell::Config config() {
    DesktopWorkspaceShell::Config c;
    c.sidebarCollapsed = collapsed;
    c.sidebarWidth = width;
    c.timelineHeight = timelineHeight;
    c.onSidebarCollapsedChanged = [this](bool value) {
      calls.push_back(value ? "collapse" : "expand");
      collapsed = value;
      shell->setConfig(config());
    };
    c.onSidebarWidthChanged = [this](double value) {
      // The value is cut to a whole number for the log only; the stored width keeps its fraction.
      calls.push_back("width " + std::to_string(static_cast<int>(value)));
      width = value;
      shell->setConfig(config());
    };
    c.onSidebarResizeEnd = [this] { calls.push_back("end"); };
    c.onTimelineHeightChanged = [this](double value) {
      calls.push_back("timeline " + std::to_string(static_cast<int>(value)));
      timelineHeight = value;
      shell->setConfig(config());
    };
    c.onJunctionResizeEnd = [this] { calls.push_back("junction end"); };
    return c;
  }
  // Looks the widget up by object name on each call and gives null if there is none.
  QWidget* handle(const char* key) { return shell->findChild<QWidget*>(QString::fromLatin1(key)); }
  // Presses the handle at its centre, moves the pointer through `steps` (from the press, on
  // screen: the handle moves under the pointer as the sidebar resizes) and releases it. The events
  // go to the handle itself, which holds the pointer while pressed.
  void drag(const char* key, std::vector<QPoint> steps) {
    QWidget* h = handle(key);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->isVisible()) << key;
    const QPointF start = h->mapToGlobal(QRectF(h->rect()).center());
    send(h, QEvent::MouseButtonPress, start, Qt::LeftButton);
    for (QPoint step : steps) send(h, QEvent::MouseMove, start + step, Qt::LeftButton);
    // No button is held any more once the release is reported, unlike during the press and the
    // moves.
    send(h, QEvent::MouseButtonRelease, start + steps.back(), Qt::NoButton);
  }
  static void send(QWidget* w, QEvent::Type type, QPointF global, Qt::MouseButtons buttons) {
    // The local position is worked out from where the widget is now, so it stays right after an
    // earlier step has moved the handle.
    QMouseEvent event(type, w->mapFromGlobal(global), global, Qt::LeftButton, buttons, Qt::NoModifier);
    // Delivered directly, so the shell's handler has run by the time this returns and no event
    // loop is needed.
    QApplication::sendEvent(w, &event);
  }
};

TEST(DesktopWorkspaceShellTest, DraggingTheGutterCollapsesReopensAndClamps) {
  ShellPage page(1000, 800);
  EXPECT_EQ(page.handle("project-sidebar-resize")->geometry().left(), 236);
  // From 240 the first step gives 240 + 60 = 300. The second gives 240 - 140 = 100, which is under
  // 110, so the width goes back to 240 before the collapse is reported.
  page.drag("project-sidebar-resize", {{60, 0}, {-140, 0}});
  EXPECT_EQ(page.calls, (std::vector<std::string>{"width 300", "width 240", "collapse", "end"}))
      << "below 110 the sidebar collapses and keeps the width it had when the drag began";
  EXPECT_FALSE(page.handle("desktop-chat-card")->isVisible());
  EXPECT_EQ(page.handle("project-sidebar-resize")->geometry().left(), 0);

  page.calls.clear();
  // The drag starts from a closed sidebar at 0. A pull of 150 is past 110 and reopens it, and the
  // width is raised from 150 to the minimum of 220.
  page.drag("project-sidebar-resize", {{150, 0}});
  EXPECT_EQ(page.calls, (std::vector<std::string>{"expand", "width 220", "end"}));
  EXPECT_TRUE(page.handle("desktop-chat-card")->isVisible());
  EXPECT_EQ(page.handle("desktop-chat-card")->width(), 220);

  page.calls.clear();
  // 220 + 180 = 400, cut to 320; the editor card then starts 2 further on, at 322.
  page.drag("project-sidebar-resize", {{180, 0}});
  EXPECT_EQ(page.calls, (std::vector<std::string>{"width 320", "end"})) << "400 is held at the maximum";
  EXPECT_EQ(page.handle("desktop-editor-card")->geometry().left(), 322);
}

TEST(DesktopWorkspaceShellTest, TheJunctionResizesSidebarAndTimelineTogether) {
  ShellPage page(1000, 800);
  // Right by 20 makes the sidebar 240 + 20 = 260, and up by 50 makes the timeline 288 + 50 = 338.
  page.drag("desktop-chat-timeline-junction", {{20, -50}});
  EXPECT_EQ(page.calls, (std::vector<std::string>{"width 260", "timeline 338", "junction end"}));
  page.calls.clear();
  // 338 + 900 is far too tall, so the timeline stops at 800 - 182 = 618. The width is reported as
  // well, although it did not change.
  page.drag("desktop-chat-timeline-junction", {{0, -900}});
  EXPECT_EQ(page.calls, (std::vector<std::string>{"width 260", "timeline 618", "junction end"}))
      << "the timeline leaves 182 above it";
  page.calls.clear();
  page.drag("project-sidebar-resize", {{10, 0}});
  EXPECT_EQ(page.calls.back(), "end") << "a gutter drag after a junction drag ends as a gutter drag";
}

TEST(DesktopWorkspaceShellTest, AFloatingAssistantHidesTheSidebarHandlesAndDrawer) {
  ShellPage page(1000, 800);
  page.shell->setDrawer(new QWidget);
  // Opened before the assistant floats, so the check below is about a drawer that is already open.
  page.shell->openDrawer();
  page.controller.setAgentFloating(true);
  EXPECT_FALSE(page.handle("desktop-chat-card")->isVisible());
  EXPECT_FALSE(page.handle("project-sidebar-resize")->isVisible());
  EXPECT_FALSE(page.handle("desktop-chat-timeline-junction")->isVisible());
  QWidget* floating = page.handle("agent-floating-window");
  ASSERT_TRUE(floating->isVisible());
  // The widget is larger than the window it draws, by 8 at each side, 4 above and 12 below. Its
  // geometry is therefore (420, 144) with a size of 576 by 656.
  EXPECT_EQ(floating->geometry().adjusted(8, 4, -8, -12), QRect(428, 148, 560, 640)) << "within its shadow";
  QWidget* drawerPanel = page.handle("desktop-navigation-drawer-panel");
  for (QWidget* child : drawerPanel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    EXPECT_FALSE(child->isVisible()) << "the drawer is empty while the assistant floats";
  }
  EXPECT_EQ(page.handle("desktop-editor-card")->geometry(), QRect(0, 0, 1000, 800));

  // Docking hides the floating window but does not delete it, so the pointer taken earlier can
  // still be used.
  page.controller.setAgentFloating(false);
  EXPECT_TRUE(page.handle("desktop-chat-card")->isVisible());
  EXPECT_FALSE(floating->isVisible());
}

// The widget counterpart of the 520 row in the layout table: the handles still exist but are
// hidden, and the sidebar stays at 220.
TEST(DesktopWorkspaceShellTest, ANarrowShellHasNoHandles) {
  ShellPage page(520, 600);
  EXPECT_EQ(page.handle("desktop-chat-card")->width(), 220);
  EXPECT_FALSE(page.handle("project-sidebar-resize")->isVisible());
  EXPECT_FALSE(page.handle("desktop-chat-timeline-junction")->isVisible());
}

TEST(DesktopWindowFrameTest, NarrowWindowsScrollTheHeaderRowAndTheContent) {
  testing::ensureApplication();
  auto* header = new QWidget;
  auto* content = new QWidget;
  DesktopWindowFrame frame({}, header, content);
  frame.resize(198, 400);
  frame.show();
  QApplication::processEvents();
  // The container is 48 narrower than the frame: 198 - 48 = 150. That is below the content's
  // minimum of 200, so the content keeps 200 and is scrolled.
  EXPECT_EQ(frame.findChild<QWidget*>(QStringLiteral("desktop-content-container"))->width(), 150);
  EXPECT_EQ(content->width(), 200) << "laid out 200 wide, scrolled across";
  // The header row does not go below 240, and the header sits 8 in from both ends: 240 - 16 = 224.
  EXPECT_EQ(header->parentWidget()->width(), 240);
  EXPECT_EQ(header->geometry().left(), 8);
  EXPECT_EQ(header->width(), 224);
  frame.resize(1000, 400);
  QApplication::processEvents();
  // With enough room neither minimum applies: 1000 - 48 = 952 for the content and 1000 - 16 = 984
  // for the header.
  EXPECT_EQ(content->width(), 952);
  EXPECT_EQ(header->width(), 984);
}

}  // namespace
}  // namespace velmor::app
