#pragma once
// Top-level window state, DPI, coordinates and mouse capture over Qt widgets (GUI thread).
//
// DPI is 96 times the widget's device pixel ratio. System metrics are the values of a standard
// frame at that DPI: a padded border and a sizing frame of 4 logical pixels each. The capture is
// one window of the process; taking it from a window, or releasing it, sends that window
// WM_CAPTURECHANGED.

#include <velmor_win32/window_messages.hpp>

namespace velmor::win32 {

VELMOR_WIN32_EXPORT bool IsZoomed(HWND window);
// SW_HIDE, SW_SHOWNORMAL, SW_SHOWMAXIMIZED, SW_MINIMIZE, SW_RESTORE; gives whether the window was visible.
VELMOR_WIN32_EXPORT bool ShowWindow(HWND window, int command);
// 96 for a window that is gone.
VELMOR_WIN32_EXPORT UINT GetDpiForWindow(HWND window);
VELMOR_WIN32_EXPORT int GetSystemMetricsForDpi(int index, UINT dpi);
VELMOR_WIN32_EXPORT bool ScreenToClient(HWND window, POINT* point);
// (number × numerator) / denominator rounded to nearest; -1 for a zero denominator.
VELMOR_WIN32_EXPORT int MulDiv(int number, int numerator, int denominator);

// Gives the window that held the capture before.
VELMOR_WIN32_EXPORT HWND SetCapture(HWND window);
VELMOR_WIN32_EXPORT bool ReleaseCapture();
VELMOR_WIN32_EXPORT HWND GetCapture();

}  // namespace velmor::win32
