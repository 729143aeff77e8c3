#pragma once
// The custom title bar: the UI's chrome settings and header control regions, the hit test that
// makes the header strip a caption, the maximize button's press rule and the window state sent
// to the UI ("velmor_native/window", "velmor_native/window_controls").

#include <optional>
#include <string>
#include <vector>

#include <velmor_dwm/hit_test.hpp>
#include <velmor_ui_engine/method_channel.hpp>
#include <velmor_win32/window_messages.hpp>

namespace velmor_native::detail {

namespace ui = velmor::ui_engine;
namespace win32 = velmor::win32;

class WindowChromeController {
 public:
  WindowChromeController(win32::HWND view, ui::BinaryMessenger& messenger);
  ~WindowChromeController();
  WindowChromeController(const WindowChromeController&) = delete;
  WindowChromeController& operator=(const WindowChromeController&) = delete;

  // The top-level window's messages; nothing while the chrome is off.
  std::optional<win32::LRESULT> handleTopLevelMessage(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                                      win32::LPARAM lParam);

 private:
  void onWindowCall(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result);
  void onControlsCall(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result);
  void configureChrome(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void setHeaderInteractive(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void setHeaderControlRegion(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void toggleMaximize();
  void onChromeSwitched();
  void extendFrame();

  std::optional<win32::LRESULT> onMouseMove(win32::WPARAM hitCode);
  std::optional<win32::LRESULT> onLeftButtonUp(win32::LPARAM clientPoint);
  [[nodiscard]] win32::LRESULT hitTest(win32::POINT screen) const;
  void clearHover();
  void publishWindowState();
  [[nodiscard]] win32::HWND root() const;

  win32::HWND view_;
  bool enabled_ = false;
  bool interceptClose_ = false;
  bool headerInteractive_ = true;
  bool maximizeHovered_ = false;
  bool maximizePressed_ = false;
  double headerHeight_ = 46.0;
  // Kept sorted by id: the hit test walks the regions in ascending id order.
  std::vector<std::string> regionIds_;
  std::vector<velmor::dwm::HeaderControlRegion> regions_;
  ui::MethodChannel window_;
  ui::MethodChannel controls_;
};

}  // namespace velmor_native::detail
