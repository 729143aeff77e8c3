#pragma once
// The editor page: `EditorWorkspace` edits one open timeline of the active project; `EmptyEditor`
// stands in while no timeline is open; `EditorPage` picks between them from the projects state.
//
// The workspace builds its pieces once (the header, the preview panel in an operation region, the
// timeline panel, the properties panel in an operation region, and the media panel the first
// time it is needed) and moves them between the docked layout and the tool surface as the width,
// the project's view settings and the run's presentation choices decide. The preview keeps one
// identity for the workspace's life. Sizes dragged on the handles change the view settings in
// memory and are saved at the drag's end; the properties button saves at once. UI thread only.

#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/editor/editor_layout.hpp>
#include <velmor/features/editor/editor_panels.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::features::preview {
class EditorPreviewPanel;
}

namespace velmor::features::editor {

class BoundedEditorLayout;
class EditorContentHeader;
class EditorPresentationController;
class ExpandedEditorLayout;

class EditorWorkspace final : public QWidget {
 public:
  EditorWorkspace(providers::ProviderContainer& container, EditorInputs inputs, EditorPanels panels,
                  QWidget* parent = nullptr);
  ~EditorWorkspace() override;

  // Only `opening` may change: the page makes another workspace for another timeline.
  void setOpening(bool opening);
  [[nodiscard]] const EditorInputs& inputs() const noexcept { return inputs_; }
  [[nodiscard]] const EditorLayoutDecision& decision() const noexcept { return decision_; }
  [[nodiscard]] ExpandedEditorLayout* expanded() const noexcept { return expanded_; }
  [[nodiscard]] BoundedEditorLayout* bounded() const noexcept { return bounded_; }
  [[nodiscard]] EditorContentHeader* header() const noexcept { return header_; }
  [[nodiscard]] preview::EditorPreviewPanel* preview() const noexcept { return preview_; }
  [[nodiscard]] QWidget* mediaPanel() const noexcept { return media_; }
  [[nodiscard]] QWidget* propertiesPanel() const noexcept { return properties_; }
  [[nodiscard]] QWidget* timelinePanel() const noexcept { return timeline_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Settings;
  void build();
  void watch();
  void update();
  void placePanels();
  void pressMedia();
  void pressProperties();
  void closeTool();
  void saveSettings();
  [[nodiscard]] Settings settings() const;
  [[nodiscard]] QWidget* ensureMedia();

  providers::ProviderContainer& container_;
  EditorInputs inputs_;
  EditorPanels panels_;
  std::shared_ptr<EditorPresentationController> presentation_;
  providers::ChangeNotifier::ListenerId presentationListener_ = 0;
  providers::Subscription settingsWatch_;
  EditorLayoutDecision decision_;
  EditorContentHeader* header_ = nullptr;
  preview::EditorPreviewPanel* preview_ = nullptr;
  QWidget* previewRegion_ = nullptr;
  QWidget* timeline_ = nullptr;
  QWidget* properties_ = nullptr;
  QWidget* propertiesRegion_ = nullptr;
  QWidget* media_ = nullptr;
  QWidget* stash_ = nullptr;
  ExpandedEditorLayout* expanded_ = nullptr;
  BoundedEditorLayout* bounded_ = nullptr;
};

// Shown while no timeline is open: without an active project the workspace in its empty form,
// with one the project's name (in the cut mode) and the hint to create a timeline.
class EmptyEditor final : public QWidget {
 public:
  EmptyEditor(providers::ProviderContainer& container, EditorPanels panels, QWidget* parent = nullptr);
  ~EmptyEditor() override;
  [[nodiscard]] EditorWorkspace* workspace() const noexcept { return workspace_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void sync();
  void buildHint();

  providers::ProviderContainer& container_;
  EditorPanels panels_;
  providers::Subscription projectsWatch_;
  providers::Subscription modeWatch_;
  EditorWorkspace* workspace_ = nullptr;
  QWidget* hint_ = nullptr;
  QWidget* projectTitle_ = nullptr;
};

// The editing page's editor: the workspace of the active project's current timeline, else the
// empty editor. The same project and timeline keep their workspace.
class EditorPage final : public QWidget {
 public:
  EditorPage(providers::ProviderContainer& container, EditorPanels panels, QWidget* parent = nullptr);
  ~EditorPage() override;
  [[nodiscard]] EditorWorkspace* workspace() const noexcept { return workspace_; }
  [[nodiscard]] EmptyEditor* emptyEditor() const noexcept { return empty_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void sync();

  providers::ProviderContainer& container_;
  EditorPanels panels_;
  providers::Subscription projectsWatch_;
  EditorWorkspace* workspace_ = nullptr;
  EmptyEditor* empty_ = nullptr;
};

}  // namespace velmor::features::editor
