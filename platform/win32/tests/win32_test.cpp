/*
 * Checks the handle, message, timer and geometry calls against real Qt widgets and a running event
 * loop. The fixture creates the one QApplication before a test builds its widgets, and clears the
 * failure hooks afterwards. Posted messages and timer ticks arrive only while the loop runs, so
 * the tests wait with spinUntil and check the counts that their window procedures keep.
 */
#include <velmor_win32/win32.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <gtest/gtest.h>

namespace velmor::win32 {
namespace {

// argc and argv are static because QApplication keeps referring to them for as long as it lives.
QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_win32_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own statics are gone by the time function statics are destroyed.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` or 10 s of real time.
bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

struct Win32Fixture : ::testing::Test {
  Win32Fixture() { application(); }
  // The hooks are process-wide counters; a failure that a test requested but did not use up would
  // otherwise hit the next test.
  ~Win32Fixture() override {
    testing::failNextPosts(0);
    testing::failNextSetTimers(0);
  }
};

using Win32Window = Win32Fixture;

TEST_F(Win32Window, PostedMessagesReachTheProcedureInOrderAndFailOnceTheWindowIsGone) {
  // On the heap, because the test itself deletes the window halfway through.
  auto* top = new QWidget;
  HWND window = windowFor(top);
  EXPECT_EQ(windowFor(top), window) << "one handle per widget";
  std::vector<std::pair<UINT, WPARAM>> seen;
  SetWindowProcedure(window, [&](HWND w, UINT m, WPARAM wp, LPARAM) -> LRESULT {
    EXPECT_EQ(w, window);
    seen.emplace_back(m, wp);
    return 0;
  });
  EXPECT_TRUE(PostMessageW(window, WM_APP + 1, 1, 0));
  // The one failure falls on the post with wParam 2, so the procedure sees 1 and then 3.
  testing::failNextPosts(1);
  EXPECT_FALSE(PostMessageW(window, WM_APP + 1, 2, 0)) << "the hook fails one post";
  EXPECT_TRUE(PostMessageW(window, WM_APP + 1, 3, 0));
  EXPECT_TRUE(seen.empty()) << "posting never runs the procedure inside the call";
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::pair<UINT, WPARAM>>{{WM_APP + 1, 1}, {WM_APP + 1, 3}}));

  // A message still queued when the window goes is dropped with it.
  EXPECT_TRUE(PostMessageW(window, WM_APP + 2, 4, 0));
  delete top;
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessageW(window, WM_APP + 1, 5, 0));
  // Runs the loop once more: if message 4 had outlived the window, `seen` would grow to three
  // entries.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(widgetFor(window), nullptr);
  EXPECT_EQ(SetTimer(window, 7, 1), 0u);
}

// Four threads post without pause while the GUI thread deletes the window, which exercises the
// lock between PostMessageW and the port's destructor.
TEST_F(Win32Window, PostsRacingTheWindowsDestructionFailCleanlyOnceItIsGone) {
  auto* top = new QWidget;
  HWND window = windowFor(top);
  std::atomic<int> delivered{0};
  SetWindowProcedure(window, [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    ++delivered;
    return 0;
  });
  std::atomic<bool> gone{false};
  std::atomic<int> lateSuccesses{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (;;) {
        // Read before the post, so a success counts as late only if the post began after the
        // deletion had finished. A post that overlaps the deletion may go either way.
        const bool wasGone = gone.load();
        const bool posted = PostMessageW(window, WM_APP, 0, 0);
        if (wasGone && posted) ++lateSuccesses;
        // A thread ends at its first refused post after the window is gone; refusals before that
        // are simply retried.
        if (wasGone && !posted) return;
      }
    });
  }
  // A thousand deliveries show that the threads are busy posting before the window is deleted
  // under them.
  ASSERT_TRUE(spinUntil([&] { return delivered.load() >= 1000; }));
  delete top;
  // Set only after the delete has returned; set earlier, it would count legitimate posts as late.
  gone = true;
  for (auto& poster : posters) poster.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(lateSuccesses.load(), 0);
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(Win32Window, TimersTickUntilKilled) {
  QWidget top;
  HWND window = windowFor(&top);
  int ticks = 0;
  SetWindowProcedure(window, [&](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
    if (m == WM_TIMER && wp == 0x1234) ++ticks;
    return 0;
  });
  // The first SetTimer uses up the failure, so the call with id 0 is turned down by its own check
  // and the third call succeeds.
  testing::failNextSetTimers(1);
  EXPECT_EQ(SetTimer(window, 0x1234, 1), 0u) << "the hook fails one SetTimer";
  EXPECT_EQ(SetTimer(window, 0, 1), 0u) << "id 0 is no timer";
  ASSERT_EQ(SetTimer(window, 0x1234, 1), 0x1234u);
  ASSERT_TRUE(spinUntil([&] { return ticks >= 3; }));
  EXPECT_TRUE(KillTimer(window, 0x1234));
  // The first call removed the entry, so the second finds no timer with this id.
  EXPECT_FALSE(KillTimer(window, 0x1234));
  const int stopped = ticks;
  // Twenty more milliseconds of loop: a killed 1 ms timer ticks no more.
  QElapsedTimer clock;
  clock.start();
  spinUntil([&] { return clock.elapsed() >= 20; });
  EXPECT_EQ(ticks, stopped);
}

TEST_F(Win32Window, RegisteredMessagesAreOneNumberPerNameFromTheApplicationRange) {
  const UINT first = RegisterWindowMessageW("velmor.test.first");
  // Checks the range and not an exact number, because the number depends on how many names the
  // process has registered before.
  EXPECT_GE(first, 0xC000u);
  EXPECT_LE(first, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageW("velmor.test.first"), first);
  UINT other = 0;
  // Registers from another thread, as the names are shared by the whole process; join() makes
  // `other` readable afterwards.
  std::thread([&] { other = RegisterWindowMessageW("velmor.test.other"); }).join();
  EXPECT_NE(other, first);
  EXPECT_GE(other, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(""), 0u);
}

TEST_F(Win32Window, AncestorsGeometryAndChildWindows) {
  QWidget top;
  top.setGeometry(100, 80, 300, 200);
  auto* inner = new QWidget(&top);
  inner->setGeometry(10, 20, 50, 40);
  top.show();
  HWND root = windowFor(&top);
  HWND view = windowFor(inner);
  EXPECT_EQ(GetAncestor(view, GA_ROOT), root);
  EXPECT_EQ(GetAncestor(view, GA_PARENT), root);
  EXPECT_EQ(GetAncestor(root, GA_ROOT), root);
  EXPECT_EQ(GetAncestor(root, GA_PARENT), nullptr);

  const double ratio = inner->devicePixelRatioF();
  POINT origin{0, 0};
  ASSERT_TRUE(ClientToScreen(view, &origin));
  const QPoint expected = inner->mapToGlobal(QPoint(0, 0));
  // The same rounding as in ClientToScreen, so the test holds at fractional device pixel ratios
  // too.
  EXPECT_EQ(origin.x, std::lround(expected.x() * ratio));
  EXPECT_EQ(origin.y, std::lround(expected.y() * ratio));
  RECT rect;
  ASSERT_TRUE(GetWindowRect(view, &rect));
  // Compares extents, where right minus left is the full width of 50 logical pixels with no
  // missing last pixel.
  EXPECT_EQ(rect.right - rect.left, std::lround(50 * ratio));
  EXPECT_EQ(rect.bottom - rect.top, std::lround(40 * ratio));

  bool childSaw = false;
  // Returns 7, unlike the default handling's 0, so the SendMessageW check below proves that this
  // procedure ran and that its result came back.
  HWND child = CreateChildWindow(view, "VelmorD3D11Preview", [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    childSaw = m == WM_APP;
    return 7;
  });
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(widgetFor(child)->objectName(), "VelmorD3D11Preview");
  EXPECT_EQ(widgetFor(child)->parentWidget(), inner);
  EXPECT_EQ(GetAncestor(child, GA_ROOT), root);
  EXPECT_EQ(SendMessageW(child, WM_APP, 0, 0), 7);
  EXPECT_TRUE(childSaw);
  // `inner` leaves its parent's child list when deleted, so `top` does not delete it again at the
  // end of the test.
  EXPECT_TRUE(DestroyWindow(view)) << "destroys the child with it";
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(DestroyWindow(view));
}

}  // namespace
}  // namespace velmor::win32
