/*
 * Hosts the agent chat inside a workspace widget and switches it between a docked panel and a
 * floating one. Each rebuild asks the navigation for the active project's selection, shows the
 * floating panel if an AgentPanelPresentation was found for this widget and the docked one
 * otherwise, then sizes it to the surface. Project state changes, navigation notifications and
 * presentation changes all lead to that same rebuild. Input and composer come from the shared
 * composer store rather than from the panels, so both modes ask for them with the same project and
 * conversation keys.
 */
#include "velmor/features/assistant/workspace_agent_surface.hpp"

#include <QtCore/QEvent>

#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/floating_agent_panel.hpp>

namespace velmor::features::assistant {
namespace {

struct Callbacks {
  ChatController::ConversationCallback onCreated;
  ChatController::ConversationCallback onConversationUpdated;
};

// The creation callback carries the draft key of the selection it was made for: the listing
// selects the new conversation only while that draft is still the project's.
Callbacks callbacksFor(const std::shared_ptr<AgentConversationNavigation>& navigation,
                       const AgentConversationSelection& selection) {
  // Panels hold these callbacks, so a weak pointer keeps them from extending the navigation's
  // life. With a null or expired navigation they do nothing.
  std::weak_ptr<AgentConversationNavigation> weak = navigation;
  Callbacks callbacks;
  callbacks.onCreated = [weak, draftKey = selection.draftKey](const ConversationMetadata& conversation) {
    if (auto n = weak.lock()) n->updateListing(conversation, draftKey);
  };
  callbacks.onConversationUpdated = [weak](const ConversationMetadata& conversation) {
    if (auto n = weak.lock()) n->updateListing(conversation, std::nullopt);
  };
  return callbacks;
}

}  // namespace

WorkspaceAgentSurface::WorkspaceAgentSurface(providers::ProviderContainer& container,
                                             AssistantProjectState projectState, QWidget* parent)
    : QWidget(parent),
      container_(container),
      state_(std::move(projectState)),
      navigation_(container.read(agentConversationNavigationProvider)) {
  setObjectName(QStringLiteral("workspace-agent-surface"));
  // The listener captures this, so the destructor has to remove it; an id of 0 there means nothing
  // was registered.
  if (navigation_) navigationListener_ = navigation_->addListener([this] { rebuild(); });
  // Must come before the first rebuild, which picks the panel by whether presentation_ is set.
  findPresentation();
  rebuild();
}

WorkspaceAgentSurface::~WorkspaceAgentSurface() {
  if (navigation_ && navigationListener_ != 0) navigation_->removeListener(navigationListener_);
}

void WorkspaceAgentSurface::setProjectState(AssistantProjectState projectState) {
  state_ = std::move(projectState);
  rebuild();
}

// Without a navigation there is no selected conversation, and the shared fallback draft key stands
// in so the composer lookup still has a key.
AgentConversationSelection WorkspaceAgentSurface::selection() const {
  if (navigation_) return navigation_->selection(state_.activeProjectId);
  return {std::nullopt, kAgentFallbackDraftKey, true};
}

void WorkspaceAgentSurface::findPresentation() {
  AgentPanelPresentation* found = AgentPanelPresentation::of(this);
  // Returning on an unchanged presentation avoids registering a second dependency on it.
  if (found == presentation_.data()) return;
  presentation_ = found;
  if (found != nullptr) found->depend(this, [this] { rebuild(); });
}

void WorkspaceAgentSurface::rebuild() {
  // Notifications raised while panels are being swapped or configured would re-enter here; a
  // nested call returns at once and is not queued.
  if (rebuilding_) return;
  rebuilding_ = true;
  const AgentConversationSelection current = selection();
  if (presentation_) {
    showFloating(current, *presentation_);
  } else {
    showDocked(current);
  }
  place();
  rebuilding_ = false;
}

void WorkspaceAgentSurface::showDocked(const AgentConversationSelection& selection) {
  delete floating_;
  floating_ = nullptr;
  const std::shared_ptr<AgentComposerStore> store = container_.read(agentComposerStoreProvider);
  const std::optional<std::string>& projectId = state_.activeProjectId;
  // A draft "d1" with nothing selected gives "d1"; once conversation "c7" is selected the key is
  // "c7", so the docked panel is replaced below.
  const std::string composerKey = selection.selectedId.value_or(selection.draftKey);
  const Callbacks callbacks = callbacksFor(navigation_, selection);
  AgentChatPanel::Config config;
  config.projectId = projectId;
  config.timelineId = state_.openTimelineId;
  config.input = store->input(projectId, selection.selectedId);
  config.composer = store->composer(projectId, composerKey);
  config.conversationId = selection.selectedId;
  if (!selection.selectedId) config.draftKey = selection.draftKey;
  config.onCreated = callbacks.onCreated;
  config.onConversationUpdated = callbacks.onConversationUpdated;
  const DockedKey key{projectId, composerKey};
  // Same project and composer key means the same chat, so the panel stays alive and only takes the
  // new config. Any other key deletes it and builds a fresh one.
  if (docked_ != nullptr && dockedKey_ == key) {
    docked_->setConfig(std::move(config));
    return;
  }
  delete docked_;
  dockedKey_ = key;
  docked_ = new AgentChatPanel(container_, std::move(config), this);
  // A child created after its parent is already visible stays hidden until shown explicitly.
  docked_->show();
}

void WorkspaceAgentSurface::showFloating(const AgentConversationSelection& selection,
                                         const AgentPanelPresentation& presentation) {
  delete docked_;
  docked_ = nullptr;
  // The key describes the panel just deleted, so it is cleared along with it.
  dockedKey_.reset();
  const std::shared_ptr<AgentComposerStore> store = container_.read(agentComposerStoreProvider);
  const std::optional<std::string>& projectId = state_.activeProjectId;
  const Callbacks callbacks = callbacksFor(navigation_, selection);
  FloatingAgentPanel::Config config;
  config.projectState = state_;
  config.selection = selection;
  config.input = store->input(projectId, selection.selectedId);
  config.composer = store->composer(projectId, selection.selectedId.value_or(selection.draftKey));
  config.conversationOpen = presentation.conversationOpen();
  // The panel may outlive the presentation, so the button callbacks go through a QPointer and do
  // nothing once it is gone. The const_cast is there because they call it through a non-const
  // pointer.
  QPointer<AgentPanelPresentation> held(const_cast<AgentPanelPresentation*>(&presentation));
  config.onToggleConversation = [held] {
    if (held) held->toggleConversation();
  };
  config.onDock = [held] {
    if (held) held->dock();
  };
  config.onCreated = callbacks.onCreated;
  config.onConversationUpdated = callbacks.onConversationUpdated;
  if (floating_ != nullptr) {
    floating_->setConfig(std::move(config));
    return;
  }
  floating_ = new FloatingAgentPanel(container_, std::move(config), this);
  floating_->show();
}

void WorkspaceAgentSurface::place() {
  if (docked_ != nullptr) docked_->setGeometry(rect());
  if (floating_ != nullptr) {
    // The cap goes first because setGeometry is bounded by the maximum size: with an old cap of
    // 480, growing to 900 would otherwise stop at 480. A surface with its own limit passes that
    // on; an unlimited one passes its current height.
    floating_->setMaximumHeight(maximumHeight() < QWIDGETSIZE_MAX ? maximumHeight() : height());
    floating_->setGeometry(rect());
  }
}

bool WorkspaceAgentSurface::hasHeightForWidth() const { return floating_ != nullptr; }

int WorkspaceAgentSurface::heightForWidth(int width) const {
  return floating_ != nullptr ? floating_->heightForWidth(width) : QWidget::heightForWidth(width);
}

QSize WorkspaceAgentSurface::sizeHint() const {
  if (floating_ != nullptr) return floating_->sizeHint();
  if (docked_ != nullptr) return docked_->sizeHint();
  return QWidget::sizeHint();
}

bool WorkspaceAgentSurface::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Reparenting can put the surface under a different presentation or none, so the lookup runs
  // again, and the panel is rebuilt only if the result differs.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
    const AgentPanelPresentation* before = presentation_.data();
    findPresentation();
    if (presentation_.data() != before) rebuild();
  } else if (event->type() == QEvent::LayoutRequest) {
    // The panels are placed by hand, without a layout, so a child's changed size hint has to be
    // passed on to the parent's layout here.
    updateGeometry();
  }
  return handled;
}

void WorkspaceAgentSurface::resizeEvent(QResizeEvent*) { place(); }

}  // namespace velmor::features::assistant
