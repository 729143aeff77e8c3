// The editing page's decisions: the compact threshold, the collapsed flag, the selection and
// switch target, the tabs with a picked recent project, the surface, and the plans of the sidebar
// and float toggles.
#include <velmor/features/projects/editing_page_model.hpp>

#include <gtest/gtest.h>

namespace velmor::features::projects {
namespace {

using app::DesktopContent;
using Drawer = SidebarPlan::Drawer;
using workspace::RecentProject;

RecentProject project(const std::string& id) { return {id, "Project " + id, "/p/" + id}; }

TEST(EditingPageModelTest, CompactBelowRoomForTheSidebarLayoutAndThenAlwaysCollapsed) {
  struct Case {
    double width;
    bool stored;
    bool compact;
    bool collapsed;
  };
  for (const Case c : {Case{587, false, true, true}, Case{588, false, false, false}, Case{588, true, false, true},
                       Case{200, false, true, true}}) {
    EditingPageInputs in;
    in.width = c.width;
    in.view.sidebarCollapsed = c.stored;
    const EditingPageLayout out = EditingPageModel::layout(in);
    EXPECT_EQ(out.compact, c.compact) << c.width;
    EXPECT_EQ(out.collapsed, c.collapsed) << c.width << " stored " << c.stored;
  }
}

TEST(EditingPageModelTest, ThePickedProjectLeadsTheSelectionAndJoinsTheTabsUntilItIsActive) {
  EditingPageInputs in;
  in.width = 1000;
  in.projects.recent = {project("a"), project("b"), project("c")};
  in.projects.activeProject = project("a");
  in.openTabs = {project("a")};

  EditingPageLayout out = EditingPageModel::layout(in);
  EXPECT_EQ(out.selectedProjectId, "a");
  EXPECT_FALSE(out.switchTarget);
  EXPECT_FALSE(out.viewProjectId) << "no timeline is open";

  in.navigation.selectedProjectId = "c";
  out = EditingPageModel::layout(in);
  EXPECT_EQ(out.selectedProjectId, "c");
  EXPECT_EQ(out.switchTarget, "c");
  ASSERT_EQ(out.tabs.size(), 2U);
  EXPECT_EQ(out.tabs[1], project("c")) << "appended at the end, before it is open";

  // A pick that is no recent project adds no tab; the tab of a picked tab is not doubled.
  in.navigation.selectedProjectId = "gone";
  EXPECT_EQ(EditingPageModel::layout(in).tabs.size(), 1U);
  in.navigation.selectedProjectId = "a";
  out = EditingPageModel::layout(in);
  EXPECT_EQ(out.tabs.size(), 1U);
  EXPECT_FALSE(out.switchTarget);
}

TEST(EditingPageModelTest, TheSurfaceIndexFollowsTheContent) {
  EditingPageInputs in;
  for (const auto& [content, index] :
       {std::pair{DesktopContent::workspace, 0}, std::pair{DesktopContent::library, 0},
        std::pair{DesktopContent::settings, 1}, std::pair{DesktopContent::workflow, 2}}) {
    in.content.surface = content;
    EXPECT_EQ(EditingPageModel::layout(in).surface, index);
  }
}

TEST(EditingPageModelTest, TheTogglesPlans) {
  // The sidebar toggle: floating docks first; wide inverts the stored flag; compact moves the drawer only.
  EXPECT_EQ(EditingPageModel::toggleSidebar(true, false, true, false),
            (SidebarPlan{.collapse = false, .save = true, .floating = false}));
  EXPECT_EQ(EditingPageModel::toggleSidebar(true, true, true, false),
            (SidebarPlan{.collapse = false, .save = true, .drawer = Drawer::open, .floating = false}));
  EXPECT_EQ(EditingPageModel::toggleSidebar(false, false, true, false), (SidebarPlan{.collapse = false, .save = true}));
  EXPECT_EQ(EditingPageModel::toggleSidebar(false, false, false, false), (SidebarPlan{.collapse = true, .save = true}));
  EXPECT_EQ(EditingPageModel::toggleSidebar(false, true, false, false), (SidebarPlan{.drawer = Drawer::open}));
  EXPECT_EQ(EditingPageModel::toggleSidebar(false, true, false, true), (SidebarPlan{.drawer = Drawer::close}))
      << "nothing written";

  // Floating stores the sidebar expanded and closes an open drawer; docking when compact opens it.
  EXPECT_EQ(EditingPageModel::toggleAgentFloating(false, true, true),
            (SidebarPlan{.collapse = false, .save = true, .drawer = Drawer::close, .floating = true}));
  EXPECT_EQ(EditingPageModel::toggleAgentFloating(true, true, false),
            (SidebarPlan{.drawer = Drawer::open, .floating = false}));
  EXPECT_EQ(EditingPageModel::toggleAgentFloating(true, false, false), (SidebarPlan{.floating = false}));

  EXPECT_EQ(EditingPageModel::selectSidebar(true),
            (SidebarPlan{.collapse = false, .save = true, .drawer = Drawer::open}));
  EXPECT_EQ(EditingPageModel::selectSidebar(false), (SidebarPlan{.collapse = false, .save = true}));
}

}  // namespace
}  // namespace velmor::features::projects
