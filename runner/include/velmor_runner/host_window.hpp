#pragma once
// The main window: hosts the UI engine's view and registers the plug-ins with the engine when the
// window is created; the engine and every plug-in are torn down when it is destroyed.
//
// Closing the window that no plug-in holds back asks the application to get ready to exit first
// (pending saves, diagnostics); the window goes when it answers, or 5 s later.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmor_dwm/non_client_input.hpp>
#include <velmor_dwm/theme.hpp>
#include <velmor_runner/win32_window.hpp>
#include <velmor_ui_engine/engine.hpp>

namespace velmor::runner {

// One plug-in's registration: the plug-in name the registrar is asked for and its export.
struct PluginRegistration {
  std::string name;
  std::function<void(ui_engine::PluginRegistrarRef)> registerWithRegistrar;
};

// The plug-ins in registration order: window, preview bridge, update, file access, secure storage.
[[nodiscard]] std::vector<PluginRegistration> standard_plugins();

class HostWindow final : public Win32Window {
 public:
  explicit HostWindow(ui_engine::EngineProject project, std::vector<PluginRegistration> plugins = standard_plugins());
  ~HostWindow() override;

  // Why the engine did not start (empty while it runs or before creation).
  [[nodiscard]] const std::string& failure_reason() const { return failure_; }
  [[nodiscard]] ui_engine::ViewController* view_controller() const { return view_controller_.get(); }

 protected:
  win32::LRESULT handle_window_message(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                       win32::LPARAM lParam) override;
  bool on_window_created() override;
  void on_window_destroyed() override;

 private:
  void register_plugins(ui_engine::Engine& engine);
  void close_after_exit_request();

  ui_engine::EngineProject project_;
  std::vector<PluginRegistration> plugins_;
  std::unique_ptr<ui_engine::ViewController> view_controller_;
  std::unique_ptr<dwm::NonClientInput> non_client_input_;
  std::unique_ptr<dwm::ThemeWatcher> theme_watcher_;
  std::string failure_;
  bool closing_ = false;
};

// Sets the title bar's dark mode from the desktop's app mode; unread, it is left as it is.
void update_theme(win32::HWND window);

}  // namespace velmor::runner
