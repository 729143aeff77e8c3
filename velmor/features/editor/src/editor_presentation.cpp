/*
 * Keeps which side panel is wanted, media open or not and the last tool chosen, one controller for
 * each provider key, and notifies listeners after each change so that they can lay out again.
 */
#include <velmor/features/editor/editor_presentation.hpp>

namespace velmor::features::editor {

void EditorPresentationController::toggleMedia() {
  mediaOpen_ = !mediaOpen_;
  // Closing media also withdraws the choice, while desktopTool_ keeps its last value.
  desktopToolChosen_ = mediaOpen_;
  if (mediaOpen_) desktopTool_ = EditorTool::media;
  notifyListeners();
}

void EditorPresentationController::preferDesktopTool(EditorTool tool) {
  desktopToolChosen_ = true;
  desktopTool_ = tool;
  notifyListeners();
}

const providers::Family<std::string, providers::Provider<std::shared_ptr<EditorPresentationController>>>
    editorPresentationProvider("editorPresentationProvider", [](const std::string&) {
      return std::make_unique<providers::Provider<std::shared_ptr<EditorPresentationController>>>(
          "editorPresentationProvider",
          [](providers::Ref&) { return std::make_shared<EditorPresentationController>(); });
    });

}  // namespace velmor::features::editor
