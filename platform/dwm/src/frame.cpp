/*
 * Maps two DWM calls onto the Qt widget behind a window handle: a positive top margin becomes the
 * frameless window flag, and the dark mode attribute becomes a dynamic property on the widget.
 * Both return false when no widget matches the handle, and neither keeps state of its own.
 */
#include <velmor_dwm/frame.hpp>

#include <cstring>

#include <QVariant>
#include <QWidget>

namespace velmor::dwm {

bool DwmExtendFrameIntoClientArea(win32::HWND window, const MARGINS& margins) {
  QWidget* widget = win32::widgetFor(window);
  if (widget == nullptr || !widget->isWindow()) return false;
  const bool frameless = margins.cyTopHeight > 0;
  if (widget->windowFlags().testFlag(Qt::FramelessWindowHint) == frameless) return true;
  const bool visible = widget->isVisible();
  const Qt::WindowStates state = widget->windowState();
  const bool zoomed = state & (Qt::WindowMaximized | Qt::WindowFullScreen);
  // While maximized or full screen, geometry() is the zoomed rectangle, so the normal one is saved
  // to give a later restore its size.
  const QRect geometry = zoomed ? widget->normalGeometry() : widget->geometry();
  // Changing the flags hides the window; it comes back where and as it was.
  widget->setWindowFlag(Qt::FramelessWindowHint, frameless);
  widget->setGeometry(geometry);
  widget->setWindowState(state);
  if (visible) widget->show();
  return true;
}

bool DwmSetWindowAttribute(win32::HWND window, std::uint32_t attribute, const void* value, std::uint32_t size) {
  QWidget* widget = win32::widgetFor(window);
  // The value is read as a 32-bit integer, so any other size is refused before the copy.
  if (widget == nullptr || attribute != DWMWA_USE_IMMERSIVE_DARK_MODE || value == nullptr || size != 4) return false;
  std::int32_t enabled = 0;
  std::memcpy(&enabled, value, sizeof enabled);
  widget->setProperty("immersiveDarkMode", enabled != 0);
  return true;
}

}  // namespace velmor::dwm
