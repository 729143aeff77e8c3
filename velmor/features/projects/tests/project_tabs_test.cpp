// The project tabs: the controller over the real projects notifier (tabs appear when a project
// becomes active, follow renames and go only when removed), and the bar with real clicks (tab
// widths, the hidden close button, the menus, the reveal of the selection).
#include <velmor/features/projects/project_tabs.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include "support/projects_world.hpp"
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::projects {
namespace {

using testing::ProjectsWorld;
using testing::settle;
using testing::spinUntil;
using workspace::ProjectAvailability;

std::vector<std::string> namesOf(const std::vector<RecentProject>& tabs) {
  std::vector<std::string> names;
  for (const auto& tab : tabs) names.push_back(tab.name);
  return names;
}

// Making the three in turn activates each once and leaves Gamma active. Every expected list builds
// on the step before, so the order of the steps matters.
TEST(ProjectTabsControllerTest, ActiveProjectsBecomeTabsThatFollowRenamesAndGoOnlyWhenRemoved) {
  ProjectsWorld w;
  // The world holds the subscription, and its destructor drops it before the container it came
  // from.
  w.watching.push_back(w.container->listen(projectTabsProvider, [](const auto*, const auto&) {}));
  const auto tabs = [&w] { return w.container->read(projectTabsProvider); };
  const RecentProject a = w.makeProject("Alpha");
  const RecentProject b = w.makeProject("Beta");
  const RecentProject c = w.makeProject("Gamma");
  EXPECT_EQ(namesOf(tabs()), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

  // Gamma is the active project here, so this shows that a tab takes its project's new name
  // without being active, and keeps its place.
  ASSERT_TRUE(testing::await(w.projects().renameProject(a, "Alpha cut")));
  EXPECT_EQ(namesOf(tabs()), (std::vector<std::string>{"Alpha cut", "Beta", "Gamma"}));

  w.container->notifier(projectTabsProvider).remove(b.id);
  EXPECT_EQ(namesOf(tabs()), (std::vector<std::string>{"Alpha cut", "Gamma"}));
  EXPECT_EQ(w.state().recent.size(), 3U) << "the recent list keeps the project";

  // Reopening a removed project appends it; a tabbed one adds nothing; a fourth goes last.
  ASSERT_TRUE(testing::await(w.projects().open(b.path, {.expectedId = b.id})));
  // Gamma still has its tab, so opening it must not move it behind Beta, which was appended just
  // before.
  ASSERT_TRUE(testing::await(w.projects().open(c.path, {.expectedId = c.id})));
  w.makeProject("Delta");
  EXPECT_EQ(namesOf(tabs()), (std::vector<std::string>{"Alpha cut", "Gamma", "Beta", "Delta"}));

  // Leaving the recent list does not close the tab.
  ASSERT_TRUE(testing::await(w.projects().removeRecentProject(c.id)));
  EXPECT_EQ(tabs().size(), 4U);
}

// Both entries have the id "p" and differ in name and availability, so the result tells which
// source won. The arguments are the present tabs, the active project and the recent list.
TEST(ProjectTabsControllerTest, FollowedTabsTakeTheActiveEntryOverTheRecentOne) {
  const RecentProject listed{"p", "Listed", "/p", ProjectAvailability::missing};
  const RecentProject active{"p", "Active", "/p", ProjectAvailability::available};
  EXPECT_EQ(followedTabs({listed}, active, {listed}), std::vector<RecentProject>{active});
  EXPECT_EQ(followedTabs({listed}, std::nullopt, {}), std::vector<RecentProject>{listed}) << "kept when unlisted";
}

// Shows a tab bar in a ProjectsWorld and records each callback as text, such as "close p0", in the
// order of the calls. The callbacks do nothing else: a test that wants the bar to react passes new
// inputs through set().
struct BarFixture {
  ProjectsWorld world;
  ProjectTabsBar* bar = nullptr;
  std::vector<std::string> calls;

  explicit BarFixture(int width, ProjectTabsInputs inputs = {}) {
    bar = new ProjectTabsBar(wire(std::move(inputs)), world.executor);
    world.show(bar, {width, 44});
  }
  // Overwrites the callbacks of the inputs, so tests give data alone. The lambdas capture this, so
  // a fixture must stay where it was built.
  ProjectTabsInputs wire(ProjectTabsInputs inputs) {
    inputs.onSelect = [this](const RecentProject& p) { calls.push_back("select " + p.id); };
    inputs.onClose = [this](const RecentProject& p) { calls.push_back("close " + p.id); };
    inputs.onRename = [this](const RecentProject& p) { calls.push_back("rename " + p.id); };
    inputs.onRemove = [this](const RecentProject& p) { calls.push_back("remove " + p.id); };
    inputs.onCreate = [this] { calls.push_back("create"); };
    inputs.onOpen = [this] { calls.push_back("open"); };
    return inputs;
  }
  void set(ProjectTabsInputs inputs) { bar->setInputs(wire(std::move(inputs))); }
  // Looks through the whole application, since a menu need not be a child of the bar. Null means
  // that no visible widget has the key, or that the one found is no AppMenuItem.
  [[nodiscard]] static ui::AppMenuItem* menuItem(const QString& key) {
    for (QWidget* widget : QApplication::allWidgets()) {
      if (widget->objectName() == key && widget->isVisible()) return dynamic_cast<ui::AppMenuItem*>(widget);
    }
    return nullptr;
  }
};

// Numbers from 0: projectsNamed(2, "Film") gives p0 "Film 0" and p1 "Film 1". The default name is
// long so that a few tabs overflow a narrow bar.
std::vector<RecentProject> projectsNamed(int count, const std::string& name = "A rather long project name") {
  std::vector<RecentProject> projects;
  for (int i = 0; i < count; ++i) {
    projects.push_back({"p" + std::to_string(i), name + " " + std::to_string(i), "/p/" + std::to_string(i)});
  }
  return projects;
}

TEST(ProjectTabsBarTest, TabsAreAsWideAsTheirLabelsWithinTheLimitsOfTheBar) {
  // The rows fit one rule: the width less 104 and less 32 for each action, held between 112 and
  // 180. So 250 gives 146, 340 with three actions gives 340 - 104 - 96 = 140, and 300 with three
  // comes to 100 and is raised to 112.
  for (const auto& [available, leading, trailing, limit] :
       {std::tuple{500.0, 0, 0, 180.0}, std::tuple{300.0, 1, 2, 112.0}, std::tuple{320.0, 0, 1, 180.0},
        std::tuple{250.0, 0, 0, 146.0}, std::tuple{340.0, 1, 2, 140.0}}) {
    EXPECT_EQ(ProjectTabsBar::tabMaxWidth(available, leading, trailing), limit)
        << available << " " << leading << "+" << trailing;
  }
  // The page's bar: the sidebar toggle before, the float toggle and the tasks button after.
  const auto action = [](QWidget* parent) { return new QWidget(parent); };
  const ProjectTabsInputs inputs{.projects = {{"s", "Ab", "/s"}, {"l", std::string(60, 'w'), "/l"}},
                                 .selectedProjectId = "s",
                                 .leading = {action},
                                 .trailing = {action, action}};
  BarFixture f(500, inputs);
  EXPECT_EQ(f.bar->tabSurface("s")->width(), 112) << "a short label takes the least width";
  EXPECT_EQ(f.bar->tabSurface("l")->width(), 180) << "a long one is cut at the limit";
  // The host was placed with setGeometry, so it is resized along with the root. At 300 the limit
  // falls to 112.
  f.world.root->resize(300, 44);
  f.world.host->setGeometry(0, 0, 300, 44);
  settle();
  EXPECT_EQ(f.bar->tabSurface("l")->width(), 112);
}

TEST(ProjectTabsBarTest, AHiddenCloseButtonTakesNoClickAndTheSelectedOneCloses) {
  BarFixture f(800, {.projects = projectsNamed(2, "Film"), .selectedProjectId = "p0"});
  // find() skips invisible widgets, so to Qt this button is visible; its hidden state shows in the
  // focus policy, the accessible name and the ignored click.
  auto* other = f.world.find<ui::AppStyledButton>("project-tab-close-p1");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(other->accessibleName().isEmpty());
  QTest::mouseClick(other, Qt::LeftButton);
  settle(2);
  // Neither "close p1" nor "select p1": the click must not reach the tab underneath either.
  EXPECT_TRUE(f.calls.empty());
  QTest::mouseClick(f.world.find("project-tab-close-p0"), Qt::LeftButton);
  QTest::mouseClick(f.world.find("project-tab-p1"), Qt::LeftButton);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"close p0", "select p1"}));
}

TEST(ProjectTabsBarTest, TheMenusOfferTheProjectsAndTheListIsOffWithoutTabs) {
  const RecentProject gone{"g", "Gone", "/gone", ProjectAvailability::missing};
  const RecentProject here{"h", "Here", "/here"};
  BarFixture f(800, {.recent = {here, gone}});
  EXPECT_FALSE(f.world.find("project-tabs-list")->isEnabled()) << "no tab to list";

  QTest::mouseClick(f.world.find("project-tabs-projects"), Qt::LeftButton);
  settle();
  ui::AppMenuItem* unavailable = BarFixture::menuItem("project-menu-g");
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->config().label, "Gone · Project unavailable");
  QTest::mouseClick(unavailable->parentWidget(), Qt::RightButton);  // its context menu region
  settle();
  ui::AppMenuItem* rename = BarFixture::menuItem("project-menu-rename-g");
  ASSERT_NE(rename, nullptr);
  EXPECT_FALSE(rename->config().onPressed) << "an unreachable project cannot be renamed";
  QTest::mouseClick(BarFixture::menuItem("project-menu-remove-g"), Qt::LeftButton);
  settle();
  // The single entry also shows that opening the two menus called nothing.
  EXPECT_EQ(f.calls, std::vector<std::string>{"remove g"});
}

TEST(ProjectTabsBarTest, SelectingTheLastTabRevealsTheAddButtonOverAFewFrames) {
  // Even at the least width of 112, six tabs take 672 of a bar 400 wide, so there is something to
  // scroll.
  BarFixture f(400, {.projects = projectsNamed(6), .selectedProjectId = "p0"});
  QScrollBar* scroll = f.bar->tabScroll()->horizontalScrollBar();
  ASSERT_GT(scroll->maximum(), 0);
  EXPECT_EQ(scroll->value(), 0);
  f.set({.projects = projectsNamed(6), .selectedProjectId = "p5"});
  EXPECT_EQ(scroll->value(), 0) << "the reveal starts after the frame";
  ASSERT_TRUE(spinUntil([&] { return scroll->value() == scroll->maximum(); }));
  // The geometry is in the scrolled content's coordinates; taking off the scroll value gives the
  // place in the viewport.
  const QRect add = f.bar->addButton()->geometry().translated(-scroll->value(), 0);
  EXPECT_LE(add.right(), f.bar->tabScroll()->viewport()->width()) << "the add button is in view";

  // Selecting an earlier tab brings it back into view.
  f.set({.projects = projectsNamed(6), .selectedProjectId = "p1"});
  // From the far end p1 starts out of view on the left: the four tabs after it take at least 448,
  // more than the bar's 400. The position is worked out anew on each turn while the scroll moves.
  ASSERT_TRUE(spinUntil([&] {
    const QRect tab =
        f.bar->findChild<QWidget*>(QStringLiteral("project-tab-region-p1"))->geometry().translated(-scroll->value(), 0);
    return tab.left() >= 0 && tab.right() < f.bar->tabScroll()->viewport()->width();
  }));
}

}  // namespace
}  // namespace velmor::features::projects
