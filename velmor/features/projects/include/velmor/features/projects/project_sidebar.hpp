#pragma once
// The sidebar's chat column ("project-chat-sidebar"): the chat header of the active project's
// current conversation, a one-pixel divider and the embedded assistant filling the rest. The
// header's history lists the active project's live conversations (each with its actions: Rename,
// Move to Trash, Relink provider, Delete permanently…) and, below them, the project's trash with
// Restore and Delete permanently.
//
// Choosing a conversation is a journey (`SidebarNavigationController`): it remembers the choice,
// opens the conversation's project and timeline when needed, and then makes it current and the
// mode `agent`; a newer choice, a new conversation, another mode, library or resources choice, or
// a projects state off the journey's way ends it at its next check. Every step after a wait checks
// that the sidebar still exists. A failed delete shows "Operation failed. Please try again."; the
// other operations' failures go to the application's error hooks. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/projects/chat_header.hpp>
#include <velmor/features/projects/conversation_sidebar.hpp>
#include <velmor/features/projects/sidebar_navigation.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::projects {

struct ProjectSidebarInputs {
  workspace::ProjectState projectState{};
  workspace::WorkspaceMode mode = workspace::WorkspaceMode::agent;
  std::function<void(workspace::WorkspaceMode)> onModeChanged{};
  bool librarySelected = false;
  bool resourcesSelected = false;
  std::function<void(bool selected)> onLibrary{};
  // In the drawer: closes it.
  std::function<void()> onDismiss{};
  // Closes the page's drawer when it is open; true when it was.
  std::function<bool()> closeOpenDrawer{};
};

class ProjectSidebar final : public QWidget {
 public:
  // Takes `assistant` (may be null) and shows it below the header.
  ProjectSidebar(providers::ProviderContainer& container, ProjectSidebarInputs inputs, QWidget* assistant,
                 QWidget* parent = nullptr);
  ~ProjectSidebar() override;

  // New inputs from the page: the journey follows the projects state and ends when the mode or the
  // library or resources choice changed.
  void setInputs(ProjectSidebarInputs inputs);
  void setAssistant(QWidget* assistant);
  [[nodiscard]] QWidget* assistant() const noexcept { return assistant_.data(); }
  // Gives the assistant up without deleting it: the caller takes it elsewhere.
  QWidget* takeAssistant();

  [[nodiscard]] ChatHeader* header() const noexcept { return header_; }
  // The history menu while the popover shows it.
  [[nodiscard]] ChatHistoryMenu* openHistory() const noexcept { return history_; }
  [[nodiscard]] SidebarNavigationController& navigation();
  [[nodiscard]] const ConversationSnapshot& shownSnapshot() const noexcept { return snapshot_; }
  [[nodiscard]] std::optional<std::string> conversationError() const;

  // The operations of the rows and menus.
  [[nodiscard]] std::vector<ChatMenuEntry> conversationActions(const ConversationMetadata& conversation);
  async::Task<void> selectConversation(ConversationMetadata conversation);
  void newConversation();
  async::Task<void> renameConversation(ConversationMetadata conversation);
  async::Task<void> relinkProvider(ConversationMetadata conversation);
  async::Task<void> deleteForever(ConversationMetadata conversation);
  async::Task<bool> confirmDelete(ConversationMetadata item);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void syncHeader();
  [[nodiscard]] const workspace::ProjectState& projectState() const;
  [[nodiscard]] std::optional<std::string> activeProjectId() const;
  [[nodiscard]] std::vector<ConversationMetadata> activeConversations() const;
  [[nodiscard]] std::optional<ConversationMetadata> conversationOf(const std::string& id) const;
  [[nodiscard]] std::optional<std::string> selectedId() const;
  [[nodiscard]] ChatHistoryMenu::Config historyConfig(std::function<void()> close);
  [[nodiscard]] QWidget* conversationRow(const ConversationMetadata& conversation, std::function<void()> onSelected);
  [[nodiscard]] QWidget* trashSection();
  void watchSelection();
  void finishNavigation();
  async::Task<void> journey(ConversationMetadata conversation, SidebarNavigationController::Token token);
  void place();

  providers::ProviderContainer& container_;
  ProjectSidebarInputs inputs_;
  std::unique_ptr<SidebarNavigationController> navigation_;
  ConversationSnapshot snapshot_;
  ChatHeader* header_ = nullptr;
  std::optional<std::string> headerProject_;
  QWidget* divider_;
  QPointer<QWidget> assistant_;
  QPointer<ChatHistoryMenu> history_;
  std::function<void()> closeHistory_;
  providers::Subscription sidebarWatch_;
  providers::Subscription selectionWatch_;
  providers::Subscription projectsWatch_;
  std::optional<std::string> watchedProject_;
  bool watchedAny_ = false;
};

}  // namespace velmor::features::projects
