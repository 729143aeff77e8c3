// The operation region over the real projects: it blocks the active project's panels while that
// project creates a timeline (and while forced), never another project's, and changes no pixel.
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "timeline_panel_fixture.hpp"
#include <velmor/features/timeline/editor_placeholders.hpp>

namespace velmor::features::timeline {
namespace {

using testing::TimelineFixture;

// Records the presses it gets; takes the focus on a click.
class Probe final : public QWidget {
 public:
  Probe() { setFocusPolicy(Qt::StrongFocus); }
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(40, 120, 200)); }
};

// A press at the region's centre as the window delivers it: to the widget under the pointer.
void pressAt(QWidget* region) {
  QWidget* target = region->childAt(region->rect().center());
  if (target == nullptr) target = region;
  const QPoint local = target->mapFrom(region, region->rect().center());
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), target->mapToGlobal(QPointF(local)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
}

TEST(OperationRegion, BlocksByTheActiveProjectsCreationOrWhenForcedOnly) {
  const auto state = [](const char* active, bool creating, bool busy, bool failed) {
    providers::AsyncValue<workspace::ProjectState> value;
    value.isLoading = false;
    workspace::ProjectState s;
    if (active != nullptr) s.activeProject = workspace::RecentProject{active, "Film", "/p", {}};
    s.creatingTimeline = creating;
    s.projectBusy = busy;
    value.value = s;
    if (failed) value.error = std::make_exception_ptr(std::runtime_error("reload failed"));
    return value;
  };
  struct Case {
    providers::AsyncValue<workspace::ProjectState> state;
    bool forced;
    bool blocked;
  };
  const Case cases[] = {
      {state("a", true, false, false), false, true},
      {state("b", true, false, false), false, false},     // another project creates
      {state("a", false, true, false), false, false},     // busy alone does not block
      {state("a", true, false, true), false, true},       // a failed reload still carrying the flag
      {state(nullptr, false, false, false), true, true},  // forced
      {{}, false, false},                                 // still loading, no value
  };
  for (const Case& c : cases) EXPECT_EQ(operationRegionBlocked(c.state, "a", c.forced), c.blocked);
}

TEST(OperationRegion, WhileAProjectCreatesATimelineItsRegionTakesNoClickOrFocusAndAnothersDoes) {
  TimelineFixture f;
  const std::string a = f.create("A");
  auto* window = new QWidget;
  auto* mine = new Probe;
  auto* other = new Probe;
  auto* regionA = new TimelineOperationRegion(*f.container, a, false, mine, window);
  auto* regionB = new TimelineOperationRegion(*f.container, "project-b", false, other, window);
  regionA->setGeometry(0, 0, 200, 100);
  regionB->setGeometry(0, 120, 200, 100);
  f.show(window);
  mine->setFocus();
  ASSERT_TRUE(mine->hasFocus());

  auto creating = async::SharedFuture<bool>::from(f.projects().createTimeline("Timeline 2"));
  ASSERT_TRUE(f.pump([&] { return f.state().creatingTimeline || creating.isCompleted(); }));
  ASSERT_TRUE(f.state().creatingTimeline);
  EXPECT_TRUE(regionA->blocked());
  EXPECT_FALSE(mine->hasFocus()) << "the focus leaves the blocked content";
  pressAt(regionA);
  pressAt(regionB);
  mine->setFocus();
  EXPECT_EQ(mine->presses, 0);
  EXPECT_FALSE(mine->hasFocus());
  EXPECT_EQ(other->presses, 1);

  ASSERT_TRUE(f.pump([&] { return creating.isCompleted(); }));
  EXPECT_FALSE(regionA->blocked());
  pressAt(regionA);
  EXPECT_EQ(mine->presses, 1);
}

TEST(OperationRegion, ABlockedRegionPaintsTheSamePixelsAsAnOpenOne) {
  TimelineFixture f;
  auto* window = new QWidget;
  auto* open = new TimelineOperationRegion(*f.container, "p", false, new Probe, window);
  auto* blocked = new TimelineOperationRegion(*f.container, "p", true, new Probe, window);
  open->setGeometry(0, 0, 160, 90);
  blocked->setGeometry(0, 100, 160, 90);
  f.show(window);
  ASSERT_TRUE(blocked->blocked());
  EXPECT_EQ(open->grab().toImage(), blocked->grab().toImage());
  blocked->setForced(false);
  EXPECT_FALSE(blocked->blocked());
}

}  // namespace
}  // namespace velmor::features::timeline
