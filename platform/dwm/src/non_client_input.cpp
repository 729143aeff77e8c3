/*
 * Turns Qt mouse events on a top-level window into Win32 non-client messages, with an
 * application-wide filter that sees them at the native window before the widgets do. A move
 * without buttons or capture, a left press and a left double click each ask the window's procedure
 * for a hit code; a non-client code is reported back to it and the event is consumed, other codes
 * let the event through. Two flags carry state between events: whether the pointer was last over a
 * non-client part, and whether an override cursor is in place.
 */
#include <velmor_dwm/non_client_input.hpp>

#include <cmath>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <velmor_dwm/hit_test.hpp>
#include <velmor_win32/window_state.hpp>

namespace velmor::dwm {
namespace {

using namespace win32;

bool isNonClient(LRESULT code) { return code != HTCLIENT && code != HTNOWHERE && code != HTTRANSPARENT; }

Qt::Edges edgesOf(LRESULT code) {
  switch (code) {
    case HTLEFT:
      return Qt::LeftEdge;
    case HTRIGHT:
      return Qt::RightEdge;
    case HTTOP:
      return Qt::TopEdge;
    case HTBOTTOM:
      return Qt::BottomEdge;
    case HTTOPLEFT:
      return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT:
      return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT:
      return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return {};
  }
}

Qt::CursorShape cursorOf(LRESULT code) {
  switch (code) {
    case HTLEFT:
    case HTRIGHT:
      return Qt::SizeHorCursor;
    case HTTOP:
    case HTBOTTOM:
      return Qt::SizeVerCursor;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
      return Qt::SizeFDiagCursor;
    // Serves HTTOPRIGHT and HTBOTTOMLEFT: showCursorFor turns away codes that are not borders
    // before it asks for a shape.
    default:
      return Qt::SizeBDiagCursor;
  }
}

}  // namespace

// The filter sits on the application, so it stays in place when the native window is replaced; Qt
// drops it when this object is destroyed.
NonClientInput::NonClientInput(QWidget* window) : window_(window) { qApp->installEventFilter(this); }

NonClientInput::~NonClientInput() {
  // The override cursor belongs to the whole application and would outlast this object if it were
  // left in place.
  if (cursorOverridden_) QApplication::restoreOverrideCursor();
}

HWND NonClientInput::handle() const { return windowFor(window_.data()); }

bool NonClientInput::eventFilter(QObject* watched, QEvent* event) {
  // The native window may be made anew when the frame changes, so it is looked up each time.
  if (!window_ || watched != window_->windowHandle()) return false;
  switch (event->type()) {
    case QEvent::MouseMove:
      return onMove(*static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonPress:
      return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && onPress(*static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonDblClick:
      return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
             onDoubleClick(*static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonRelease:
      return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
             onRelease(*static_cast<QMouseEvent*>(event));
    case QEvent::Leave:
      onLeave();
      return false;
    default:
      return false;
  }
}

LPARAM NonClientInput::screenPoint(const QMouseEvent& event) const {
  // Qt gives device-independent positions, so they are scaled to physical pixels: at a ratio of
  // 1.5, 100 becomes 150.
  const double ratio = window_->devicePixelRatioF();
  const QPointF global = event.globalPosition();
  return pointToLParam(POINT{std::lround(global.x() * ratio), std::lround(global.y() * ratio)});
}

LRESULT NonClientInput::hitTestAt(const QMouseEvent& event) const {
  return SendMessageW(handle(), WM_NCHITTEST, 0, screenPoint(event));
}

bool NonClientInput::onMove(const QMouseEvent& event) {
  // A captured pointer and a drag that began in the client area belong to the client.
  if (GetCapture() == handle() || event.buttons() != Qt::NoButton) return false;
  const LRESULT code = hitTestAt(event);
  showCursorFor(code);
  if (isNonClient(code)) {
    inNonClient_ = true;
    SendMessageW(handle(), WM_NCMOUSEMOVE, static_cast<WPARAM>(code), screenPoint(event));
    return true;
  }
  // Covers the step from a non-client part into the client area, where Qt sends no Leave because
  // the pointer is still in the window.
  onLeave();
  return false;
}

bool NonClientInput::onPress(const QMouseEvent& event) {
  const LRESULT code = hitTestAt(event);
  if (!isNonClient(code)) return false;
  // The procedure sees the press before a system move or resize starts. A code such as HTMAXBUTTON
  // starts neither and gets the message alone.
  SendMessageW(handle(), WM_NCLBUTTONDOWN, static_cast<WPARAM>(code), screenPoint(event));
  if (QWindow* native = window_->windowHandle()) {
    if (code == HTCAPTION) native->startSystemMove();
    if (isBorderCode(code)) native->startSystemResize(edgesOf(code));
  }
  return true;
}

bool NonClientInput::onDoubleClick(const QMouseEvent& event) {
  const LRESULT code = hitTestAt(event);
  if (!isNonClient(code)) return false;
  SendMessageW(handle(), WM_NCLBUTTONDBLCLK, static_cast<WPARAM>(code), screenPoint(event));
  // Only the caption toggles; a double click on a border or on the maximize button ends with the
  // message above.
  if (code == HTCAPTION) ShowWindow(handle(), IsZoomed(handle()) ? SW_RESTORE : SW_SHOWMAXIMIZED);
  return true;
}

bool NonClientInput::onRelease(const QMouseEvent& event) {
  // The capture alone decides, with no new hit test, so a press on the maximize button gets its
  // release even when the pointer has moved elsewhere.
  if (GetCapture() != handle()) return false;
  const double ratio = window_->devicePixelRatioF();
  const QPointF local = event.position();
  SendMessageW(handle(), WM_LBUTTONUP, 0,
               pointToLParam(POINT{std::lround(local.x() * ratio), std::lround(local.y() * ratio)}));
  return true;
}

void NonClientInput::onLeave() {
  showCursorFor(HTCLIENT);
  // Later moves over the client area also come through here, and the flag keeps them from
  // reporting the same leave again.
  if (!inNonClient_) return;
  // Cleared before the send, so a nested call made from the procedure finds nothing left to
  // report.
  inNonClient_ = false;
  SendMessageW(handle(), WM_NCMOUSELEAVE, 0, 0);
}

void NonClientInput::showCursorFor(LRESULT code) {
  if (!isBorderCode(code)) {
    if (cursorOverridden_) QApplication::restoreOverrideCursor();
    cursorOverridden_ = false;
    return;
  }
  // Qt keeps override cursors on a stack. Going from one border to another replaces the top entry,
  // because a second set would need a second restore.
  if (cursorOverridden_) {
    QApplication::changeOverrideCursor(cursorOf(code));
  } else {
    QApplication::setOverrideCursor(cursorOf(code));
    cursorOverridden_ = true;
  }
}

}  // namespace velmor::dwm
