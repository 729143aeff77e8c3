/*
 * Computes what the editing page should show and how its sidebar should react, without applying
 * any of it. layout turns the page's inputs into one layout value, while the other functions
 * answer a sidebar action with a plan. The caller carries out the result.
 */
#include <velmor/features/projects/editing_page_model.hpp>

#include <algorithm>

namespace velmor::features::projects {

using app::DesktopContent;
using Drawer = SidebarPlan::Drawer;

EditingPageLayout EditingPageModel::layout(const EditingPageInputs& in) {
  EditingPageLayout out;
  out.compact = compact(in.width);
  out.collapsed = in.view.sidebarCollapsed || out.compact;
  const std::optional<std::string> active =
      in.projects.activeProject ? std::optional(in.projects.activeProject->id) : std::nullopt;
  // The picked project wins over the active one. With A active and B picked, B is selected and
  // also becomes the switch target; once B is active, the target stays empty.
  out.selectedProjectId = in.navigation.selectedProjectId ? in.navigation.selectedProjectId : active;
  if (out.selectedProjectId != active) out.switchTarget = in.navigation.selectedProjectId;
  // The view stays on the active project while another one is picked, and needs a loaded timeline.
  if (active && in.projects.timeline) out.viewProjectId = active;
  out.tabs = in.openTabs;
  // A picked project without a tab gets one at the end of this layout's copy, provided that it is
  // in the recent list.
  if (const auto& picked = in.navigation.selectedProjectId) {
    const bool tabbed = std::any_of(out.tabs.begin(), out.tabs.end(), [&](const auto& t) { return t.id == *picked; });
    const auto recent = std::find_if(in.projects.recent.begin(), in.projects.recent.end(),
                                     [&](const auto& p) { return p.id == *picked; });
    if (!tabbed && recent != in.projects.recent.end()) out.tabs.push_back(*recent);
  }
  switch (in.content.surface) {
    case DesktopContent::settings:
      out.surface = 1;
      break;
    case DesktopContent::workflow:
      out.surface = 2;
      break;
    default:
      out.surface = 0;
      break;
  }
  return out;
}

// A floating sidebar is docked and expanded, whatever was stored. Otherwise a wide page flips the
// stored state, and a compact one moves only the drawer.
SidebarPlan EditingPageModel::toggleSidebar(bool floating, bool compact, bool storedCollapsed, bool drawerOpen) {
  if (floating) {
    return {.collapse = false, .save = true, .drawer = compact ? Drawer::open : Drawer::keep, .floating = false};
  }
  if (!compact) return {.collapse = !storedCollapsed, .save = true};
  return {.drawer = drawerOpen ? Drawer::close : Drawer::open};
}

// Floating closes an open drawer; docking opens it on a compact page.
SidebarPlan EditingPageModel::toggleAgentFloating(bool floating, bool compact, bool drawerOpen) {
  const bool next = !floating;
  if (next) {
    return {.collapse = false, .save = true, .drawer = drawerOpen ? Drawer::close : Drawer::keep, .floating = true};
  }
  return {.drawer = compact ? Drawer::open : Drawer::keep, .floating = false};
}

SidebarPlan EditingPageModel::selectSidebar(bool compact) {
  return {.collapse = false, .save = true, .drawer = compact ? Drawer::open : Drawer::keep};
}

}  // namespace velmor::features::projects
