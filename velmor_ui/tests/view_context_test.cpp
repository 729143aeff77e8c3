/*
 * Checks how widgets find their theme, executor and frame clock by looking up the widget tree, and
 * how those react to change. A theme scope serves the widgets below it, and a nested scope derives
 * its theme from the one above, so a switch at the root reaches both. The clock tests pump frames
 * by hand first, then let a real window's repaints supply them.
 */
#include <velmor_ui/view_context.hpp>

#include <vector>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::ui {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_ui_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Paints the canvas colour of the theme in effect here.
class Swatch final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The theme is looked up on each paint, so a repaint after a switch needs no notice to this
  // widget.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), toQColor(AppTheme::of(this).canvasColor));
  }
};

TEST(UiViewContext, NearestContextServesItsSubtreeAndRegionsFollowASwitch) {
  application();
  async::ManualExecutor executor;
  ThemeScope root(AppTheme::forPalette(AppPalette::graphite, Brightness::light), executor);
  auto* plain = new Swatch(&root);
  // Given a function rather than a theme and no executor of its own, so both its theme and its
  // executor come from the root.
  auto* region = new ThemeScope(AppTheme::propertiesPanelTheme, &root);
  auto* inner = new Swatch(region);

  EXPECT_EQ(AppColors::of(AppTheme::of(plain)), AppColors::graphiteLight);
  EXPECT_EQ(AppTheme::of(inner).canvasColor, 0xFFFAFAFAu);  // the sidebar surface
  EXPECT_EQ(ThemeScope::executorOf(inner), &executor);

  root.setTheme(AppTheme::forPalette(AppPalette::teal, Brightness::dark));
  EXPECT_TRUE(root.animating());
  // The palette in effect flips partway through the switch: at 96 ms it is still the old one, and
  // at 96 + 112 = 208 ms the animation is over.
  executor.advance(std::chrono::milliseconds(96));
  EXPECT_EQ(AppColors::of(AppTheme::of(plain)), AppColors::graphiteLight);  // before the midpoint
  executor.advance(std::chrono::milliseconds(112));
  EXPECT_FALSE(root.animating());
  EXPECT_EQ(AppColors::of(AppTheme::of(inner)), AppColors::tealDark);
  EXPECT_EQ(AppTheme::of(inner).canvasColor, 0xFF252420u);

  inner->resize(8, 8);
  QImage image(8, 8, QImage::Format_ARGB32);
  // render() paints into the image directly, so the root never has to be shown.
  inner->render(&image);
  EXPECT_EQ(image.pixel(4, 4), 0xFF252420u);
}

TEST(UiViewContext, ARegionBuiltApartTakesTheThemeAboveItOnceShownThere) {
  application();
  async::ManualExecutor executor;
  ThemeScope root(AppTheme::forPalette(AppPalette::teal, Brightness::dark), executor);
  auto* page = new QWidget;  // built before it is placed, as routed pages are
  auto* region = new ThemeScope([](const ThemeData& t) { return AppTheme::desktopWorkspaceTheme(t); }, page);
  EXPECT_FALSE(region->theme().scheme.isDark()) << "nothing above it yet: the kit's default";
  page->setParent(&root);  // only the page hears of its new parent
  root.show();
  // setParent leaves a widget hidden even under a visible parent, so the page needs its own show,
  // and that is what reaches the region.
  page->show();
  EXPECT_TRUE(region->theme().scheme.isDark());
  EXPECT_EQ(region->theme().scheme.primary, root.theme().scheme.primary);
}

TEST(UiFrameClock, PostFrameCallbacksRunOnceEachAfterTheNextFrame) {
  ManualFrameSource source;
  FrameClock clock(source);
  std::vector<int> ran;
  // A callback added while callbacks run waits for the following frame, so the first pump gives 1,
  // 2 and the second adds 3. Running it in the same pass could loop forever if a callback kept
  // adding itself.
  clock.addPostFrameCallback([&] {
    ran.push_back(1);
    clock.addPostFrameCallback([&] { ran.push_back(3); });
  });
  clock.addPostFrameCallback([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  // Adding a callback must ask the source for a frame, or an idle window would never run it.
  EXPECT_GE(source.frameRequests(), 1);
  source.pumpFrame();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  source.pumpFrame();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  source.pumpFrame();
  EXPECT_EQ(ran.size(), 3u);

  int ticks = 0;
  const auto id = clock.addTicker([&](auto) { ++ticks; });
  source.pumpFrame();
  source.pumpFrame();
  // Unlike the callbacks above, a ticker repeats on each frame until it is removed, so the third
  // pump leaves the count at 2.
  clock.removeTicker(id);
  source.pumpFrame();
  EXPECT_EQ(ticks, 2);
}

TEST(UiFrameClock, AWindowsRepaintsDriveItsClock) {
  application();
  QWidget window;
  window.resize(40, 40);
  FrameClock clock(widgetFrameSource(window));
  FrameClock::installOn(window, clock);
  // Declared after its parent, so it is destroyed first and the window does not try to delete an
  // object on the stack.
  QWidget child(&window);
  EXPECT_EQ(&FrameClock::of(&child), &clock);
  bool ran = false;
  clock.addPostFrameCallback([&] { ran = true; });
  window.show();
  // Stops as soon as the callback has run. The limit of 50 passes turns a missing frame into a
  // failed check instead of a hang.
  for (int i = 0; i < 50 && !ran; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmor::ui
