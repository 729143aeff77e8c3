/*
 * Tests the frame switch and the translation of pointer input on real Qt windows. The frame tests
 * call the DWM functions on widgets and check the flags, geometry, properties and Show events that
 * result. The input test installs a window procedure that answers hit tests from fixed strips and
 * records the other messages, then sends simulated mouse events to the native window and compares
 * the record with an expected sequence. The tests share one application object, made on first use.
 */
#include <velmor_dwm/frame.hpp>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <velmor_dwm/non_client_input.hpp>
#include <velmor_win32/window_state.hpp>

namespace velmor::dwm {
namespace {

using namespace win32;

// QApplication keeps references to argc and argv, so they are static like the object itself, which
// is made once and left undeleted.
QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_dwm_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Counts Show events on the widget it filters. A real flag change hides the window and shows it
// again, so each one adds a Show, while a call that changes nothing adds none.
struct ShowCounter final : QObject {
  int shows = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shows;
    return false;
  }
};

TEST(Frame, TheSwitchKeepsGeometryStateAndVisibilityAndChangesOnlyOnChange) {
  application();
  QWidget window;
  window.setGeometry(10, 10, 640, 360);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ShowCounter counter;
  window.installEventFilter(&counter);
  HWND handle = windowFor(&window);

  // The third margin is the top height, the only one the switch looks at.
  EXPECT_TRUE(DwmExtendFrameIntoClientArea(handle, {0, 0, 1, 0}));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.geometry(), QRect(10, 10, 640, 360));
  EXPECT_EQ(counter.shows, 1);
  EXPECT_TRUE(DwmExtendFrameIntoClientArea(handle, {0, 0, 1, 0}));
  EXPECT_EQ(counter.shows, 1) << "the same margins leave the window alone";

  // Switching while maximized exercises the saved normal geometry: had the zoomed rectangle been
  // kept instead, showNormal would not come back to 640 × 360.
  window.showMaximized();
  // Empty margins have a top height of 0, which brings the system frame back.
  EXPECT_TRUE(DwmExtendFrameIntoClientArea(handle, {}));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.isMaximized());
  window.showNormal();
  EXPECT_EQ(window.geometry().size(), QSize(640, 360));

  QWidget child(&window);
  EXPECT_FALSE(DwmExtendFrameIntoClientArea(windowFor(&child), {0, 0, 1, 0})) << "only top-level windows";
}

TEST(Frame, DarkModeIsAFourByteBool) {
  application();
  QWidget window;
  const std::int32_t on = 1;
  EXPECT_TRUE(DwmSetWindowAttribute(windowFor(&window), DWMWA_USE_IMMERSIVE_DARK_MODE, &on, 4));
  EXPECT_TRUE(window.property("immersiveDarkMode").toBool());
  // Each refusal breaks one condition: here the size is 1 instead of 4, and below the attribute is
  // another number.
  EXPECT_FALSE(DwmSetWindowAttribute(windowFor(&window), DWMWA_USE_IMMERSIVE_DARK_MODE, &on, 1));
  EXPECT_FALSE(DwmSetWindowAttribute(windowFor(&window), 19, &on, 4));
}

// The window's procedure answers the hit test from a table of strips: caption on top, the
// maximize button at the right of it, a border at the left.
struct Recorder {
  std::vector<std::pair<UINT, WPARAM>> messages;
  // The strips are in client coordinates, so the screen point is converted first. The left border
  // is tested before the caption: (3, 20) gives HTLEFT, (100, 20) HTCAPTION and (550, 20)
  // HTMAXBUTTON.
  LRESULT hit(POINT screen, QWidget& window) {
    POINT local = screen;
    ScreenToClient(windowFor(&window), &local);
    if (local.x < 8) return HTLEFT;
    if (local.y < 40) return local.x >= 500 ? HTMAXBUTTON : HTCAPTION;
    return HTCLIENT;
  }
};

TEST(NonClientInput, PressesAndMovesBecomeNonClientMessages) {
  application();
  QWidget window;
  window.setGeometry(10, 10, 640, 360);
  QWidget body(&window);
  body.setGeometry(0, 0, 640, 360);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  NonClientInput input(&window);
  Recorder recorder;
  HWND handle = windowFor(&window);
  SetWindowProcedure(handle, [&](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    // Hit tests are answered without being recorded, since every move and press asks for one.
    if (message == WM_NCHITTEST) return recorder.hit(pointFromLParam(lParam), window);
    recorder.messages.emplace_back(message, wParam);
    // Taking the capture on the press is what makes NonClientInput pass the release on as
    // WM_LBUTTONUP; giving it up there leads to the WM_CAPTURECHANGED in the expected list.
    if (message == WM_NCLBUTTONDOWN && wParam == static_cast<WPARAM>(HTMAXBUTTON)) SetCapture(handle);
    if (message == WM_LBUTTONUP) ReleaseCapture();
    return 0;
  });
  QWindow* native = window.windowHandle();
  QTest::mouseMove(native, QPoint(100, 20));
  // From the caption strip into the client area, which yields the first WM_NCMOUSELEAVE.
  QTest::mouseMove(native, QPoint(100, 200));
  QTest::mousePress(native, Qt::LeftButton, {}, QPoint(550, 20));
  // Let go at y 200, over the client area, yet still sent to the procedure because it holds the
  // capture.
  QTest::mouseRelease(native, Qt::LeftButton, {}, QPoint(550, 200));
  QTest::mousePress(native, Qt::LeftButton, {}, QPoint(100, 200));
  QTest::mouseRelease(native, Qt::LeftButton, {}, QPoint(100, 200));
  // The pointer arrives over the maximize button before the press.
  const std::vector<std::pair<UINT, WPARAM>> expected = {
      {WM_NCMOUSEMOVE, HTCAPTION},
      {WM_NCMOUSELEAVE, 0},
      {WM_NCMOUSEMOVE, HTMAXBUTTON},
      {WM_NCLBUTTONDOWN, HTMAXBUTTON},
      {WM_LBUTTONUP, 0},
      {WM_CAPTURECHANGED, 0},
      {WM_NCMOUSELEAVE, 0},
  };
  EXPECT_EQ(recorder.messages, expected) << "client presses send nothing";

  // An x of 3 lies inside the 8 pixel strip that answers HTLEFT.
  QTest::mouseMove(native, QPoint(3, 200));
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::SizeHorCursor) << "a resize cursor over the left border";
  QTest::mouseMove(native, QPoint(300, 200));
  // A null cursor shows that the one override set over the border was taken off the stack again.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // The procedure only records the double click and returns 0, so the maximizing comes from
  // NonClientInput itself.
  QTest::mouseDClick(native, Qt::LeftButton, {}, QPoint(100, 20));
  EXPECT_TRUE(window.isMaximized()) << "a caption double click maximizes";
}

}  // namespace
}  // namespace velmor::dwm
