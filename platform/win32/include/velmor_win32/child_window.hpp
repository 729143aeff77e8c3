#pragma once
// Child windows that show pixels of their own over the parent's widgets: window regions,
// placement, showing without activation, and the hand-over of a presented image.
//
// Coordinates are physical pixels of the parent's client area; the widget is placed at them
// divided by the parent's device pixel ratio. A region is the window's rectangle minus holes, in
// the window's own physical coordinates; what lies outside it shows the widgets beneath. Pointer
// input always passes through a window made by `CreateOverlayChildWindow`. GUI thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <velmor_win32/win32.hpp>
#include <velmor_win32/window_state.hpp>

namespace velmor::win32 {

inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;

// A rectangle minus holes (CreateRectRgn, then CombineRgn with RGN_DIFF per hole).
struct Region {
  RECT bounds;
  std::vector<RECT> holes;
};

// A window class registered once per process; false for an empty name.
VELMOR_WIN32_EXPORT bool RegisterWindowClass(const std::string& className);
// A hidden child of `parent` of a registered class that never takes the focus, is shown without
// activation, lets pointer input through and paints its presented image opaque. Null when the
// parent is gone or the class is unknown.
VELMOR_WIN32_EXPORT HWND CreateOverlayChildWindow(HWND parent, const std::string& className,
                                                  WindowProcedure procedure = {});
// Cuts the window to `region`; false for a window that is gone.
VELMOR_WIN32_EXPORT bool SetWindowRgn(HWND window, const Region& region);
// Places the window (HWND_TOP: raised over its siblings); SWP_SHOWWINDOW shows it.
VELMOR_WIN32_EXPORT bool SetWindowPos(HWND window, long left, long top, long width, long height, UINT flags);
[[nodiscard]] VELMOR_WIN32_EXPORT bool IsWindowVisible(HWND window);
// Hands a presented B8G8R8A8 image (rows `rowPitch` bytes apart) to the window, which shows it
// from its next paint; false for a window that is gone. Without `owner` the pixels are copied;
// with it the window shows them in place and keeps `owner` until the next image, so the caller
// must not write them before presenting another one (a flip chain's front buffer).
VELMOR_WIN32_EXPORT bool PresentWindowImage(HWND window, const std::uint8_t* pixels, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t rowPitch,
                                            std::shared_ptr<const void> owner = nullptr);

}  // namespace velmor::win32
