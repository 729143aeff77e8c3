#pragma once
// The window frame: whether the client area covers the caption (a frameless window whose title
// bar the application draws) and the title bar's dark mode.

#include <cstdint>

#include <velmor_win32/win32.hpp>

namespace velmor::dwm {

struct MARGINS {
  int cxLeftWidth = 0;
  int cxRightWidth = 0;
  int cyTopHeight = 0;
  int cyBottomHeight = 0;
};

// A top margin of at least one pixel extends the frame over the caption: the window loses the
// window manager's frame. Zero margins give the frame back. Geometry, window state and visibility
// are kept; a call that changes nothing leaves the window alone. False for a window that is gone
// or is not top-level.
bool DwmExtendFrameIntoClientArea(win32::HWND window, const MARGINS& margins);

inline constexpr std::uint32_t DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
// Only DWMWA_USE_IMMERSIVE_DARK_MODE with a 4-byte BOOL; kept as the window's "immersiveDarkMode"
// property for the title bar to read.
bool DwmSetWindowAttribute(win32::HWND window, std::uint32_t attribute, const void* value, std::uint32_t size);

}  // namespace velmor::dwm
