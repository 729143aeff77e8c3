#include <velmor_runner/win32_window.hpp>

#include <utility>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QWidget>

namespace velmor::runner {
namespace {

using namespace win32;

int& live_windows() {
  static int count = 0;
  return count;
}

}  // namespace

// Turns Qt's events on the top-level widget into the window's messages. A close is never taken
// by Qt itself: WM_CLOSE decides whether and when the window goes.
class Win32Window::TopLevel final : public QWidget {
 public:
  TopLevel() { setAttribute(Qt::WA_DeleteOnClose, false); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    SendMessageW(windowFor(this), WM_CLOSE, 0, 0);
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    sendSize();
  }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    // A change of state is a size message too, even where no window manager resizes the window.
    if (event->type() == QEvent::WindowStateChange) sendSize();
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) SendMessageW(windowFor(this), WM_ACTIVATE, 1, 0);
    if (event->type() == QEvent::ApplicationFontChange) SendMessageW(windowFor(this), WM_FONTCHANGE, 0, 0);
  }

 private:
  // wParam: 0 restored, 1 minimized, 2 maximized; lParam: the client size in physical pixels.
  void sendSize() {
    const WPARAM kind = isMinimized() ? 1 : isMaximized() ? 2 : 0;
    const auto w = static_cast<std::uint32_t>(width() * devicePixelRatioF());
    const auto h = static_cast<std::uint32_t>(height() * devicePixelRatioF());
    SendMessageW(windowFor(this), WM_SIZE, kind, static_cast<LPARAM>((h << 16) | (w & 0xFFFF)));
  }
};

Win32Window::Win32Window() { ++live_windows(); }

Win32Window::~Win32Window() {
  --live_windows();
  // The widget goes with the object; hooks of a derived class have already run or never will.
  delete window_.data();
}

int Win32Window::live_count() { return live_windows(); }

HWND Win32Window::handle() const { return window_ ? windowFor(window_.data()) : nullptr; }

bool Win32Window::create_window(const std::string& title, WindowPoint origin, WindowSize size) {
  destroy_window();
  auto* window = new TopLevel;
  window_ = window;
  window->setWindowTitle(QString::fromStdString(title));
  window->setGeometry(origin.x, origin.y, size.width, size.height);
  SetWindowProcedure(windowFor(window),
                     [this](HWND w, UINT m, WPARAM wp, LPARAM lp) { return handle_window_message(w, m, wp, lp); });
  if (!on_window_created()) {
    destroy_window();
    return false;
  }
  return true;
}

bool Win32Window::show_window() {
  if (!window_) return false;
  const bool visible = window_->isVisible();
  window_->show();
  return visible;
}

void Win32Window::set_child_content(QWidget* content) {
  child_content_ = content;
  if (content == nullptr || !window_) return;
  content->setParent(window_.data());
  resize_child_content();
  content->show();
  content->setFocus();
}

void Win32Window::resize_child_content() {
  if (child_content_ && window_) child_content_->setGeometry(window_->rect());
}

void Win32Window::destroy_window() {
  on_window_destroyed();
  if (!window_) return;
  QWidget* window = window_.data();
  window_ = nullptr;
  SetWindowProcedure(windowFor(window), {});
  delete window;
  if (quit_on_close_) {
    // After the turn that destroyed the window, as a posted quit message would.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
}

LRESULT Win32Window::handle_window_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      destroy_window();
      return 0;
    case WM_SIZE:
      resize_child_content();
      return 0;
    case WM_ACTIVATE:
      if (child_content_) child_content_->setFocus();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace velmor::runner
