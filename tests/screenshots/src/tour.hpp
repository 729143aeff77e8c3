#pragma once
// The registry of shots: each builds a view in one state and the tour writes it as <name>.png.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QSize>
#include <QtWidgets/QWidget>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>

namespace velmor::screenshots {

// What every shot may use: the sample project and the kit's executor.
struct TourContext {
  std::filesystem::path sampleProject;
  async::ManualExecutor* executor = nullptr;
};

struct Shot {
  std::string name;
  QSize size;
  // The top-level view, built and brought into its state (hover, open menu, typed text).
  std::function<std::unique_ptr<QWidget>(TourContext&)> build;
  // Brings the shown view into its state (opens a menu, hovers an entry); may be empty.
  std::function<void(QWidget&)> state;
};

std::vector<Shot>& shotRegistry();
// The app end of a window plug-in stand-in that confirms the custom title bar and reports the
// window as maximized or not.
ui_engine::BinaryMessenger& scriptedWindowChrome(bool maximized);
void addKitShots(std::vector<Shot>& shots);
void addMenuShots(std::vector<Shot>& shots);
void addComboboxShots(std::vector<Shot>& shots);
void addControlShots(std::vector<Shot>& shots);
void addAppShellShots(std::vector<Shot>& shots);
void addPreviewShots(std::vector<Shot>& shots);
void addChromeShots(std::vector<Shot>& shots);
void addTimelineShots(std::vector<Shot>& shots);
void addRuntimeShots(std::vector<Shot>& shots);
void addShellShots(std::vector<Shot>& shots);
void addPreviewCanvasShots(std::vector<Shot>& shots);
void addAssistantShots(std::vector<Shot>& shots);
void addAssistantReplyShots(std::vector<Shot>& shots);
void addAssistantPanelShots(std::vector<Shot>& shots);
void addPropertyShots(std::vector<Shot>& shots);
void addUpdateShots(std::vector<Shot>& shots);
void addTasksShots(std::vector<Shot>& shots);
void addPicturePanelShots(std::vector<Shot>& shots);
void addSettingsShots(std::vector<Shot>& shots);
void addProjectsShots(std::vector<Shot>& shots);
void addEditorPreviewShots(std::vector<Shot>& shots);
void addMediaShots(std::vector<Shot>& shots);
void addClipPanelShots(std::vector<Shot>& shots);
void addProcessingShots(std::vector<Shot>& shots);
void addTimelinePanelShots(std::vector<Shot>& shots);
void addInspectorShellShots(std::vector<Shot>& shots);

}  // namespace velmor::screenshots
