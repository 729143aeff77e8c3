#pragma once
// Non-client hit testing of a window whose client area covers its caption: a pure function of
// the window's geometry, the header strip and its control regions, giving the Windows hit-test
// codes.
//
// Coordinates: the point, the window rectangle and the view's origin in physical screen pixels;
// the header height and the regions in logical pixels of the view's client area.

#include <span>

#include <velmor_win32/window_messages.hpp>

namespace velmor::dwm {

struct HeaderControlRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool isMaximize = false;
};

struct HitTestFrame {
  win32::RECT window;       // the top-level window
  win32::POINT viewOrigin;  // the view's client (0, 0) on the screen
  unsigned dpi = 96;
  int border = 8;  // resizing border, physical pixels (padded border + sizing frame)
  bool maximized = false;
  bool headerInteractive = true;
  double headerHeight = 46.0;
};

// The padded border plus the sizing frame at `dpi`.
[[nodiscard]] int resizeBorderForDpi(unsigned dpi);

// Borders first (not while maximized), then the header strip: inside it a maximize region gives
// HTMAXBUTTON at once, a plain region HTCLIENT, the rest HTCAPTION. Regions in ascending id order.
[[nodiscard]] win32::LRESULT hitTest(win32::POINT screen, const HitTestFrame& frame,
                                     std::span<const HeaderControlRegion> regions) noexcept;

// True for the eight resizing codes.
[[nodiscard]] constexpr bool isBorderCode(win32::LRESULT code) noexcept {
  return code >= win32::HTLEFT && code <= win32::HTBOTTOMRIGHT;
}

}  // namespace velmor::dwm
