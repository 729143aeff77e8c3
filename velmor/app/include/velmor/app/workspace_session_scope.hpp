#pragma once
// WorkspaceSessionScope: shows its child unchanged and, while it is shown, keeps the active
// timeline's editing session open and leased (it watches the timeline session provider of the
// state's active project and timeline), without rebuilding on the session's changes.

#include <optional>
#include <string>
#include <utility>

#include <QtWidgets/QWidget>

#include <velmor/workspace/projects.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::app {

class WorkspaceSessionScope final : public QWidget {
 public:
  WorkspaceSessionScope(providers::ProviderContainer& container, const workspace::ProjectState& state, QWidget* child,
                        QWidget* parent = nullptr);
  // A new projects state: the watch follows its active project and timeline.
  void setProjectState(const workspace::ProjectState& state);
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void follow();

  providers::ProviderContainer& container_;
  QWidget* child_;
  std::optional<std::pair<std::string, std::string>> key_;
  std::optional<std::pair<std::string, std::string>> watched_;
  providers::Subscription session_;
};

}  // namespace velmor::app
