#pragma once
// The system's part of a window whose client area covers its caption: pointer input on the
// top-level window is hit tested with WM_NCHITTEST (sent to the window's procedure) before the
// widgets see it. A caption press moves the window, a border press resizes it and a caption
// double click toggles maximize; borders show resize cursors. Non-client moves, presses and
// leaves reach the procedure as WM_NCMOUSEMOVE, WM_NCLBUTTONDOWN, WM_NCLBUTTONDBLCLK and
// WM_NCMOUSELEAVE (wParam the hit code), and while the window holds the capture the left
// release reaches it as WM_LBUTTONUP in client coordinates. HTCLIENT, HTNOWHERE and
// HTTRANSPARENT leave the input to the widgets.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <velmor_win32/win32.hpp>

class QMouseEvent;

namespace velmor::dwm {

class NonClientInput final : public QObject {
 public:
  // Watches `window` (a top-level widget) until it or this object goes.
  explicit NonClientInput(QWidget* window);
  ~NonClientInput() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  [[nodiscard]] win32::LRESULT hitTestAt(const QMouseEvent& event) const;
  [[nodiscard]] win32::LPARAM screenPoint(const QMouseEvent& event) const;
  bool onMove(const QMouseEvent& event);
  bool onPress(const QMouseEvent& event);
  bool onDoubleClick(const QMouseEvent& event);
  bool onRelease(const QMouseEvent& event);
  void onLeave();
  void showCursorFor(win32::LRESULT code);
  [[nodiscard]] win32::HWND handle() const;

  QPointer<QWidget> window_;
  bool inNonClient_ = false;
  bool cursorOverridden_ = false;
};

}  // namespace velmor::dwm
