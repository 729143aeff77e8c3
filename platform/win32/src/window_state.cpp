/*
 * Answers state, DPI and coordinate queries by asking the widget behind the handle, and keeps the
 * mouse capture as one handle for the process. The capture is bookkeeping plus a WM_CAPTURECHANGED
 * message; Qt's own mouse grab is not touched. The handle in captor() has no lock, so it relies on
 * the GUI thread.
 */
#include <velmor_win32/window_state.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

#include <QWidget>

namespace velmor::win32 {
namespace {

HWND& captor() {
  static HWND window = nullptr;
  return window;
}

void showTopLevel(QWidget& widget, int command) {
  switch (command) {
    case SW_HIDE:
      widget.hide();
      break;
    case SW_MINIMIZE:
      widget.showMinimized();
      break;
    case SW_SHOWMAXIMIZED:
      widget.showMaximized();
      break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      widget.showNormal();
      break;
    default:
      widget.show();
      break;
  }
}

}  // namespace

bool IsZoomed(HWND window) {
  QWidget* widget = widgetFor(window);
  return widget != nullptr && widget->isMaximized();
}

bool ShowWindow(HWND window, int command) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr) return false;
  // Read before the command runs, since the result is the earlier visibility.
  const bool visible = widget->isVisible();
  showTopLevel(*widget, command);
  return visible;
}

UINT GetDpiForWindow(HWND window) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr) return 96;
  // A ratio of 1.25 gives 120, and 1.5 gives 144.
  return static_cast<UINT>(std::lround(96.0 * widget->devicePixelRatioF()));
}

int GetSystemMetricsForDpi(int index, UINT dpi) {
  switch (index) {
    case SM_CXFRAME:
    case SM_CYFRAME:
    case SM_CXPADDEDBORDER:
      // At 144 DPI this is 4 * 144 / 96 = 6 pixels.
      return MulDiv(4, static_cast<int>(dpi), 96);
    default:
      return 0;
  }
}

bool ScreenToClient(HWND window, POINT* point) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr || point == nullptr) return false;
  const double ratio = widget->devicePixelRatioF();
  const QPointF local = widget->mapFromGlobal(QPointF(point->x / ratio, point->y / ratio));
  *point = POINT{std::lround(local.x() * ratio), std::lround(local.y() * ratio)};
  return true;
}

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  // The product is formed in 64 bits, so two large ints do not overflow before the division.
  // Halves round away from zero: 5 * 1 / 2 gives 3, and -5 * 1 / 2 gives -3.
  const auto product = static_cast<std::int64_t>(number) * numerator;
  return static_cast<int>(std::llround(static_cast<double>(product) / denominator));
}

HWND SetCapture(HWND window) {
  // The new holder is in place before the old one is told, so its procedure already sees the
  // change through GetCapture. Taking the capture again for the same window sends nothing.
  HWND previous = std::exchange(captor(), window);
  if (previous != nullptr && previous != window) SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
  return previous;
}

bool ReleaseCapture() {
  HWND previous = std::exchange(captor(), nullptr);
  if (previous != nullptr) SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
  return true;
}

HWND GetCapture() {
  // A destroyed holder is noticed only here, on the next query; handles are never reused, so a
  // dead one cannot pass for a new window.
  if (captor() != nullptr && !IsWindow(captor())) captor() = nullptr;
  return captor();
}

}  // namespace velmor::win32
