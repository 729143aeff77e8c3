/*
 * Holds which surface the desktop window shows and how the assistant is placed in the workspace.
 * The content controller copies its state, changes the copy and publishes it with setState, and
 * remembers the surface to return to when settings close. The workspace controller changes plain
 * flags and notifies its listeners.
 */
#include <velmor/app/desktop_content.hpp>

namespace velmor::app {

std::ostream& operator<<(std::ostream& out, DesktopContent content) {
  switch (content) {
    case DesktopContent::workspace:
      return out << "workspace";
    case DesktopContent::library:
      return out << "library";
    case DesktopContent::resourceLibrary:
      return out << "resourceLibrary";
    case DesktopContent::settings:
      return out << "settings";
    case DesktopContent::workflow:
      return out << "workflow";
  }
  return out << "?";
}

DesktopContentState DesktopContentController::build(providers::Ref&) {
  surfaceBeforeSettings_ = DesktopContent::workspace;
  return {};
}

void DesktopContentController::select(DesktopContent surface) {
  DesktopContentState next = state();
  next.surface = surface;
  next.librarySelected = surface == DesktopContent::resourceLibrary;
  next.resourcesSelected = surface == DesktopContent::library;
  // Stays true once settings have been shown, whatever is selected later.
  next.settingsVisited = next.settingsVisited || surface == DesktopContent::settings;
  setState(next);
}

void DesktopContentController::showSettings(std::optional<int> tab) {
  DesktopContentState next = state();
  // Asking for settings while they are open must not overwrite the way back, or closeSettings
  // would lead to settings again.
  if (next.surface != DesktopContent::settings) surfaceBeforeSettings_ = next.surface;
  if (tab) {
    next.settingsTab = *tab;
    // Counted so that asking for the same tab twice still yields a different state.
    ++next.settingsRequest;
  }
  next.settingsVisited = true;
  next.surface = DesktopContent::settings;
  setState(next);
}

void DesktopContentController::closeSettings() {
  if (state().surface != DesktopContent::settings) return;
  select(surfaceBeforeSettings_);
}

const providers::NotifierProvider<DesktopContentController> desktopContentProvider{"desktopContentProvider"};

void DesktopWorkspaceController::setAgentFloating(bool floating) {
  if (floating == agentFloating_) return;
  agentFloating_ = floating;
  if (floating) {
    agentFullscreen_ = false;
  } else {
    floatingConversation_ = false;
  }
  notifyListeners();
}

void DesktopWorkspaceController::setAgentFullscreen(bool fullscreen) {
  // Passes through when nothing changes, except that a request for fullscreen still has to end
  // floating.
  if (fullscreen == agentFullscreen_ && !(fullscreen && agentFloating_)) return;
  if (fullscreen) agentFloating_ = false;
  agentFullscreen_ = fullscreen;
  notifyListeners();
}

void DesktopWorkspaceController::toggleFloatingConversation() {
  floatingConversation_ = !floatingConversation_;
  notifyListeners();
}

}  // namespace velmor::app
