// The timeline tabs over the real projects: default names, the timeline limit, the tab menu,
// sideways scrolling of the strip, the list that centres the open timeline, and renaming through
// the name dialog slot.
#include "tabs/timeline_tabs.hpp"

#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include "timeline_panel_fixture.hpp"
#include <velmor_ui/menu.hpp>
#include <velmor_ui/popover.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::timeline {
namespace {

using testing::TimelineFixture;

// Drives the timeline tab strip with clicks, wheel events and direct calls, then checks the
// widgets and the project state behind them. The tests that need widgets build a TabsHost, which
// opens a project in its fixture, places the tab content in a shown window and runs a frame before
// the test acts. They then work through bar() or the fixture and read the outcome from state(),
// the notice text or widgets looked up by object name. The default-name test needs no host and
// calls the naming function directly.
struct TabsHost {
  explicit TabsHost(int timelines, std::vector<std::string> names = {}, QSize size = {900, 32},
                    const std::string& openId = "timeline-1") {
    projectId = f.openTimelines("Film", timelines, std::move(names));
    // The default id is expected to be open already, so another id needs an explicit open. A
    // failed open throws, which ends the test before it can check the wrong timeline.
    if (openId != "timeline-1" && !f.run(f.projects().openTimeline(projectId, openId)))
      throw std::runtime_error(openId);
    auto* window = new QWidget;
    content = new TimelineTabsContent(*f.container, projectId, openId, window);
    content->setGeometry(0, 0, size.width(), size.height());
    f.show(window, {size.width(), 400});
    f.frame();
  }
  TimelineTabsBar& bar() { return *content->bar(); }
  // The items of the tab's menu, as it opens.
  ui::AppMenuItem* menuItem(const std::string& timelineId, const std::string& item) {
    // The tab is expected to sit directly inside its context menu wrapper. If the parent is some
    // other widget the cast gives null, and callers assert on that.
    auto* menu = dynamic_cast<ui::AppContextMenu*>(bar().tab(timelineId)->parentWidget());
    if (menu == nullptr) return nullptr;
    menu->openAt({4, 4}, false);
    f.settle();
    // The search covers the whole application, so it also finds items of a menu that opens in a
    // window of its own. The name holds both item and timeline, for example
    // timeline-delete-timeline-2.
    for (QWidget* w : QApplication::allWidgets()) {
      if (w->objectName() == QString::fromStdString("timeline-" + item + "-" + timelineId)) {
        return dynamic_cast<ui::AppMenuItem*>(w);
      }
    }
    return nullptr;
  }

  // Declared first, so it exists before the other members and is destroyed after them.
  TimelineFixture f;
  std::string projectId;
  TimelineTabsContent* content;
};

std::vector<workspace::TimelineSummary> named(std::vector<std::string> names) {
  std::vector<workspace::TimelineSummary> out;
  // Braced initialisers are evaluated left to right, so the id is built from n before n is moved
  // into the name.
  for (std::string& n : names) out.push_back({"id-" + n, std::move(n), false});
  return out;
}

TEST(TimelineTabs, TheNextDefaultNameIsTheFirstFreeNumber) {
  struct Case {
    std::vector<std::string> names;
    std::string next;
  };
  // In the first row 1 and 3 are taken, so the gap at 2 wins over 4. In the third row a taken 2
  // does not push the answer to 3, because 1 is still free.
  const Case cases[] = {{{"Timeline 1", "Timeline 3"}, "Timeline 2"},
                        {{}, "Timeline 1"},
                        {{"Timeline 2", "Intro"}, "Timeline 1"},
                        {{"timeline 1", "Timeline 1 "}, "Timeline 1"},  // exact comparison
                        {{"Timeline 1", "Timeline 2"}, "Timeline 3"}};
  for (const Case& c : cases) EXPECT_EQ(nextDefaultTimelineName(nullptr, named(c.names)), c.next);
}

TEST(TimelineTabs, TheAddButtonCreatesTheNextNameUntilTheLimit) {
  TabsHost h(2, {"Timeline 1", "Timeline 3"});
  h.f.click(h.bar().addButton());
  // Creation finishes asynchronously. Waiting for the cleared flag as well as the third entry
  // keeps the checks below from reading the state halfway through.
  ASSERT_TRUE(h.f.pump([&] { return h.f.state().timelines.size() == 3 && !h.f.state().creatingTimeline; }));
  EXPECT_EQ(h.f.state().timeline->name(), "Timeline 2");
  EXPECT_NE(h.bar().tab(h.f.state().timeline->id()), nullptr) << "the new timeline's tab";

  TabsHost full(workspace::Projects::kTimelineLimit);
  // This host starts at the limit, so the call must leave a notice and an unchanged count.
  full.f.run(full.bar().createTimeline());
  EXPECT_EQ(full.f.noticeText(), "Each project can contain up to 50 timelines.");
  EXPECT_EQ(full.f.state().timelines.size(), workspace::Projects::kTimelineLimit);
}

TEST(TimelineTabs, TheLastTimelineCannotBeDeleted) {
  TabsHost one(1);
  ui::AppMenuItem* only = one.menuItem("timeline-1", "delete");
  ASSERT_NE(only, nullptr);
  // An item without a handler is a disabled one, so the test reads the configuration instead of
  // clicking.
  EXPECT_FALSE(only->config().onPressed) << "disabled";
  TabsHost two(2);
  // The first host is still alive and the item search is application-wide, so timeline-2 is asked
  // for here: an item for timeline-1 could belong to either host.
  ui::AppMenuItem* either = two.menuItem("timeline-2", "delete");
  ASSERT_NE(either, nullptr);
  EXPECT_TRUE(either->config().onPressed);
}

TEST(TimelineTabs, AWheelTurnScrollsTheStripSidewaysAndStopsAtItsEnds) {
  TabsHost h(20, {}, {400, 32});
  QScrollBar* bar = h.bar().strip()->horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(0);
  // The angle is purely vertical, so a sideways move shows that the strip redirects the wheel. In
  // Qt, 120 units are one notch of a common mouse wheel.
  const auto turn = [&](int angle) {
    QWidget* viewport = h.bar().strip()->viewport();
    QWheelEvent wheel(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
  };
  turn(-120);
  EXPECT_GT(bar->value(), 0) << "a turn down scrolls towards the end";
  // Far more notches than the strip should need, so the value has to stop at the end rather than
  // run past it.
  for (int i = 0; i < 200; ++i) turn(-120);
  EXPECT_EQ(bar->value(), bar->maximum());
  for (int i = 0; i < 200; ++i) turn(120);
  EXPECT_EQ(bar->value(), 0);
}

TEST(TimelineTabs, TheListOfFortyCentresTheOpenTimeline) {
  TabsHost h(40, {}, {900, 32}, "timeline-30");
  auto* list = h.f.find("timeline-list-button");
  ASSERT_NE(list, nullptr);
  h.f.click(list);
  h.f.frame();
  h.f.frame();
  ASSERT_TRUE(h.bar().listPopover()->isOpen());
  QScrollArea* scroll = h.bar().listScroll();
  ASSERT_NE(scroll, nullptr);
  auto* entry = scroll->widget()->findChild<QWidget*>("timeline-menu-timeline-30");
  ASSERT_NE(entry, nullptr);
  // The geometry is relative to the scrolled content; subtracting the scroll value gives the
  // position in the viewport. An entry centred at 950 with the bar at 800 appears at 150, the
  // middle of a viewport 300 high. The tolerance of 1 absorbs integer rounding.
  const int centre = entry->geometry().center().y() - scroll->verticalScrollBar()->value();
  EXPECT_NEAR(centre, scroll->viewport()->height() / 2, 1);
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
}

TEST(TimelineTabs, RenamingAsksTheNameDialogAndRenamesTheTimeline) {
  TabsHost h(2);
  // The slot answers the next name request with this value and records what it was asked.
  h.f.slots->nextName = "Intro";
  h.f.run(h.bar().renameTimeline("timeline-1"));
  ASSERT_EQ(h.f.slots->nameRequests.size(), 1U);
  EXPECT_EQ(h.f.slots->nameRequests[0].initialValue, "Timeline 1");
  EXPECT_EQ(h.f.slots->nameRequests[0].title, "Rename");
  ASSERT_TRUE(h.f.pump([&] {
    for (const auto& t : h.f.state().timelines) {
      if (t.id == "timeline-1") return t.name == "Intro";
    }
    return false;
  }));
  // With no name set the slot acts as a cancelled dialog. The request is still recorded, so the
  // count below grows to 2.
  h.f.slots->nextName.reset();
  h.f.run(h.bar().renameTimeline("timeline-2"));
  EXPECT_EQ(h.f.slots->nameRequests.size(), 2U);
  EXPECT_EQ(h.f.state().timelines.size(), 2U) << "a cancelled dialog changes nothing";
}

}  // namespace
}  // namespace velmor::features::timeline
