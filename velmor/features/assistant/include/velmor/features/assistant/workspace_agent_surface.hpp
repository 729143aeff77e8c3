#pragma once
// Where the workspace puts the assistant: the editing page places one surface in its docked
// assistant area and one in the floating window. Without an `AgentPanelPresentation` above it the
// surface shows the docked panel of the active project's selected conversation (or draft), a new
// panel for every change of the pair (project, conversation or draft); below a presentation it
// shows the floating panel, one for as long as the presentation lasts, which takes each new
// conversation's input and composer. The drafts live in the composer store, so they survive every
// switch. UI thread only.

#include <optional>
#include <string>
#include <utility>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/composer_project.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::assistant {

class AgentChatPanel;
class AgentPanelPresentation;
class FloatingAgentPanel;

class WorkspaceAgentSurface final : public QWidget {
 public:
  WorkspaceAgentSurface(providers::ProviderContainer& container, AssistantProjectState projectState,
                        QWidget* parent = nullptr);
  ~WorkspaceAgentSurface() override;

  // The page's pass with the workspace's current project state.
  void setProjectState(AssistantProjectState projectState);
  [[nodiscard]] const AssistantProjectState& projectState() const noexcept { return state_; }

  [[nodiscard]] AgentChatPanel* dockedPanel() const noexcept { return docked_; }
  [[nodiscard]] FloatingAgentPanel* floatingPanel() const noexcept { return floating_; }
  // The selection the surface shows now.
  [[nodiscard]] AgentConversationSelection selection() const;

  [[nodiscard]] bool hasHeightForWidth() const override;
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  using DockedKey = std::pair<std::optional<std::string>, std::string>;
  void rebuild();
  void showDocked(const AgentConversationSelection& selection);
  void showFloating(const AgentConversationSelection& selection, const AgentPanelPresentation& presentation);
  void findPresentation();
  void place();

  providers::ProviderContainer& container_;
  AssistantProjectState state_;
  std::shared_ptr<AgentConversationNavigation> navigation_;
  providers::ChangeNotifier::ListenerId navigationListener_ = 0;
  QPointer<AgentPanelPresentation> presentation_;
  AgentChatPanel* docked_ = nullptr;
  std::optional<DockedKey> dockedKey_;
  FloatingAgentPanel* floating_ = nullptr;
  bool rebuilding_ = false;
};

}  // namespace velmor::features::assistant
