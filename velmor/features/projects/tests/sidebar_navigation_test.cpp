// The sidebar's journey (which changes of the projects state end it) and the switch region that
// keeps clicks and keyboard focus out of the editor area while a switch is pending.
#include <velmor/features/projects/sidebar_navigation.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include "support/projects_world.hpp"

namespace velmor::features::projects {
namespace {

using testing::ProjectsWorld;
using testing::settle;

TEST(SidebarNavigationControllerTest, ContextsOnTheWayKeepTheJourneyAndOthersEndIt) {
  SidebarNavigationController c({"a", "t1"});
  auto token = c.begin("b", "t2");
  EXPECT_TRUE(token());

  c.update({"a", "t1"});
  EXPECT_TRUE(token()) << "an equal context changes nothing";
  c.update({"b", "t9"});
  EXPECT_FALSE(token()) << "the project arrived on another timeline";
  EXPECT_FALSE(c.target());

  token = c.begin("b", "t2");
  c.update({"b", "t2"});
  EXPECT_TRUE(token()) << "arrived";
  c.finish(token);
  EXPECT_FALSE(c.target());
  EXPECT_TRUE(token()) << "finished journeys stay current until the next change";

  // The project's own timeline, when the asked one is gone.
  token = c.begin("c", "gone");
  c.useProjectDefault(token);
  c.update({"c", "t5"});
  EXPECT_TRUE(token());

  // A newer journey, a cancel and the disposal each end the one before.
  auto newer = c.begin("a", std::nullopt);
  EXPECT_FALSE(token());
  c.cancel();
  EXPECT_FALSE(newer());
  auto last = c.begin("a", std::nullopt);
  c.dispose();
  EXPECT_FALSE(last());
  EXPECT_FALSE(c.begin("b", std::nullopt)()) << "nothing is current after the disposal";
}

TEST(ProjectSwitchRegionTest, APendingSwitchTakesNoClicksAndTabPassesItBy) {
  ProjectsWorld w;
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  auto* before = new QLineEdit;
  before->setObjectName(QStringLiteral("before"));
  auto* editor = new QWidget;
  auto* inside = new QPushButton(QStringLiteral("Inside"), editor);
  inside->setFocusPolicy(Qt::StrongFocus);
  int clicks = 0;
  QObject::connect(inside, &QPushButton::clicked, [&clicks] { ++clicks; });
  auto* region = new ProjectSwitchRegion(editor);
  auto* after = new QLineEdit;
  after->setObjectName(QStringLiteral("after"));
  row->addWidget(before);
  row->addWidget(region, 1);
  row->addWidget(after);
  w.show(page, {600, 200});
  inside->resize(120, 40);

  // Clicks go through the window, so they land on whatever is on top at the point.
  const auto clickInside = [&] {
    QWidget* window = inside->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, inside->mapTo(window, inside->rect().center()));
    settle(2);
  };
  clickInside();
  EXPECT_EQ(clicks, 1);
  inside->setFocus();
  ASSERT_TRUE(inside->hasFocus());

  region->setPendingProjectId("b");
  EXPECT_FALSE(inside->hasFocus()) << "the focus leaves the region";
  clickInside();
  EXPECT_EQ(clicks, 1) << "the click lands on the shield";

  before->setFocus();
  QTest::keyClick(before, Qt::Key_Tab);
  settle(2);
  EXPECT_TRUE(after->hasFocus()) << "Tab steps over the editor area";
  QTest::keyClick(after, Qt::Key_Backtab);
  settle(2);
  EXPECT_TRUE(before->hasFocus()) << "and so does Shift+Tab";

  region->setPendingProjectId(std::nullopt);
  clickInside();
  EXPECT_EQ(clicks, 2);
}

}  // namespace
}  // namespace velmor::features::projects
