#pragma once
// MediaPanel: the desktop media pane, the widget the editor workspace and the project sidebar
// place. Its header is `MediaBrowserToolbar` (resource section tabs in the editor workspace, a
// project chooser in the sidebar); below it the browser body of the project's imported media or
// the placeholder of another resource section; over them a thin progress bar while an import runs
// and the drop overlay while files dragged from the desktop are over the pane. The whole sits in a
// native drop region ("media-library") and an import feedback listener.
//
// All browsing state is the project's `MediaBrowserController`; the pane keeps only whether a
// file drag is over it. It rebuilds only when (filter, layout, busy, importing, can import,
// search text, sort, size, section), whether it is current, or the recent projects, the busy flag
// and the active project change; the body is made anew only for another project or layout.
//
// The pane is current while no ancestor below its window is hidden (a page of a stack that is not
// showing is hidden); a pane outside any such page is current. Import is offered while the
// controller can import and the pane is current. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/workspace/recent_project.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::native {
class NativeProjectDropRegion;
}

namespace velmor::features::media {

class MediaBrowserBody;
class MediaBrowserToolbar;
class MediaImportFeedbackListener;
class ResourceLibraryEmpty;

class MediaPanel final : public QWidget {
 public:
  struct Config {
    // The project to show; none shows "Select project".
    std::optional<std::string> projectId{};
    // True in the editor workspace (resource tabs; the body only for the imported section), false
    // in the project sidebar (the project row).
    bool showResourceSections = true;
    // The sidebar's; null in the editor workspace.
    std::function<void(const workspace::RecentProject&)> onSelectProject{};
  };

  MediaPanel(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~MediaPanel() override;

  // Another project ends a file drag over the pane.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept;

  [[nodiscard]] MediaBrowserToolbar* toolbar() const noexcept;
  // The body of the imported media; null without a project.
  [[nodiscard]] MediaBrowserBody* body() const noexcept;
  // The placeholder of the selected section while another than the imported media shows.
  [[nodiscard]] ResourceLibraryEmpty* placeholder() const noexcept;
  // Null when the platform takes no file drops.
  [[nodiscard]] native::NativeProjectDropRegion* dropRegion() const noexcept;
  [[nodiscard]] MediaImportFeedbackListener* feedbackListener() const noexcept;
  [[nodiscard]] QWidget* dropOverlay() const noexcept;
  // The delayed progress bar; null while no import runs.
  [[nodiscard]] QWidget* progress() const noexcept;
  [[nodiscard]] bool dragging() const noexcept;
  [[nodiscard]] bool current() const;
  [[nodiscard]] bool importOffered() const;
  [[nodiscard]] bool importedShowing() const noexcept;
  // How often the pane rebuilt, and how often it made a new body.
  [[nodiscard]] int rebuilds() const noexcept;
  [[nodiscard]] int bodiesMade() const noexcept;

  struct State;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmor::features::media
