/*
 * Gives the message numbers and codes that window procedures and callers share, plus two constexpr
 * functions that carry a point through a message's lParam. The functions are inverses of each
 * other for coordinates from -32768 to 32767; beyond that the value wraps, so 40000 comes back as
 * -25536.
 */
#pragma once
// The window messages, hit-test codes and show commands of the top-level window, with the packing
// of a point into a message's lParam (two signed 16-bit halves, x low).

#include <cstdint>

#include <velmor_win32/win32.hpp>

namespace velmor::win32 {

inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_CANCELMODE = 0x001F;
inline constexpr UINT WM_FONTCHANGE = 0x001D;
inline constexpr UINT WM_GETMINMAXINFO = 0x0024;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCCALCSIZE = 0x0083;
inline constexpr UINT WM_NCHITTEST = 0x0084;
inline constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_CAPTURECHANGED = 0x0215;
inline constexpr UINT WM_NCMOUSELEAVE = 0x02A2;
inline constexpr UINT WM_DPICHANGED = 0x02E0;
inline constexpr UINT WM_DWMCOMPOSITIONCHANGED = 0x031E;
inline constexpr UINT WM_DWMCOLORIZATIONCOLORCHANGED = 0x0320;

inline constexpr LRESULT HTTRANSPARENT = -1;
inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTMAXBUTTON = 9;
inline constexpr LRESULT HTLEFT = 10;
inline constexpr LRESULT HTRIGHT = 11;
inline constexpr LRESULT HTTOP = 12;
inline constexpr LRESULT HTTOPLEFT = 13;
inline constexpr LRESULT HTTOPRIGHT = 14;
inline constexpr LRESULT HTBOTTOM = 15;
inline constexpr LRESULT HTBOTTOMLEFT = 16;
inline constexpr LRESULT HTBOTTOMRIGHT = 17;

// ShowWindow takes these; SW_RESTORE and SW_SHOWNORMAL lead to the same call there.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

inline constexpr int SM_CXFRAME = 32;
inline constexpr int SM_CYFRAME = 33;
inline constexpr int SM_CXPADDEDBORDER = 92;

// Each half goes through an unsigned 16-bit value, so a negative x does not spread its sign bits
// into the y half: (-5, 10) gives 0xFFFB and 0x000A, packed as 0x000AFFFB.
[[nodiscard]] constexpr LPARAM pointToLParam(POINT point) noexcept {
  const auto x = static_cast<std::uint16_t>(static_cast<std::int16_t>(point.x));
  const auto y = static_cast<std::uint16_t>(static_cast<std::int16_t>(point.y));
  return static_cast<LPARAM>((static_cast<std::uint32_t>(y) << 16) | x);
}

// The casts to int16_t bring the sign back: 0x000AFFFB splits into 0xFFFB, which is -5, and
// 0x000A, which is 10.
[[nodiscard]] constexpr POINT pointFromLParam(LPARAM lParam) noexcept {
  const auto bits = static_cast<std::uint32_t>(lParam);
  return POINT{static_cast<std::int16_t>(bits & 0xFFFF), static_cast<std::int16_t>(bits >> 16)};
}

}  // namespace velmor::win32
