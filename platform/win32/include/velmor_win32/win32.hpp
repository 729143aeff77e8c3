#pragma once
// Windows windowing calls over Qt widgets: a window is a QWidget, its handle an opaque number.
//
// A handle is made for a widget on first ask (`windowFor`) and stays valid for the widget's life;
// it is never reused, so a handle of a destroyed widget stays invalid instead of naming another.
// Every call but `PostMessageW` and `IsWindow` runs on the GUI thread. Posted messages and
// timer ticks are delivered on the GUI thread to the window's procedure (`SetWindowProcedure`;
// without one, `DefWindowProcW`), posted messages in posting order per posting thread.
// Coordinates are physical pixels: Qt's logical pixels times the widget's device pixel ratio.

#include <cstdint>
#include <functional>
#include <string>

// The library's calls are the exported symbols of libvelmor_win32.so.
#define VELMOR_WIN32_EXPORT __attribute__((visibility("default")))

class QWidget;

namespace velmor::win32 {

struct WindowHandle;
using HWND = WindowHandle*;  // never dereferenced
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

struct POINT {
  long x = 0;
  long y = 0;
};
struct RECT {
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;
};

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_TIMER = 0x0113;  // 275; wParam is the timer id
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;

using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// The handle of `widget`, made on first ask (GUI thread). Null for a null widget.
VELMOR_WIN32_EXPORT HWND windowFor(QWidget* widget);
// The widget of a live handle, else null (GUI thread).
VELMOR_WIN32_EXPORT QWidget* widgetFor(HWND window);

// True while the window exists (any thread).
VELMOR_WIN32_EXPORT bool IsWindow(HWND window);
// Queues a message for the window's procedure (any thread); false once the window is gone.
VELMOR_WIN32_EXPORT bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the window's procedure at once; 0 for a window that is gone.
VELMOR_WIN32_EXPORT LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A message number for `name`, the same for every caller of the process: the first use of a name
// takes the next free number from 0xC000 up; 0 for an empty name or once 0xFFFF is passed.
VELMOR_WIN32_EXPORT UINT RegisterWindowMessageW(const std::string& name);

// Replaces the window's procedure and gives the previous one (empty: none, which means
// `DefWindowProcW`).
VELMOR_WIN32_EXPORT WindowProcedure SetWindowProcedure(HWND window, WindowProcedure procedure);
// The default handling: nothing, result 0.
VELMOR_WIN32_EXPORT LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Starts (or restarts) the window's timer `id`, ticking `WM_TIMER` every `elapseMs` (at least
// 1 ms); gives `id`, or 0 when the window is gone, `id` is 0 or the timer cannot start.
VELMOR_WIN32_EXPORT UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void* timerProc = nullptr);
// Stops the timer; false when there was none. A tick already queued is not delivered.
VELMOR_WIN32_EXPORT bool KillTimer(HWND window, UINT_PTR id);

// GA_PARENT: the parent window; GA_ROOT: the top-level window (the window itself when it has no
// parent). Null for a window that is gone.
VELMOR_WIN32_EXPORT HWND GetAncestor(HWND window, UINT flags);
VELMOR_WIN32_EXPORT bool ClientToScreen(HWND window, POINT* point);
VELMOR_WIN32_EXPORT bool GetWindowRect(HWND window, RECT* rect);

// A child widget of `parent` named `className` (its object name), hidden until shown; with
// `procedure` as its window procedure. Null when the parent is gone.
VELMOR_WIN32_EXPORT HWND CreateChildWindow(HWND parent, const std::string& className, WindowProcedure procedure = {});
// Destroys the window and its children; false when it was gone.
VELMOR_WIN32_EXPORT bool DestroyWindow(HWND window);

namespace testing {
// The next `count` calls of PostMessageW fail (return false, deliver nothing).
VELMOR_WIN32_EXPORT void failNextPosts(int count);
// The next `count` calls of SetTimer fail (return 0).
VELMOR_WIN32_EXPORT void failNextSetTimers(int count);
}  // namespace testing

}  // namespace velmor::win32
