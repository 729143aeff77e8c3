/*
 * Puts the engine's view into the top-level window and ties their lifetimes together. The base's
 * create_window calls on_window_created, which builds the view controller, registers the plug-ins
 * and arranges for the window to show at the next frame. Messages go to the engine first, then to
 * the switch here, then to the base. WM_CLOSE asks the engine to exit, and its answer leads to
 * destroy_window, which calls on_window_destroyed before the widget goes.
 */
#include <velmor_runner/host_window.hpp>

#include <cstdint>
#include <utility>

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <kestrune/kestrune_plugin_c_api.hpp>
#include <pramol/pramol_plugin_c_api.hpp>

#include <velmor_dwm/frame.hpp>
#include <velmor_native/velmor_native_plugin_c_api.hpp>
#include <velmor_native_bridge_plugin/velmor_native_bridge_plugin_c_api.h>
#include <velmor_win32/window_state.hpp>

namespace velmor::runner {
namespace {

using namespace win32;

}  // namespace

std::vector<PluginRegistration> standard_plugins() {
  std::vector<PluginRegistration> plugins;
  plugins.push_back({"VelmorNativePluginCApi", VelmorNativePluginCApiRegisterWithRegistrar});
  plugins.push_back({"VelmorNativeBridgePluginCApi", VelmorNativeBridgePluginCApiRegisterWithRegistrar});
  plugins.push_back({"PramolPluginCApi", PramolPluginCApiRegisterWithRegistrar});
  plugins.push_back({"KestrunePluginCApi", KestrunePluginCApiRegisterWithRegistrar});
  return plugins;
}

void update_theme(HWND window) {
  const auto light = dwm::appsUseLightTheme();
  // Without an answer the attribute keeps its last value. Otherwise light is inverted: true gives
  // 0, false gives 1.
  if (!light) return;
  const std::int32_t dark = *light ? 0 : 1;
  dwm::DwmSetWindowAttribute(window, dwm::DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark);
}

HostWindow::HostWindow(ui_engine::EngineProject project, std::vector<PluginRegistration> plugins)
    : project_(std::move(project)), plugins_(std::move(plugins)) {}

// Called here and not left to the base destructor, where on_window_destroyed would no longer reach
// this class.
HostWindow::~HostWindow() { destroy_window(); }

bool HostWindow::on_window_created() {
  QWidget* window = widget();
  // Logical pixels: at a 1.5 ratio the window cannot shrink below 600 × 450 physical pixels.
  window->setMinimumSize(400, 300);
  view_controller_ = std::make_unique<ui_engine::ViewController>(window->width(), window->height(), project_);
  ui_engine::Engine* engine = view_controller_->engine();
  if (engine == nullptr || view_controller_->view() == nullptr) {
    // The reason must be read before the reset destroys the controller; run_runner prints it once
    // create_window has failed.
    failure_ = view_controller_->failureReason();
    view_controller_.reset();
    return false;
  }
  update_theme(handle());
  theme_watcher_ = std::make_unique<dwm::ThemeWatcher>([this] {
    if (handle() != nullptr) SendMessageW(handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  });
  non_client_input_ = std::make_unique<dwm::NonClientInput>(window);
  register_plugins(*engine);
  set_child_content(view_controller_->view()->nativeWindow());
  // Set before forceRedraw, so that the frame it asks for can trigger the callback.
  engine->setNextFrameCallback([this] { show_window(); });
  view_controller_->forceRedraw();
  return true;
}

void HostWindow::register_plugins(ui_engine::Engine& engine) {
  for (const PluginRegistration& plugin : plugins_) {
    plugin.registerWithRegistrar(engine.registrarForPlugin(plugin.name));
  }
}

void HostWindow::on_window_destroyed() {
  // Reverse order of creation, while the widget still exists. destroy_window runs this hook even
  // when nothing was created; the resets then do nothing.
  non_client_input_.reset();
  theme_watcher_.reset();
  view_controller_.reset();
}

LRESULT HostWindow::handle_window_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (view_controller_) {
    // An answer from the engine is final, even for WM_CLOSE; only an empty one reaches the switch.
    if (auto result = view_controller_->handleTopLevelWindowProc(window, message, wParam, lParam)) return *result;
  }
  switch (message) {
    case WM_CLOSE:
      close_after_exit_request();
      return 0;
    case WM_FONTCHANGE:
      if (view_controller_ && view_controller_->engine()) view_controller_->engine()->reloadSystemFonts();
      break;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      update_theme(window);
      return 0;
    default:
      break;
  }
  return Win32Window::handle_window_message(window, message, wParam, lParam);
}

void HostWindow::close_after_exit_request() {
  // Further closes while the exit answer is pending are dropped, so the app is asked once.
  if (closing_) return;
  ui_engine::Engine* engine = view_controller_ ? view_controller_->engine() : nullptr;
  if (engine == nullptr) {
    destroy_window();
    return;
  }
  closing_ = true;
  // The answer may come inside the engine's own call; the window goes in a later turn.
  engine->requestExit([this] { QTimer::singleShot(0, widget(), [this] { destroy_window(); }); });
}

}  // namespace velmor::runner
