#pragma once
// What the UI application module gets from the engine.
//
// The module (`libapp.so` in the engine's data folder) exports, with C linkage,
//   int velmor_app_main(velmor::ui_engine::AppHost* host, int argc, const char* const* argv);
// which the engine runs once, on the UI thread, in a turn after the one that created the engine
// (so the plug-ins registered with the window are in place). `argv` holds the entry arguments in
// order (no program name) and ends with a null. The host lives until the engine's teardown, which
// follows the exit handler's answer.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <velmor_ui_engine/binary_messenger.hpp>

class QWidget;

namespace velmor::ui_engine {

// The timing of one frame of the view window, in microseconds of the steady clock.
struct FrameTiming {
  std::int64_t vsyncStartMicros = 0;  // when the frame was asked for (the steady clock's epoch)
  std::int64_t buildMicros = 0;       // from the request to the start of the view's paint
  std::int64_t rasterMicros = 0;      // the paint of the whole window, up to the turn after it
  std::int64_t totalMicros = 0;       // build + raster
};

// A failure that escaped application code (an event handler, a paint), with the library it came
// from.
struct ErrorReport {
  std::string library;
  std::exception_ptr error;
  std::string context;
};

class AppHost {
 public:
  using ErrorReporter = std::function<void(const ErrorReport&)>;
  // Given a function to call once the application is ready to exit.
  using ExitHandler = std::function<void(std::function<void()> ready)>;

  virtual ~AppHost() = default;

  // The widget the application builds into; null for a headless engine.
  [[nodiscard]] virtual QWidget* viewWidget() noexcept = 0;
  // The messenger's app end.
  [[nodiscard]] virtual BinaryMessenger& messenger() noexcept = 0;

  // Runs `callback` once, after the view window's next repaint (in the turn after it). A
  // headless engine paints no frames, so its callbacks never run.
  virtual void addPostFrameCallback(std::function<void()> callback) = 0;
  // Asks for a repaint of the view window.
  virtual void scheduleFrame() = 0;
  // Receives the timing of every frame from now on (an empty function stops it).
  virtual void setFrameTimingsCallback(std::function<void(const FrameTiming&)> callback) = 0;

  // Reports a failure to the current reporter (stderr by default).
  virtual void reportError(const ErrorReport& report) = 0;
  // Installs a reporter and gives the one it replaced.
  virtual ErrorReporter setErrorReporter(ErrorReporter reporter) = 0;

  // Asked when the window closes; the engine waits for `ready` at most 5 s.
  virtual void setExitHandler(ExitHandler handler) = 0;
};

}  // namespace velmor::ui_engine

extern "C" {
// The application module's entry; see above.
using VelmorAppMainFunction = int (*)(velmor::ui_engine::AppHost* host, int argc, const char* const* argv);
}
