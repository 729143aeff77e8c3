#pragma once
// A top-level window driven by window messages: Qt's events on it (close, resize, activation,
// font changes) reach `handle_window_message` through the window's procedure, as do messages
// that others post or send to its handle.
//
// Destroying the window (`destroy_window`) runs `on_window_destroyed`, deletes the top-level
// widget with its children and, with `quit_on_close`, ends the application's loop with 0.

#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

#include <velmor_win32/window_messages.hpp>

namespace velmor::runner {

struct WindowPoint {
  int x = 0;
  int y = 0;
};
struct WindowSize {
  int width = 0;
  int height = 0;
};

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Origin and size in logical pixels (Qt scales them by the screen's ratio). False when
  // `on_window_created` refuses; the window is destroyed then.
  bool create_window(const std::string& title, WindowPoint origin, WindowSize size);
  // Gives whether the window was visible before.
  bool show_window();
  // Makes `content` fill the client area and have the focus.
  void set_child_content(QWidget* content);
  void set_quit_on_close(bool quit) { quit_on_close_ = quit; }
  void destroy_window();

  [[nodiscard]] win32::HWND handle() const;
  [[nodiscard]] QWidget* widget() const { return window_.data(); }
  // Live Win32Window objects of the process.
  [[nodiscard]] static int live_count();

 protected:
  virtual win32::LRESULT handle_window_message(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                               win32::LPARAM lParam);
  virtual bool on_window_created() { return true; }
  virtual void on_window_destroyed() {}

 private:
  class TopLevel;
  void resize_child_content();

  bool quit_on_close_ = false;
  QPointer<QWidget> window_;
  QPointer<QWidget> child_content_;
};

}  // namespace velmor::runner
