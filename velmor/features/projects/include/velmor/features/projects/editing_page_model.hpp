#pragma once
// The editing page's decisions, apart from its widgets: what one layout pass shows (compact,
// collapsed, the tabs, the selected project, the switch target, the surface) and what the sidebar
// and float toggles do, including when the workspace view state is written. The page applies the
// plans; these functions only decide.
//
//   compact        width − 46 < 542 (the rail and its gap take 46)
//   collapsed      the stored flag, or compact
//   selected       the navigation's selection, else the active project
//   switch target  the navigation's selection while it is not the active project
//   tabs           the open tabs, and a selected recent project that is no tab yet at the end
//   surface        1 for the settings, 2 for the workflow page, else 0

#include <optional>
#include <string>
#include <vector>

#include <velmor/app/desktop_content.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor/workspace/workspace_navigation.hpp>

namespace velmor::features::projects {

struct EditingPageInputs {
  double width = 0;
  workspace::WorkspaceViewSettingsData view{};
  workspace::WorkspaceNavigationState navigation{};
  app::DesktopContentState content{};
  std::vector<workspace::RecentProject> openTabs{};
  workspace::ProjectState projects{};
};

struct EditingPageLayout {
  bool compact = false;
  bool collapsed = false;
  std::optional<std::string> selectedProjectId{};
  std::optional<std::string> switchTarget{};
  // The active project while a timeline is open: the project whose view settings the page reads.
  std::optional<std::string> viewProjectId{};
  std::vector<workspace::RecentProject> tabs{};
  int surface = 0;
};

// What a toggle does, applied in this order: close the drawer, float or dock the assistant, set
// the stored collapsed flag, write the view state, open the drawer.
struct SidebarPlan {
  enum class Drawer { keep, open, close };
  std::optional<bool> collapse{};  // the stored flag's new value
  bool save = false;
  Drawer drawer = Drawer::keep;
  std::optional<bool> floating{};  // the assistant's new floating flag
  friend bool operator==(const SidebarPlan&, const SidebarPlan&) = default;
};

class EditingPageModel {
 public:
  static constexpr double kRailAndGap = 46;
  static constexpr double kMinimumSidebarLayout = 542;

  [[nodiscard]] static bool compact(double width) noexcept { return width - kRailAndGap < kMinimumSidebarLayout; }
  [[nodiscard]] static EditingPageLayout layout(const EditingPageInputs& inputs);
  // The sidebar toggle: docks a floating assistant (and opens the drawer when compact), else
  // inverts the stored flag, else (compact) only moves the drawer.
  [[nodiscard]] static SidebarPlan toggleSidebar(bool floating, bool compact, bool storedCollapsed, bool drawerOpen);
  // The float toggle: floating stores the sidebar expanded (so docking shows it) and closes the
  // drawer; docking in compact layout opens the drawer.
  [[nodiscard]] static SidebarPlan toggleAgentFloating(bool floating, bool compact, bool drawerOpen);
  // Choosing a sidebar content expands the sidebar and stores that; compact, the drawer opens.
  [[nodiscard]] static SidebarPlan selectSidebar(bool compact);
  // The view state is written only once the saved workspace is restored.
  [[nodiscard]] static bool saves(const workspace::WorkspaceNavigationState& navigation) noexcept {
    return navigation.ready;
  }
};

}  // namespace velmor::features::projects
