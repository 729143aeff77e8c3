/*
 * Tests the small parts that workspace views are built from: checks that go stale, lists compared
 * by content, a selector that listens only while it is visible, and the card with its frame,
 * backdrop and colour change. Widgets are shown or rendered offscreen and read back by pixel,
 * geometry or attribute. The animation runs on a manual executor, so a test draws a frame,
 * advances the time by hand and then reads the colour.
 */
#include <velmor/shared/workspace_controls.hpp>

#include <cstdlib>
#include <string>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/test_application.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::shared {
namespace {

// A check from begin() answers for the moment it was made: it turns false once the scope is bound
// to a different key or disposed. One begun after disposal is false from the start.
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
  // Equal lists must hash alike, or an unordered container would miss them. Order counts as
  // content, so {3, 2, 1} is a different list.
  EXPECT_EQ(std::hash<PresentationList<int>>{}(a), std::hash<PresentationList<int>>{}(b));
  EXPECT_NE(a, c);
}

TEST(WorkspaceListenableSelector, RebuildsOnChangeAndSleepsOffstage) {
  testing::testApplication();
  providers::ChangeNotifier notifier;
  int source = 1;
  int changes = 0;
  QWidget page;
  auto* selector =
      new ListenableSelector<bool>(&notifier, [&] { return source > 5; }, [&](const bool&) { ++changes; }, &page);
  page.show();
  EXPECT_TRUE(selector->listening());
  // The selection is `source > 5`. Going from 1 to 3 leaves it false and calls nobody, while 9
  // makes it true and counts one change.
  source = 3;
  notifier.notifyListeners();  // same selection
  EXPECT_EQ(changes, 0);
  source = 9;
  notifier.notifyListeners();
  EXPECT_EQ(changes, 1);

  page.hide();
  EXPECT_FALSE(selector->listening());
  // Hiding drops the subscription itself, so the notification below reaches nobody and the count
  // stays at 1.
  EXPECT_FALSE(notifier.hasListeners());
  source = 0;
  notifier.notifyListeners();
  EXPECT_EQ(changes, 1);
  page.show();
  // Showing the page evaluates again: 0 gives false where true was last seen, which counts as the
  // second change.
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
  testing::testApplication();
  WorkspaceCard card(new QWidget);
  card.resize(200, 100);
  card.show();
  QWidget* frame = card.frame();
  auto* next = new QWidget;
  card.setChild(next);
  // Code that holds the frame pointer may keep it across setChild().
  EXPECT_EQ(card.frame(), frame);
  EXPECT_EQ(next->parentWidget(), frame);
  // The child fills the frame less 2 pixels on each side: 200 - 4 = 196 and 100 - 4 = 96.
  EXPECT_EQ(next->geometry(), QRect(2, 2, 196, 96));
}

TEST(WorkspaceCardFrame, ABackdropFillsWhatTheRoundedCornersLetThroughAndMakesTheCardOpaque) {
  testing::testApplication();
  async::ManualExecutor executor;
  const ui::ThemeData theme = ui::AppTheme::forPalette(ui::AppPalette::teal, ui::Brightness::dark);
  ui::ThemeScope root(theme, executor);
  auto* card = new WorkspaceCard(new QWidget, &root);
  card->setGeometry(0, 0, 200, 100);
  constexpr ui::Argb kBehind = 0xFF8000FF;
  card->setBackdrop([](const ui::ThemeData&) { return kBehind; });
  root.resize(200, 100);
  root.show();
  QImage image(200, 100, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // DrawChildren alone leaves out the card's own window background, so over the transparent image
  // every opaque pixel comes from the frame or what it holds.
  card->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(image.pixel(0, 0), kBehind) << "the corner outside the rounded border";
  EXPECT_EQ(image.pixel(199, 99), kBehind);
  EXPECT_EQ(image.pixel(100, 50), theme.scheme.surface);
  EXPECT_EQ(qAlpha(image.pixel(100, 0)), 255) << "the edge's half-covered pixel lies over the backdrop";
  // The attribute promises Qt that the widget paints all of its pixels, so Qt may skip what lies
  // behind. That holds only with a backdrop, since the corners stay unpainted without one.
  EXPECT_TRUE(card->frame()->testAttribute(Qt::WA_OpaquePaintEvent));
  card->setBackdrop({});
  EXPECT_FALSE(card->frame()->testAttribute(Qt::WA_OpaquePaintEvent));
}

TEST(WorkspaceCardFrame, SurfaceColourFollowsTheThemeOver200Milliseconds) {
  using namespace std::chrono_literals;
  testing::testApplication();
  async::ManualExecutor executor;
  const ui::ThemeData light = ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light);
  const ui::ThemeData dark = ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::dark);
  // With equal colours the checks below would pass without any animation.
  ASSERT_NE(light.scheme.surface, dark.scheme.surface);
  ui::ThemeScope root(light, executor);
  auto* card = new WorkspaceCard(new QWidget, &root);
  card->resize(200, 100);
  root.show();
  (void)card->grab();  // a frame is drawn
  EXPECT_EQ(card->surfaceColor(), light.scheme.surface);

  root.setTheme(dark, false);  // at once: only the card animates
  (void)card->grab();          // a frame is drawn
  EXPECT_EQ(card->surfaceColor(), light.scheme.surface);
  executor.advance(100ms);
  // 100 of 200 ms is half way, hence the factor 0.5.
  EXPECT_EQ(card->surfaceColor(), ui::lerpColor(light.scheme.surface, dark.scheme.surface, 0.5));
  executor.advance(100ms);
  EXPECT_EQ(card->surfaceColor(), dark.scheme.surface);
  executor.advance(16ms);
  EXPECT_EQ(executor.pendingTimers(), 0U);  // and then it stops

  // Turned back half way: from the colour on screen, not from the end it was heading for.
  root.setTheme(light, false);
  (void)card->grab();  // a frame is drawn
  executor.advance(100ms);
  const ui::Argb halfway = card->surfaceColor();
  root.setTheme(dark, false);
  (void)card->grab();  // a frame is drawn
  EXPECT_EQ(card->surfaceColor(), halfway);
  // The turned animation takes the full 200 ms again, although it starts from a colour between the
  // two.
  executor.advance(200ms);
  EXPECT_EQ(card->surfaceColor(), dark.scheme.surface);
}

}  // namespace
}  // namespace velmor::shared
