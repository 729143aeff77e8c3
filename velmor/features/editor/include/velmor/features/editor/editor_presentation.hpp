#pragma once
// EditorPresentationController: what the user asked of the editor's side panels in this run,
// one per project: whether the media panel is wanted, and which side panel to show when only
// one fits. Nothing of it is stored; a new run wants the media panel and has chosen nothing.
// Listeners hear of every call. UI thread only.

#include <memory>
#include <string>

#include <velmor/features/editor/editor_layout.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::editor {

class EditorPresentationController final : public providers::ChangeNotifier {
 public:
  [[nodiscard]] bool mediaOpen() const noexcept { return mediaOpen_; }
  [[nodiscard]] EditorTool desktopTool() const noexcept { return desktopTool_; }
  [[nodiscard]] bool desktopToolChosen() const noexcept { return desktopToolChosen_; }

  // Inverts whether media is wanted; the choice counts only while media is wanted, and opening
  // prefers the media panel.
  void toggleMedia();
  void preferDesktopTool(EditorTool tool);

 private:
  bool mediaOpen_ = true;
  EditorTool desktopTool_ = EditorTool::properties;
  bool desktopToolChosen_ = false;
};

// "editorPresentationProvider", by project id; each member lives for the run.
extern const providers::Family<std::string, providers::Provider<std::shared_ptr<EditorPresentationController>>>
    editorPresentationProvider;

}  // namespace velmor::features::editor
