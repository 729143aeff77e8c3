/*
 * Checks the hit-test codes on a sample window at 144 DPI, where one logical pixel is 1.5 physical
 * ones, so that mixing the two units would change the results. A helper builds the frame, and the
 * tests then change the fields they are about. The last test covers packing signed screen points
 * into a message parameter and back.
 */
#include <velmor_dwm/hit_test.hpp>

#include <vector>

#include <gtest/gtest.h>

namespace velmor::dwm {
namespace {

using namespace win32;

// A 1920×1080 window at (15, 15) at 144 DPI, its view filling the client area.
HitTestFrame frameAt144() {
  HitTestFrame frame;
  frame.window = RECT{15, 15, 1935, 1095};
  frame.viewOrigin = POINT{15, 15};
  frame.dpi = 144;
  // The border is 12 pixels here, so the inner rectangle runs from 27 up to but not including 1923
  // across, and from 27 to 1083 down.
  frame.border = resizeBorderForDpi(144);
  // 44 logical pixels are 66 physical ones, so the header covers the rows from 15 to 80.
  frame.headerHeight = 44;
  return frame;
}

TEST(HitTest, BorderIsEightLogicalPixelsOfPaddedBorderAndFrame) {
  EXPECT_EQ(resizeBorderForDpi(96), 8);
  EXPECT_EQ(resizeBorderForDpi(144), 12);
}

TEST(HitTest, CodesAcrossTheWindow) {
  // The maximize region lies within the second plain one and after it in the list, so it must win
  // over a hit already found. In screen pixels it spans 330 to 360, and the plain one 315 to 375.
  const std::vector<HeaderControlRegion> regions = {
      {100, 0, 40, 44, false},  // a plain button
      {200, 0, 40, 44, false},  // plain, under the maximize region
      {210, 0, 20, 44, true},   // maximize
      {300, 0, 0, 44, false},   // width 0: never hit
  };
  struct Case {
    const char* name;
    POINT point;
    LRESULT code;
  };
  // The region cases use y 45, which is past the top border and 20 logical pixels into the header.
  // The zero-width case lands exactly on its region's left edge, 15 + 1.5 × 300 = 465, and still
  // misses.
  const HitTestFrame frame = frameAt144();
  // Logical x converts as 15 + 1.5 × lx.
  const Case cases[] = {
      {"header 60 px below the top (40 logical)", {615, 75}, HTCAPTION},
      {"67 px below the top (44.7 logical)", {615, 82}, HTCLIENT},
      {"plain region", {15 + 150 + 15, 45}, HTCLIENT},
      {"maximize over plain", {15 + 330, 45}, HTMAXBUTTON},
      {"plain part outside maximize", {15 + 302, 45}, HTCLIENT},
      {"zero-width region", {15 + 450, 45}, HTCAPTION},
      {"top-left corner", {16, 16}, HTTOPLEFT},
      {"top edge", {600, 20}, HTTOP},
      {"top-right corner", {1930, 20}, HTTOPRIGHT},
      {"left edge", {20, 500}, HTLEFT},
      {"right edge", {1925, 500}, HTRIGHT},
      {"bottom-left", {20, 1090}, HTBOTTOMLEFT},
      {"bottom", {600, 1090}, HTBOTTOM},
      {"bottom-right", {1930, 1090}, HTBOTTOMRIGHT},
      {"inside the border (right edge exclusive)", {1935 - 13, 500}, HTCLIENT},
      {"body", {600, 600}, HTCLIENT},
  };
  for (const auto& c : cases) EXPECT_EQ(hitTest(c.point, frame, regions), c.code) << c.name;
}

TEST(HitTest, MaximizedHasNoBordersAndAnInactiveHeaderIsClient) {
  HitTestFrame frame = frameAt144();
  frame.maximized = true;
  // With the borders skipped, the point is 0.67 logical pixels into the header, and no region
  // covers it.
  EXPECT_EQ(hitTest({16, 16}, frame, {}), HTCAPTION) << "the corner is header, not a border";
  EXPECT_EQ(hitTest({20, 500}, frame, {}), HTCLIENT);
  frame.maximized = false;
  frame.headerInteractive = false;
  EXPECT_EQ(hitTest({615, 75}, frame, {}), HTCLIENT);
  // The border is tested before the header switch is looked at, so an inactive header does not
  // stop resizing.
  EXPECT_EQ(hitTest({16, 16}, frame, {}), HTTOPLEFT) << "borders stay";
}

TEST(HitTest, AboveTheViewIsClient) {
  HitTestFrame frame = frameAt144();
  // The view starts 45 pixels below the window's top, leaving a gap between border and header. Row
  // 40 is past the border, which ends at 27, but has a negative logical y; row 61 is just inside
  // the header.
  frame.viewOrigin = POINT{15, 60};
  EXPECT_EQ(hitTest({600, 40}, frame, {}), HTCLIENT);
  EXPECT_EQ(hitTest({600, 61}, frame, {}), HTCAPTION);
}

TEST(HitTest, LParamPointsKeepTheirSign) {
  // Each coordinate travels in 16 bits, so the last pair is the extreme of the range. Reading the
  // halves as unsigned would turn -5 into 65531.
  for (const POINT p : {POINT{0, 0}, POINT{-5, 7}, POINT{1935, -1}, POINT{32767, -32768}}) {
    const POINT back = pointFromLParam(pointToLParam(p));
    EXPECT_EQ(back.x, p.x);
    EXPECT_EQ(back.y, p.y);
  }
}

}  // namespace
}  // namespace velmor::dwm
