#pragma once
// The desktop content area's state, the assistant's presentation, and the size rules that the
// workspace shell shares with the editor layout (kept in velmor/shared). Plain classes: no widgets.

#include <cstdint>
#include <optional>
#include <ostream>

#include <velmor/shared/workspace_layout_metrics.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::app {

// The surfaces of the desktop content area, one shown at a time.
enum class DesktopContent : std::uint8_t { workspace, library, resourceLibrary, settings, workflow };
std::ostream& operator<<(std::ostream& out, DesktopContent content);

struct DesktopContentState {
  bool librarySelected = false;    // true exactly when the surface is `resourceLibrary`
  bool resourcesSelected = false;  // true exactly when the surface is `library`
  int settingsRequest = 0;         // raised by one each time the settings are shown at an explicit tab
  int settingsTab = 0;             // the tab the settings surface is asked to show
  bool settingsVisited = false;    // the settings surface has been shown (it is built from then on)
  DesktopContent surface = DesktopContent::workspace;
  friend bool operator==(const DesktopContentState&, const DesktopContentState&) = default;
};

class DesktopContentController final : public providers::Notifier<DesktopContentState> {
 public:
  DesktopContentState build(providers::Ref& ref) override;

  void select(DesktopContent surface);
  // Remembers the surface to return to (unless the settings are shown already); a given tab is
  // asked for as a new request.
  void showSettings(std::optional<int> tab = std::nullopt);
  // Back to the surface shown before the settings; nothing unless they are shown.
  void closeSettings();
  [[nodiscard]] DesktopContent surfaceBeforeSettings() const noexcept { return surfaceBeforeSettings_; }

 private:
  DesktopContent surfaceBeforeSettings_ = DesktopContent::workspace;
};

// Kept alive for the run.
extern const providers::NotifierProvider<DesktopContentController> desktopContentProvider;

// How the assistant panel is presented; owned by the editing page. Listeners hear of each change
// that takes effect. The floating and full-screen states are never true together.
class DesktopWorkspaceController final : public providers::ChangeNotifier {
 public:
  [[nodiscard]] bool agentFloating() const noexcept { return agentFloating_; }
  [[nodiscard]] bool agentFullscreen() const noexcept { return agentFullscreen_; }
  [[nodiscard]] bool floatingConversation() const noexcept { return floatingConversation_; }

  // Docking clears the floating conversation; floating leaves full screen.
  void setAgentFloating(bool floating);
  // Full screen docks a floating assistant.
  void setAgentFullscreen(bool fullscreen);
  void toggleFloatingConversation();

 private:
  bool agentFloating_ = false;
  bool agentFullscreen_ = false;
  bool floatingConversation_ = false;
};

// What the shell tells the sidebar and the floating assistant about the layout. This shell only
// sets the sidebar's width; the other two members stay 0 and false.
struct DesktopWorkspaceGeometry {
  double sidebarWidth = 0;
  double overlayInset = 0;
  bool compact = false;
  friend bool operator==(const DesktopWorkspaceGeometry&, const DesktopWorkspaceGeometry&) = default;
};

// The size rules live beside the editor layout that shares them.
using WorkspaceLayoutMetrics = shared::WorkspaceLayoutMetrics;

}  // namespace velmor::app
