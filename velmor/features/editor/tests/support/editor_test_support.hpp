#pragma once
// What the editor page's tests share: the application with a manual frame clock, and a real
// workspace under a provider container (project folders, the settings database, the projects
// notifier) with one open project, shown in a window under the desktop theme and English texts.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include "workspace_test_support.hpp"
#include <velmor/features/editor/editor_workspace.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

class QApplication;

namespace velmor::features::editor::testing {

QApplication& application();

struct EditorFixture {
  // `engine`: the engine itself behind the runtime channel.
  explicit EditorFixture(bool engine = false);
  ~EditorFixture();

  // Runs the executor and the Qt loop until `done`, at most `limit` of real time.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The project's view settings, once loaded.
  workspace::ProjectViewSettings& settings();
  [[nodiscard]] bool settingsLoaded();
  // The project's view settings load from the settings database only once released; they start
  // released.
  void holdSettings();
  void releaseSettings();
  EditorWorkspace* show(int width, int height = 720, EditorInputs inputs = {});
  // The named widget under the window that is shown, or null.
  [[nodiscard]] QWidget* named(const char* name) const;
  [[nodiscard]] int widthOf(const char* name) const;

  workspace::testing::WorkspaceFixture base;
  std::unique_ptr<providers::ProviderContainer> container;
  workspace::testing::WorkspaceFixture::MadeProject made;
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  std::unique_ptr<ui::ThemeScope> window;
  EditorWorkspace* workspace = nullptr;
  std::unique_ptr<async::Completer<>> settingsGate;
};

}  // namespace velmor::features::editor::testing
