#pragma once
// What a plug-in sees of the UI engine: its registrar, the engine's view, the messenger's platform
// end and the top-level window-procedure delegates.
//
// A plug-in library exports one registration function with C linkage taking a
// `PluginRegistrarRef`. The registrar, the view and the messenger are owned by the engine and live
// until its teardown; plug-ins handed to `AddPlugin` are owned by the engine from then on and are
// destroyed at teardown in the reverse order of their adding, before the messenger becomes
// unavailable. Everything runs on the platform thread (the UI thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor_ui_engine/binary_messenger.hpp>
#include <velmor_win32/win32.hpp>

class QWidget;

namespace velmor::ui_engine {

// The base of every plug-in object; its only operation is the destructor.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// The engine's view: the widget the application builds into.
class View {
 public:
  virtual ~View() = default;
  [[nodiscard]] virtual QWidget* nativeWindow() const noexcept = 0;
  // The window handle of `nativeWindow`.
  [[nodiscard]] virtual win32::HWND windowHandle() const = 0;
  // The description of the graphics adapter that draws the view: "software" here.
  [[nodiscard]] virtual std::string adapterDescription() const = 0;
};

// Offered each message of the top-level window before the window's own handling; a value means
// "handled, with this result".
using TopLevelWindowProcDelegate =
    std::function<std::optional<win32::LRESULT>(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM)>;

class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;

  [[nodiscard]] virtual BinaryMessenger* messenger() noexcept = 0;
  // The engine's view; null for a headless engine.
  [[nodiscard]] virtual View* view() noexcept = 0;
  // Delegates are asked in registration order, over all plug-ins; the first answer wins. Ids
  // start at 0 and are never reused.
  virtual int RegisterTopLevelWindowProcDelegate(TopLevelWindowProcDelegate delegate) = 0;
  virtual void UnregisterTopLevelWindowProcDelegate(int id) = 0;
  virtual void AddPlugin(std::unique_ptr<Plugin> plugin) = 0;
};

using PluginRegistrarRef = PluginRegistrar*;

}  // namespace velmor::ui_engine
