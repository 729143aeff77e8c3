// The assistant in the editing page: the agent surface in each of the page's two assistant places,
// and the conversation navigation the panels use, over the page's conversation sidebar and
// selections.
#include <velmor/app/agent_surface_binding.hpp>

#include <map>

#include <QtCore/QEvent>

#include <velmor/app/application_workspace_binding.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/workspace_agent_surface.hpp>
#include <velmor/features/projects/conversation_selection.hpp>
#include <velmor/features/projects/conversation_sidebar.hpp>

namespace velmor::app {
namespace {

namespace assistant = features::assistant;
namespace projects = features::projects;
using integrations::agent::ConversationMetadata;

// Answers the panels' questions by reading the sidebar and selection providers at each call, and
// forwards their commands to the sidebar. It stores no conversations or selections itself, only
// the subscriptions that turn a change in either provider into notifyListeners().
class WorkspaceConversationNavigation final : public assistant::AgentConversationNavigation {
 public:
  explicit WorkspaceConversationNavigation(providers::ProviderContainer& container) : container_(container) {
    sidebarWatch_ = container_.listen(projects::conversationSidebarProvider,
                                      [this](const auto*, const auto&) { notifyListeners(); });
  }
  // Before the container goes: nothing listens to it afterwards.
  void release() {
    sidebarWatch_ = {};
    selectionWatches_.clear();
  }

  // The first question about a project also starts a watch on its selection, so the listeners hear
  // of later changes; further questions only read. A missing project id is a key like any other,
  // so the selection outside a project gets its own watch.
  assistant::AgentConversationSelection selection(const std::optional<std::string>& projectId) override {
    const projects::ConversationProjectKey key{projectId};
    // Tested before emplace(), whose arguments are evaluated first: for a known project it would
    // open a second subscription only to throw it away.
    if (!selectionWatches_.contains(projectId)) {
      selectionWatches_.emplace(projectId, container_.listen(projects::conversationSelectionProvider(key),
                                                             [this](const auto*, const auto&) { notifyListeners(); }));
    }
    const projects::ConversationSelectionState& state = container_.read(projects::conversationSelectionProvider(key));
    return {state.selectedId, state.draftKey, state.initialized};
  }
  // Nullopt means that nothing is known yet, either because there is no snapshot or because it has
  // no group for the project. An empty vector means that the group is there and holds no
  // conversations. The caller gets a copy, so a later snapshot does not change it.
  std::optional<std::vector<ConversationMetadata>> conversations(const std::string& projectId) const override {
    const projects::ConversationSnapshot* snapshot = sidebar().snapshot();
    const std::vector<ConversationMetadata>* group = snapshot != nullptr ? snapshot->group(projectId) : nullptr;
    if (group == nullptr) return std::nullopt;
    return *group;
  }
  void updateListing(ConversationMetadata conversation, std::optional<std::string> selectIfDraftKey) override {
    // Detached because the interface returns nothing to wait on: the caller goes on at once and
    // does not learn how the update ended.
    sidebar().updateListing(std::move(conversation), std::move(selectIfDraftKey)).detach();
  }
  void newConversation() override { sidebar().newConversation(); }
  void activate(const ConversationMetadata& conversation) override { sidebar().activate(conversation); }
  void rememberSelection(const ConversationMetadata& conversation) override {
    sidebar().rememberSelection(conversation).detach();
  }

 private:
  // Looked up at each call, so no reference to the sidebar is kept between calls.
  [[nodiscard]] projects::ConversationSidebar& sidebar() const {
    return container_.notifier(projects::conversationSidebarProvider);
  }

  providers::ProviderContainer& container_;
  providers::Subscription sidebarWatch_;
  // One watch for each project asked about, kept until release() clears them all.
  std::map<std::optional<std::string>, providers::Subscription> selectionWatches_;
};

// One assistant place: the surface, under the floating presentation when it stands in the floating
// window, given the page's project state on every pass.
class AgentSurfaceSlot final : public projects::AssistantSurfaceView {
 public:
  AgentSurfaceSlot(providers::ProviderContainer& container, projects::AssistantPlacement placement) {
    setObjectName(placement == projects::AssistantPlacement::floating ? QStringLiteral("agent-surface-floating")
                                                                      : QStringLiteral("agent-surface-docked"));
    if (placement == projects::AssistantPlacement::floating) {
      // Only the floating place has a presentation; in the docked one the pointer stays null,
      // which setInputs() tests.
      presentation_ = new assistant::AgentPanelPresentation(this, {});
    }
    surface_ = new assistant::WorkspaceAgentSurface(container, {}, this);
    // The policy's flag is taken from the surface once, here, whereas hasHeightForWidth() below
    // asks the surface each time.
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(surface_->hasHeightForWidth());
    setSizePolicy(policy);
  }

  void setInputs(const projects::AssistantSurfaceInputs& inputs) override {
    if (presentation_ != nullptr) {
      presentation_->update({inputs.conversationOpen, inputs.onToggleConversation, inputs.onDock});
    }
    // Without a project state the surface gets an empty one, so it does not go on showing the
    // previous project.
    surface_->setProjectState(inputs.projectState != nullptr ? assistantProjectState(*inputs.projectState)
                                                             : assistant::AssistantProjectState{});
  }
  [[nodiscard]] bool hasHeightForWidth() const override { return surface_->hasHeightForWidth(); }
  [[nodiscard]] int heightForWidth(int width) const override { return surface_->heightForWidth(width); }
  [[nodiscard]] QSize sizeHint() const override { return surface_->sizeHint(); }

 protected:
  // This place has no layout object, so Qt reports a child's changed size hint to it as a
  // LayoutRequest and goes no further. Without updateGeometry() here the window would keep the old
  // size.
  bool event(QEvent* event) override {
    // The surface's new content reaches the window that sizes this place.
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::event(event);
  }
  // With no layout to do it, the surface is fitted to the whole place by hand.
  void resizeEvent(QResizeEvent*) override { surface_->setGeometry(rect()); }

 private:
  assistant::AgentPanelPresentation* presentation_ = nullptr;
  assistant::WorkspaceAgentSurface* surface_ = nullptr;
};

}  // namespace

providers::Override agentConversationNavigationOverride() {
  return assistant::agentConversationNavigationProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<assistant::AgentConversationNavigation> {
        auto navigation = std::make_shared<WorkspaceConversationNavigation>(ref.container());
        // The callback shares ownership, so the navigation still exists when the entry is
        // disposed. A panel that holds it for longer keeps an object with no subscriptions left.
        ref.onDispose([navigation] { navigation->release(); });
        return navigation;
      });
}

// The new widget has no parent, so the caller owns it until it gives it one.
projects::AssistantSurfaceView* makeAgentSurface(providers::ProviderContainer& container,
                                                 projects::AssistantPlacement placement) {
  return new AgentSurfaceSlot(container, placement);
}

}  // namespace velmor::app
