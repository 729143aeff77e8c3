#pragma once
// The UI engine: the project it runs, the engine with its plug-in registrars and the view
// controller that gives it a view widget.
//
// Threads: one, the Qt GUI thread, serving both as the UI thread and as the platform thread.
// Messages, replies, the application's entry and frame callbacks run through the engine's
// scheduler (the Qt loop by default; tests give a virtual-clock executor).
//
// Start: creating an engine loads `libapp.so` from the project's data folder and finds its entry;
// the entry runs in a later turn. Without the folder, the module or the entry there is no engine,
// and the reason says which.
// Teardown (destroying the engine): the plug-ins are destroyed in the reverse order of their
// adding, then the messenger answers every outstanding call "unanswered" and becomes unavailable.
// The module stays loaded for the life of the process: widgets and objects the application made
// may outlive the engine by a turn.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include <velmor_ui_engine/app_host.hpp>
#include <velmor_ui_engine/plugin_registrar.hpp>

#define VELMOR_UI_ENGINE_EXPORT __attribute__((visibility("default")))

class QScreen;

namespace velmor::ui_engine {

struct EngineProject {
  // Holds the application module `libapp.so`.
  std::filesystem::path dataPath;
  std::vector<std::string> entrypointArguments;
  // The five trailing start options; kept and reported, without effect here.
  std::array<int, 5> startOptions{};

  // A project whose data folder is `folder` resolved against the running executable's folder
  // (an absolute folder is taken as it is).
  [[nodiscard]] VELMOR_UI_ENGINE_EXPORT static EngineProject beside(const std::filesystem::path& folder = "data");
};

// How the engine runs later work. Empty members mean the Qt loop of the GUI thread.
struct EngineScheduler {
  std::function<void(std::function<void()>)> post;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
};

class EngineCore;

class VELMOR_UI_ENGINE_EXPORT Engine {
 public:
  // A headless engine (no view). The Qt-loop scheduler needs a QCoreApplication: without one
  // (and without a scheduler of the caller's) there is no engine either.
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, std::string> create(const EngineProject& project,
                                                                                  EngineScheduler scheduler = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  [[nodiscard]] const EngineProject& project() const noexcept;
  // One registrar per plug-in name, made on first ask.
  [[nodiscard]] PluginRegistrarRef registrarForPlugin(const std::string& pluginName);
  // The messenger's platform end (the one plug-ins use).
  [[nodiscard]] BinaryMessenger& messenger() noexcept;

  void reloadSystemFonts();
  // Runs `callback` once after the view's next frame.
  void setNextFrameCallback(std::function<void()> callback);
  // Standard output and error were reopened: flush and pick them up again.
  void resyncOutputStreams();
  // Asks the application to get ready to exit; `done` runs once, when it answers or 5 s later.
  void requestExit(std::function<void()> done);

  // Offers a top-level window message to the delegates in order; the first answer wins.
  [[nodiscard]] std::optional<win32::LRESULT> handleTopLevelWindowProc(win32::HWND window, win32::UINT message,
                                                                       win32::WPARAM wParam, win32::LPARAM lParam);

 private:
  friend class ViewController;
  explicit Engine(std::unique_ptr<EngineCore> core);
  std::unique_ptr<EngineCore> core_;
};

class VELMOR_UI_ENGINE_EXPORT ViewController {
 public:
  // Builds the view widget (width × height logical pixels) and the engine on it.
  ViewController(int width, int height, const EngineProject& project, EngineScheduler scheduler = {});
  // Tears the engine down, then destroys the view widget (with what the application built in it).
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // Null when the engine could not start (`failureReason` says why).
  [[nodiscard]] Engine* engine() noexcept { return engine_.get(); }
  [[nodiscard]] View* view() noexcept;
  [[nodiscard]] const std::string& failureReason() const noexcept { return failure_; }

  [[nodiscard]] std::optional<win32::LRESULT> handleTopLevelWindowProc(win32::HWND window, win32::UINT message,
                                                                       win32::WPARAM wParam, win32::LPARAM lParam);
  // Asks for a frame of the view, so a next-frame callback runs even when the first frame has
  // already been shown.
  void forceRedraw();

  // 96 × the screen's device pixel ratio (96 without a screen).
  [[nodiscard]] static unsigned dpiForMonitor(const QScreen* screen);

 private:
  class ViewWidget;
  QPointer<ViewWidget> widget_;  // owned; null once destroyed with a parent the runner gave it
  std::unique_ptr<View> view_;
  std::unique_ptr<Engine> engine_;
  std::string failure_;
};

}  // namespace velmor::ui_engine
