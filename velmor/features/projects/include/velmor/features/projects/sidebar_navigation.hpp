#pragma once
// The one journey the project sidebar may have in progress: choosing a conversation may first
// open its project and its timeline. `SidebarNavigationController` tells when a change of the
// projects state, or an action elsewhere, ends it; an ended journey stops at its next check.
//
//   idle        no target                  begin → travelling
//   travelling  a target, the last token   update off the target, cancel → idle (token stale);
//               current                    finish → idle (token current until the next change);
//                                          useProjectDefault → travelling without a timeline;
//                                          begin → travelling anew (old token stale)
//   disposed    no token is ever current again
//
// `ProjectSwitchRegion` holds the editor area and, while a project switch is pending, keeps
// pointer input and keyboard focus out of it without changing how it looks.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/shared/workspace_controls.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::features::projects {

struct NavigationContext {
  std::optional<std::string> projectId{};
  std::optional<std::string> timelineId{};
  friend bool operator==(const NavigationContext&, const NavigationContext&) = default;
};
std::ostream& operator<<(std::ostream& out, const NavigationContext& context);

// The active project and the timeline being opened, else the open one.
[[nodiscard]] NavigationContext navigationContextOf(const workspace::ProjectState& state);

class SidebarNavigationController {
 public:
  using Token = std::function<bool()>;

  explicit SidebarNavigationController(NavigationContext current = {}) : current_(std::move(current)) {}

  // Every earlier token stops being current.
  [[nodiscard]] Token begin(std::string projectId, std::optional<std::string> timelineId);
  // A context equal to the last one changes nothing; one on the journey's way keeps it; any other
  // ends it.
  void update(const NavigationContext& context);
  void useProjectDefault(const Token& token);
  void finish(const Token& token);
  void cancel();
  void dispose();

  [[nodiscard]] const NavigationContext& current() const noexcept { return current_; }
  [[nodiscard]] const std::optional<NavigationContext>& target() const noexcept { return target_; }

 private:
  NavigationContext current_;
  std::optional<NavigationContext> target_;
  shared::OperationScope<int> scope_;
};

class ProjectSwitchRegion final : public QWidget {
 public:
  explicit ProjectSwitchRegion(QWidget* child, QWidget* parent = nullptr);
  ~ProjectSwitchRegion() override;

  void setPendingProjectId(std::optional<std::string> pendingProjectId);
  [[nodiscard]] bool blocking() const noexcept { return pending_.has_value(); }
  void setChild(QWidget* child);
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply();

  QPointer<QWidget> child_;
  QWidget* shield_;
  std::optional<std::string> pending_;
};

}  // namespace velmor::features::projects
