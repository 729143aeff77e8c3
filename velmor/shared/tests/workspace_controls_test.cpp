#include <velmor/shared/workspace_controls.hpp>

#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velmor::shared {
namespace {

QApplication& controlsApplication() {
  static int argc = 1;
  static char name[] = "velmor_shared_controls";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

TEST(WorkspaceOperationScope, ChecksFollowGenerationKeyAndDisposal) {
  OperationScope<std::string> scope("clip-1");
  EXPECT_EQ(scope.invalidate(), 0);  // a fresh scope's generation
  auto first = scope.begin();
  EXPECT_TRUE(first());
  scope.bind("clip-1");  // equal key: nothing changes
  EXPECT_TRUE(first());
  scope.bind("clip-2");
  EXPECT_FALSE(first());
  auto second = scope.begin();
  EXPECT_TRUE(second());
  scope.dispose();
  EXPECT_FALSE(second());
  EXPECT_FALSE(scope.begin()());
}

TEST(WorkspacePresentationList, EqualityAndHashByContent) {
  PresentationList<int> a{{1, 2, 3}};
  PresentationList<int> b{{1, 2, 3}};
  PresentationList<int> c{{3, 2, 1}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<PresentationList<int>>{}(a), std::hash<PresentationList<int>>{}(b));
  EXPECT_NE(a, c);
}

TEST(WorkspaceListenableSelector, RebuildsOnChangeAndSleepsOffstage) {
  controlsApplication();
  providers::ChangeNotifier notifier;
  int source = 1;
  int changes = 0;
  QWidget page;
  auto* selector =
      new ListenableSelector<bool>(&notifier, [&] { return source > 5; }, [&](const bool&) { ++changes; }, &page);
  page.show();
  EXPECT_TRUE(selector->listening());
  source = 3;
  notifier.notifyListeners();  // same selection
  EXPECT_EQ(changes, 0);
  source = 9;
  notifier.notifyListeners();
  EXPECT_EQ(changes, 1);

  page.hide();
  EXPECT_FALSE(selector->listening());
  EXPECT_FALSE(notifier.hasListeners());
  source = 0;
  notifier.notifyListeners();
  EXPECT_EQ(changes, 1);
  page.show();
  EXPECT_FALSE(selector->value());  // fresh value when shown
  EXPECT_EQ(changes, 2);

  selector->setListenable(&notifier);  // the same notifier keeps the subscription
  EXPECT_TRUE(selector->listening());
  providers::ChangeNotifier other;
  selector->setListenable(&other);
  EXPECT_FALSE(notifier.hasListeners());
  EXPECT_TRUE(other.hasListeners());
}

}  // namespace
}  // namespace velmor::shared

namespace velmor::shared {
namespace {

TEST(WorkspaceCardFrame, NewChildKeepsTheFrameObject) {
  controlsApplication();
  WorkspaceCard card(new QWidget);
  card.resize(200, 100);
  card.show();
  QWidget* frame = card.frame();
  auto* next = new QWidget;
  card.setChild(next);
  EXPECT_EQ(card.frame(), frame);
  EXPECT_EQ(next->parentWidget(), frame);
  EXPECT_EQ(next->geometry(), QRect(2, 2, 196, 96));
}

}  // namespace
}  // namespace velmor::shared
