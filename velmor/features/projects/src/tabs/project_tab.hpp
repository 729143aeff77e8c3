#pragma once
// One tab of the project tabs bar: a header control holding a context menu (Rename, Close) around
// the tab's surface, which paints the project tab style for its states and holds the label button
// and the close button.

#include <functional>

#include <QtWidgets/QWidget>

#include <velmor/workspace/recent_project.hpp>

namespace velmor::ui {
class AppStyledButton;
}

namespace velmor::features::projects {

class ProjectTabSurface;

class ProjectTab final : public QWidget {
 public:
  struct Actions {
    std::function<void()> select;
    std::function<void()> close;
    std::function<void()> rename;
  };
  ProjectTab(workspace::RecentProject project, bool selected, Actions actions, QWidget* parent);

  void update(workspace::RecentProject project, bool selected, Actions actions);
  // The width the label and the close button need (before the bar's limits).
  [[nodiscard]] int contentWidth() const;
  [[nodiscard]] QWidget* surface() const noexcept;
  [[nodiscard]] QWidget* closeButton() const noexcept;
  [[nodiscard]] bool closeRevealed() const noexcept;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  Actions actions_;
  QWidget* region_;
  ProjectTabSurface* surface_;
};

}  // namespace velmor::features::projects
