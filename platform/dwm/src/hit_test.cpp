/*
 * Classifies a screen point against a window's geometry, first by the resizing border and then by
 * the header strip, keeping no state. The border is compared in physical pixels; the header and
 * its regions are compared in logical pixels, after division by the DPI scale.
 */
#include <velmor_dwm/hit_test.hpp>

#include <velmor_win32/window_state.hpp>

namespace velmor::dwm {
namespace {

using namespace win32;

// 0 when the point is inside the resizing border's inner rectangle.
LRESULT borderCode(POINT p, const HitTestFrame& frame) noexcept {
  const RECT& r = frame.window;
  const bool leftOk = p.x >= r.left + frame.border;
  const bool rightOk = p.x < r.right - frame.border;
  if (p.y < r.top + frame.border) return !leftOk ? HTTOPLEFT : rightOk ? HTTOP : HTTOPRIGHT;
  if (p.y >= r.bottom - frame.border) return !leftOk ? HTBOTTOMLEFT : rightOk ? HTBOTTOM : HTBOTTOMRIGHT;
  if (!leftOk) return HTLEFT;
  if (!rightOk) return HTRIGHT;
  return 0;
}

}  // namespace

int resizeBorderForDpi(unsigned dpi) {
  return GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi) + GetSystemMetricsForDpi(SM_CXFRAME, dpi);
}

LRESULT hitTest(POINT screen, const HitTestFrame& frame, std::span<const HeaderControlRegion> regions) noexcept {
  if (!frame.maximized) {
    if (const LRESULT code = borderCode(screen, frame)) return code;
  }
  if (!frame.headerInteractive) return HTCLIENT;
  const double scale = frame.dpi / 96.0;
  const double ly = (screen.y - frame.viewOrigin.y) / scale;
  // The negated form also sends a NaN to the client, which a dpi of 0 gives on the view's first
  // row.
  if (!(ly >= 0 && ly < frame.headerHeight)) return HTCLIENT;
  const double lx = (screen.x - frame.viewOrigin.x) / scale;
  LRESULT result = HTCAPTION;
  for (const HeaderControlRegion& region : regions) {
    if (region.x <= lx && lx < region.x + region.width && region.y <= ly && ly < region.y + region.height) {
      if (region.isMaximize) return HTMAXBUTTON;
      // The loop goes on after a plain hit, since a maximize region later in the span still wins
      // over it.
      result = HTCLIENT;
    }
  }
  return result;
}

}  // namespace velmor::dwm
