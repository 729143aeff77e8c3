/*
 * Runs the editor's window chrome against the in-process plug-in and compares the calls it sends
 * with the state its widgets show. A chrome first builds its page for the standard frame and
 * builds it again once the plug-in has accepted the configuration, so tests settle before they
 * look at the result. Sessions compete for one window, and the newest living one is active. The
 * later tests cover the header's control rectangles, the padding beside the caption buttons and a
 * fullscreen session that has no handler on the native side.
 */
#include <QtTest/QTest>
#include <QtWidgets/QStackedWidget>
#include <gtest/gtest.h>

#include "support/native_test_host.hpp"
#include <velmor/shared/window_header.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_native/native_fullscreen_session.hpp>

namespace velmor::native {
namespace {

using testing::describe;
using testing::NativeTestHost;

// Notes the flag of each page build in order, so {false, true} means one build on the standard
// frame and one integrated. The builder keeps a pointer to this object, which must outlive the
// chrome using it.
struct ChromePage {
  std::vector<bool> builds;
  EditorWindowChrome::PageBuilder builder() {
    return [this](bool integrated) {
      builds.push_back(integrated);
      return new QWidget;
    };
  }
};

// Looks through the whole widget tree by object name and returns null when no button matches, as
// on a chrome without caption buttons.
QAbstractButton* button(QWidget& chrome, const char* key) {
  return chrome.findChild<QAbstractButton*>(QString::fromLatin1(key));
}

struct WindowChrome : ::testing::Test {
  NativeTestHost native;
  QWidget& window() { return *native.host.viewWidget; }
  // Settles before returning, so the plug-in's answer has arrived and the caller gets the chrome
  // in its integrated state.
  std::unique_ptr<EditorWindowChrome> chrome(ChromePage& page, double height = 44) {
    auto made = std::make_unique<EditorWindowChrome>(height, page.builder(), &window());
    made->setGeometry(0, 0, 1000, 600);
    made->show();
    native.settle();
    return made;
  }
};

TEST_F(WindowChrome, ASecondPageTakesTheChromeOverAndGivesItBackWhenDisposed) {
  ChromePage editing;
  auto first = chrome(editing);
  EXPECT_TRUE(first->integrated());
  EXPECT_EQ(editing.builds, (std::vector<bool>{false, true}));
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window")),
            (std::vector<std::string>{"configureChrome {enabled:true headerHeight:44 interceptClose:false "
                                      "headerInteractive:true}"}));
  ChromePage settings;
  // Both pages still exist here; the later session becomes active and the earlier one waits
  // instead of ending.
  auto second = chrome(settings);
  EXPECT_TRUE(second->session()->isActive());
  EXPECT_FALSE(first->session()->isActive());
  native.messenger.take();
  second.reset();
  native.settle();
  EXPECT_TRUE(first->session()->isActive());
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window")),
            (std::vector<std::string>{"configureChrome {enabled:true headerHeight:44 interceptClose:false "
                                      "headerInteractive:true}"}))
      << "the first page's session asks again";
  // The last page goes with no successor. Its switch-off is delayed, so the channel must be empty
  // now and hold the call after settle(), which leaves room for another page to take over within
  // the same task.
  first.reset();
  EXPECT_TRUE(native.messenger.take("velmor_native/window").empty()) << "switched off after the current task";
  native.settle();
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window")),
            (std::vector<std::string>{"configureChrome {enabled:false}"}));
}

TEST_F(WindowChrome, APageBehindAModalRouteStopsDraggingTheWindow) {
  ChromePage editing;
  auto page = chrome(editing);
  native.messenger.take();
  bool modalOnTop = true;
  // The test is evaluated inside this call, while modalOnTop is still true, which gives the
  // "false" message. The flag is then flipped and routesChanged() asks again, which gives "true";
  // had the first answer been put off until settle(), it would be missing.
  EditorWindowChrome::setRouteTest([&](const QWidget*) { return !modalOnTop; });
  modalOnTop = false;
  EditorWindowChrome::routesChanged();
  native.settle();
  // The route test is static and refers to a local of this test, so it is cleared before that
  // local goes.
  EditorWindowChrome::setRouteTest({});
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window")),
            (std::vector<std::string>{"setHeaderInteractive false", "setHeaderInteractive true"}));
}

TEST_F(WindowChrome, CaptionButtonsSendTheirCommandsAndFollowTheWindowState) {
  ChromePage editing;
  auto page = chrome(editing);
  auto* maximize = button(*page, "window-maximize");
  ASSERT_NE(maximize, nullptr);
  EXPECT_EQ(maximize->toolTip(), QStringLiteral("Maximize"));
  EXPECT_EQ(button(*page, "window-minimize")->toolTip(), QStringLiteral("Minimize"));
  EXPECT_EQ(button(*page, "window-close")->toolTip(), QStringLiteral("Close"));
  EXPECT_EQ(button(*page, "window-close")->size(), QSize(46, 38));
  // Three buttons of 46 make 138, placed at the right end of the 1000 wide chrome: 1000 - 138 =
  // 862.
  EXPECT_EQ(page->captionControls()->geometry(), QRect(862, 0, 138, 38));
  native.messenger.take();
  QTest::mouseClick(maximize, Qt::LeftButton);
  native.settle();
  ASSERT_TRUE(native.host.top.isMaximized());
  // The window stand-in sends no size messages, so the plug-in reports the state with its next
  // configuration.
  page->setHeaderHeight(46);
  native.settle();
  EXPECT_TRUE(page->session()->maximized()) << "the plug-in reported the maximized window";
  EXPECT_EQ(maximize->toolTip(), QStringLiteral("Restore"));
  // The tooltip changed to Restore, but the command stays toggleMaximize, which is why it appears
  // twice in the list below. The three clicks share one settle() and must still arrive in order.
  QTest::mouseClick(maximize, Qt::LeftButton);
  QTest::mouseClick(button(*page, "window-minimize"), Qt::LeftButton);
  QTest::mouseClick(button(*page, "window-close"), Qt::LeftButton);
  native.settle();
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window")),
            (std::vector<std::string>{"toggleMaximize",
                                      "configureChrome {enabled:true headerHeight:46 interceptClose:false "
                                      "headerInteractive:true}",
                                      "toggleMaximize", "minimize", "close"}));
}

TEST_F(WindowChrome, ALateReplyAfterAReconfigureIsIgnored) {
  ChromePage editing;
  auto page = chrome(editing);
  ASSERT_TRUE(page->integrated());
  const int before = page->session()->generation();
  int changes = 0;
  page->session()->changes().addListener([&] { ++changes; });
  page->setHeaderHeight(-1);  // refused natively: its reply is an error, which would read as false
  page->setHeaderHeight(48);
  native.settle();
  // Each height starts a new generation, the refused one included. The reply to -1 belongs to
  // before + 1 while before + 2 is already current, so its error must not switch the page back to
  // the standard frame or notify listeners.
  EXPECT_EQ(page->session()->generation(), before + 2);
  EXPECT_TRUE(page->integrated());
  EXPECT_EQ(changes, 0) << "the refused height's reply came first and was stale";
  EXPECT_EQ(editing.builds, (std::vector<bool>{false, true}));
}

// Builds its own host rather than using the fixture, whose host registers the plug-in.
TEST(WindowChromeWithoutPlugIn, StaysOnTheStandardFrameWithoutCaptionButtons) {
  NativeTestHost native(false);
  ChromePage editing;
  auto page = std::make_unique<EditorWindowChrome>(44, editing.builder(), native.host.viewWidget);
  native.settle();
  EXPECT_FALSE(page->integrated());
  EXPECT_EQ(page->captionControls(), nullptr);
  // A single build: without an accepting reply there is no second, integrated one.
  EXPECT_EQ(editing.builds, (std::vector<bool>{false}));
  EXPECT_EQ(shared::WindowHeaderLayout::boundsOf(page->page()), std::nullopt);
  EXPECT_NO_THROW(page->session()->perform(WindowCaptionCommand::close).detach());
  page.reset();
  native.settle();
}

TEST_F(WindowChrome, HeaderControlsReportTheirRectangleAndNoneWhileOffstage) {
  auto* stack = new QStackedWidget(&window());
  stack->setGeometry(0, 0, 600, 44);
  auto* first = new QWidget;
  auto* second = new QWidget;
  stack->addWidget(first);
  stack->addWidget(second);
  // Placed on the page that is not current, so the region exists with a valid geometry and still
  // has nothing to report.
  auto* region = new HeaderControlRegion(new QWidget, HeaderControlRole::control, second);
  region->setGeometry(100, 4, 80, 36);
  stack->show();
  native.frame();
  EXPECT_EQ(region->reported(), std::nullopt) << "the second page is not shown";
  EXPECT_TRUE(native.messenger.take("velmor_native/window_controls").empty());
  stack->setCurrentIndex(1);
  native.frame();
  const std::string shown =
      "setHeaderControlRegion {id:" + region->id() + " role:control rect:{x:100 y:4 width:80 height:36}}";
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window_controls")), (std::vector<std::string>{shown}));
  // A frame after each switch lets the hiding be reported before the page returns; the region
  // keeps its id through both reports.
  stack->setCurrentIndex(0);
  native.frame();
  stack->setCurrentIndex(1);
  native.frame();
  const std::string removed = "setHeaderControlRegion {id:" + region->id() + " role:control rect:null}";
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window_controls")),
            (std::vector<std::string>{removed, shown}));
  // Copied because the expected text is built after the region has been deleted.
  const std::string id = region->id();
  // No frame follows, so both calls must go out at once: the new role with the old rectangle, then
  // a null rectangle from the destructor, which already carries the new role.
  region->setRole(HeaderControlRole::maximize);
  delete region;
  EXPECT_EQ(describe(native.messenger.take("velmor_native/window_controls")),
            (std::vector<std::string>{
                "setHeaderControlRegion {id:" + id + " role:maximize rect:{x:100 y:4 width:80 height:36}}",
                "setHeaderControlRegion {id:" + id + " role:maximize rect:null}"}));
  delete stack;
}

TEST(WindowHeaderPadding, KeepsContentClearOfTheCaptionButtons) {
  plugin_testing::scaledApplication();
  struct Case {
    QRectF caption;
    double padding;
    bool childShown;
  };
  // The padding runs from the caption's left edge to the right end of the 1000 wide header: 1000 -
  // 862 = 138. A caption starting at 0 leaves no room, so the child is hidden, and one starting at
  // -20 is capped at 1000 instead of giving 1020. A caption whose top is 4 rather than 0 takes no
  // padding.
  const Case cases[] = {
      {QRectF(862, 0, 138, 38), 138, true},
      {QRectF(0, 0, 138, 38), 1000, false},
      {QRectF(-20, 0, 200, 38), 1000, false},
      {QRectF(862, 4, 138, 38), 0, true},
  };
  for (const Case& c : cases) {
    QWidget scope;
    scope.resize(1000, 100);
    scope.show();
    shared::WindowHeaderLayout::provide(scope, c.caption);
    auto* child = new QWidget;
    auto* padding = new WindowHeaderPadding(child, &scope);
    padding->show();
    padding->setGeometry(0, 0, 1000, 44);
    EXPECT_EQ(padding->rightPadding(), c.padding) << c.caption.left() << "," << c.caption.top();
    EXPECT_EQ(child->isVisibleTo(&scope), c.childShown) << c.caption.left();
    // The width is checked just where the child is shown: 862 beside the buttons, 1000 without
    // padding.
    if (c.childShown) {
      EXPECT_EQ(child->width(), 1000 - c.padding);
    }
  }
  QWidget plain;
  plain.show();
  auto* child = new QWidget;
  auto* padding = new WindowHeaderPadding(child, &plain);
  padding->show();
  padding->setGeometry(0, 0, 1000, 44);
  EXPECT_EQ(child->width(), 1000) << "no rectangle: the child unchanged";
}

TEST(NativeFullscreen, HasNoNativeSideAndSendsNothingWhenDisposedWithoutRestoring) {
  NativeTestHost native;
  native.messenger.take();
  NativeFullscreenSession session([] {});
  EXPECT_TRUE(session.binding().isOwner());
  bool failedAsMissing = false;
  // The session and the flag are passed as parameters, not captured. Captures would live in the
  // temporary lambda, which is gone at the end of this statement while the coroutine may still be
  // waiting; references to the test's locals stay valid.
  [](NativeFullscreenSession& s, bool& missing) -> async::Task<void> {
    try {
      co_await s.setFullscreen(true);
    } catch (const ui_engine::MissingHandlerException&) {
      missing = true;
    }
  }(session, failedAsMissing)
                                                       .detach();
  native.settle();
  EXPECT_TRUE(failedAsMissing);
  // Removes the fullscreen request itself, so the last check sees just what dispose(false) sends.
  native.messenger.take();
  session.dispose(false);
  native.settle();
  EXPECT_FALSE(session.binding().hasOwner());
  EXPECT_TRUE(native.messenger.take("velmor_native/fullscreen").empty());
}

}  // namespace
}  // namespace velmor::native
