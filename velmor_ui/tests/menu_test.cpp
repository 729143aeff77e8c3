/*
 * Drives dropdown menus, context menus, popovers and selects with mouse and keyboard, and checks
 * where they open, where focus goes and what they report. A test builds its widgets under the
 * fixture's window, calls show, sends input to a trigger and calls settle before it looks at the
 * result, because panels open and close over several frames and queued calls. Actions append to
 * vectors owned by the test, which shows whether an entry ran and how often. Popover sizing is
 * also checked through plain functions without a window.
 */
#include <velmor_ui/menu.hpp>

#include <algorithm>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/popover.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/view_context.hpp>

// Configurations below name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::ui {
namespace {

// One QApplication serves the whole process and is never deleted. argc and argv are static because
// QApplication goes on using them after the constructor returns.
QApplication& menuApplication() {
  static int argc = 1;
  static char name[] = "velmor_ui_menu_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Leaving out the action gives an entry that is shown but cannot be chosen. The tests use that for
// Locked.
AppMenuItem* makeItem(const char* label, std::function<void()> action = {}, bool destructive = false) {
  AppMenuItem::Config c;
  c.label = label;
  c.onPressed = std::move(action);
  c.destructive = destructive;
  return new AppMenuItem(std::move(c));
}

// A themed window whose repaints drive its frame clock.
class MenuFixture : public ::testing::Test {
 protected:
  // The window is not shown here, so that a test can add its widgets first. Children that exist
  // when the window is shown appear with it.
  void SetUp() override {
    menuApplication();
    window = std::make_unique<ThemeScope>(AppTheme::forPalette(AppPalette::graphite, Brightness::light), executor);
    window->resize(400, 300);
    clock = std::make_unique<FrameClock>(widgetFrameSource(*window));
    FrameClock::installOn(*window, *clock);
  }
  void TearDown() override {
    // The window goes first so that the clock installed on it outlives the widgets. By declaration
    // order alone the clock would be destroyed before the window.
    window.reset();
    clock.reset();
  }
  void show() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
  }
  // Lets frames, post-frame callbacks and queued calls run.
  static void settle() {
    for (int i = 0; i < 10; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QTest::qWait(5);
    }
  }

  // Builds a menu with a label, two entries that run and one that cannot, placed at (20, 20) and
  // 80 by 28 in size. The actions keep the ran pointer, so that vector has to exist for as long as
  // an entry can be chosen.
  AppDropdownMenu* dropdown(std::vector<std::string>* ran) {
    AppDropdownMenu::Config config;
    config.items = [ran] {
      return std::vector<QWidget*>{
          new AppMenuLabel("Clip"),
          makeItem("Rename", [ran] { ran->push_back("Rename"); }),
          makeItem("Locked"),
          makeItem(
              "Delete", [ran] { ran->push_back("Delete"); }, true),
      };
    };
    config.builder = [](QWidget* parent, std::function<void()> toggle) {
      auto* button = new QPushButton("Clip", parent);
      // An empty toggle is left unconnected, as calling an empty std::function throws. The button
      // is also the context object, so the connection ends with it.
      if (toggle) QObject::connect(button, &QPushButton::clicked, button, toggle);
      return button;
    };
    auto* menu = new AppDropdownMenu(std::move(config), window.get());
    menu->setGeometry(20, 20, 80, 28);
    return menu;
  }

  async::ManualExecutor executor;
  std::unique_ptr<ThemeScope> window;
  std::unique_ptr<FrameClock> clock;
};

// Finds an entry by its label, or returns null if there is none. It searches all widgets below the
// content and casts each one, so it does not matter how deeply the entries are nested. With equal
// labels the first match wins.
AppMenuItem* entry(AnchoredMenu* menu, const char* label) {
  for (auto* item : menu->content()->findChildren<QWidget*>()) {
    auto* e = dynamic_cast<AppMenuItem*>(item);
    if (e != nullptr && e->config().label == label) return e;
  }
  return nullptr;
}

TEST_F(MenuFixture, AClickOpensWithTheFirstFocusableEntryFocusedAndPointerUseDropsTriggerFocus) {
  std::vector<std::string> ran;
  AppDropdownMenu* menu = dropdown(&ran);
  show();
  QTest::mouseClick(menu->trigger(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(menu->isOpen());
  // The label on top cannot take focus, so the first entry with an action gets it.
  EXPECT_EQ(QApplication::focusWidget(), entry(menu->menu(), "Rename"));
  // The panel lies inside the window, 4 below the trigger, and the layer reports it.
  const auto covered = OverlayLayer::of(window.get()).coveredRects();
  ASSERT_EQ(covered.size(), 1u);
  // The trigger's top 20, its height 28 and a gap of 4 put the panel at 52.
  EXPECT_EQ(covered[0].top(), 20 + 28 + 4);
  EXPECT_TRUE(window->rect().contains(covered[0]));

  QTest::mouseClick(entry(menu->menu(), "Rename"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(menu->isOpen());
  EXPECT_EQ(ran, (std::vector<std::string>{"Rename"}));
  // The menu was opened and used with the pointer, so closing it must not leave the focus on the
  // trigger. The keyboard case below expects the opposite.
  EXPECT_FALSE(menu->trigger()->hasFocus());
}

TEST_F(MenuFixture, ArrowDownArrowsAndEscapeKeepFocusOnTheTrigger) {
  std::vector<std::string> ran;
  AppDropdownMenu* menu = dropdown(&ran);
  show();
  menu->trigger()->setFocus();
  // Only the press is sent, because the menu opens on it and focus then moves into the menu. The
  // matching release follows at the end of the test.
  QTest::keyPress(menu->trigger(), Qt::Key_Down);
  settle();
  ASSERT_TRUE(menu->isOpen());
  EXPECT_EQ(QApplication::focusWidget(), entry(menu->menu(), "Rename"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // past the inert entry
  EXPECT_EQ(QApplication::focusWidget(), entry(menu->menu(), "Delete"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(menu->isOpen());
  EXPECT_TRUE(menu->trigger()->hasFocus());
  QTest::keyRelease(menu->trigger(), Qt::Key_Down);
}

TEST_F(MenuFixture, AnEntryWithoutActionIsInertAndPaintedAtHalfAlpha) {
  std::vector<std::string> ran;
  AppDropdownMenu* menu = dropdown(&ran);
  show();
  QTest::mouseClick(menu->trigger(), Qt::LeftButton);
  settle();
  AppMenuItem* locked = entry(menu->menu(), "Locked");
  AppMenuItem* rename = entry(menu->menu(), "Rename");
  QTest::mouseClick(locked, Qt::LeftButton);
  settle();
  // A click on the inert entry neither runs anything nor dismisses the menu.
  EXPECT_TRUE(menu->isOpen());
  EXPECT_TRUE(ran.empty());

  // The darkest pixel of each label: onSurface, and onSurface at alpha 0.5 over the panel.
  auto darkest = [](AppMenuItem* e) {
    QImage image(e->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    // Draws the entry on white without its window background, so that only the text and the
    // entry's own highlight could darken the image.
    e->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int best = 255;
    const QRect r = e->labelRect();
    for (int y = r.top(); y < r.bottom(); ++y) {
      for (int x = r.left(); x < r.right(); ++x) best = std::min(best, qGray(image.pixel(x, y)));
    }
    return best;
  };
  // Opening the menu focused Rename. Focus and pointer are moved away so that no highlight changes
  // the measured pixels.
  rename->clearFocus();
  QTest::mouseMove(window.get(), QPoint(390, 290));
  settle();
  // Full text colour gives a dark value below 80. The same colour at half alpha over white lands
  // near the middle, for example (40 + 255) / 2 = 147, so 120 separates the two.
  EXPECT_LT(darkest(rename), 80);
  EXPECT_GT(darkest(locked), 120);
}

TEST_F(MenuFixture, ShiftF10OpensAtTheTopLeftFocusedAndARightClickFocusesNothingUntilArrowDown) {
  auto* region = new QWidget;
  auto* context = new AppContextMenu(
      [] { return std::vector<QWidget*>{makeItem("Copy", [] {}), makeItem("Paste", [] {})}; }, region, window.get());
  context->setGeometry(100, 100, 200, 150);
  show();
  context->setFocus();
  QTest::keyClick(context, Qt::Key_F10, Qt::ShiftModifier);
  settle();
  ASSERT_TRUE(context->isOpen());
  // Opened from the keyboard there is no pointer position to use, so the menu starts at the
  // region's top left corner.
  EXPECT_EQ(context->menu()->geometry().topLeft(), QPoint(100, 100));
  EXPECT_EQ(QApplication::focusWidget(), entry(context->menu(), "Copy"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(context->isOpen());

  QTest::mouseClick(context, Qt::RightButton, {}, QPoint(50, 40));
  settle();
  ASSERT_TRUE(context->isOpen());
  // The click is given in the region's coordinates: 100 + 50 and 100 + 40 in the window.
  EXPECT_EQ(context->menu()->geometry().topLeft(), QPoint(150, 140));
  // After a right click the focus stays on the region. The Down key sent to it next is what moves
  // the focus to the first entry.
  EXPECT_EQ(QApplication::focusWidget(), context);
  QTest::keyClick(context, Qt::Key_Down);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), entry(context->menu(), "Copy"));
  // With no entries there is nothing to show, and the call reports that by returning false.
  EXPECT_FALSE(showNativeContextMenu({}, QPoint()));
}

// Builds a popover 240 wide whose button calls toggle. The content function is passed through, so
// each test decides what the panel holds.
AppPopover* popover(QWidget* parent, std::function<QWidget*()> content, bool alignEnd = false) {
  AppPopover::Config config;
  config.builder = [](QWidget* p, std::function<void()> toggle) {
    auto* button = new QPushButton("Layout", p);
    QObject::connect(button, &QPushButton::clicked, button, toggle);
    return button;
  };
  config.content = std::move(content);
  config.width = 240;
  config.alignEnd = alignEnd;
  return new AppPopover(std::move(config), parent);
}

TEST_F(MenuFixture, APopoverClosesOnEscapeAndOutsidePressesAndKeepsOpenForAnInnerSelectionThatAsksSo) {
  std::vector<std::string> ran;
  bool closeChain = false;
  AppPopover* pop = popover(window.get(), [&] {
    auto* column = new QWidget;
    AppDropdownMenu::Config inner;
    inner.items = [&] {
      AppMenuItem::Config c;
      c.label = "Wide";
      c.onPressed = [&] { ran.push_back("Wide"); };
      // Read through a reference when the entries are built, so setting closeChain before the
      // inner menu opens is enough to switch the behaviour.
      c.closeOnActivate = closeChain;
      return std::vector<QWidget*>{new AppMenuItem(std::move(c))};
    };
    inner.builder = [](QWidget* p, std::function<void()> toggle) {
      auto* b = new QPushButton("Layout type", p);
      QObject::connect(b, &QPushButton::clicked, b, toggle);
      return b;
    };
    auto* select = new AppDropdownMenu(std::move(inner), column);
    select->setObjectName("select");
    select->setGeometry(0, 0, 120, 28);
    // The column has no layout, so it needs a minimum size to claim room for the menu placed
    // inside it.
    column->setMinimumSize(200, 60);
    return column;
  });
  pop->setGeometry(20, 20, 80, 28);
  show();

  for (const bool chain : {false, true}) {
    closeChain = chain;
    QTest::mouseClick(pop->trigger(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(pop->isOpen());
    // Looked up again in each round, because the content function makes a new column whenever it
    // runs.
    auto* select = dynamic_cast<AppDropdownMenu*>(pop->panel()->findChild<QWidget*>("select"));
    QTest::mouseClick(select->trigger(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(select->isOpen());
    QTest::mouseClick(entry(select->menu(), "Wide"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(select->isOpen());
    // With closeOnActivate false only the inner menu closes. With true the popover around it
    // closes as well.
    EXPECT_EQ(pop->isOpen(), !chain) << "closeOnActivate " << chain;
    // The popover is still open only after the first round. Toggling without the check would open
    // it again after the second.
    if (pop->isOpen()) pop->toggle();
    settle();
  }
  EXPECT_EQ(ran.size(), 2u);

  QTest::mouseClick(pop->trigger(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(pop->isOpen());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(pop->isOpen());

  QTest::mouseClick(pop->trigger(), Qt::LeftButton);
  settle();
  // The point lies in the far corner of the window, away from both panel and trigger, so it counts
  // as a press outside.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(390, 290));
  settle();
  EXPECT_FALSE(pop->isOpen());
  EXPECT_FALSE(pop->trigger()->hasFocus());

  pop->toggle();
  // There is no settle between these calls, so disabling has to close the popover within the call.
  // While disabled, toggle must not open it.
  pop->setEnabledPopover(false);
  EXPECT_FALSE(pop->isOpen());
  pop->toggle();
  EXPECT_FALSE(pop->isOpen());
}

TEST_F(MenuFixture, APopoverHangsFromTheBottomEndCornerInBothDirections) {
  for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    AppPopover* pop = popover(
        window.get(),
        [] {
          auto* w = new QWidget;
          w->setMinimumSize(100, 40);
          return w;
        },
        true);
    pop->setLayoutDirection(direction);
    // The positions leave room for the 240 wide panel in the 400 wide window: it spans 40 to 279
    // from left to right and 100 to 339 from right to left.
    pop->setGeometry(direction == Qt::LeftToRight ? 200 : 100, 20, 80, 28);
    // In the second round the window is already on screen, and Qt does not show children that are
    // added then.
    pop->show();
    show();
    pop->toggle();
    settle();
    ASSERT_TRUE(pop->isOpen());
    const QRect panel = pop->panel()->geometry();
    EXPECT_EQ(panel.width(), 240);
    if (direction == Qt::LeftToRight) {
      EXPECT_EQ(panel.right() + 1, 280);
    } else {
      EXPECT_EQ(panel.left(), 100);
    }
    EXPECT_EQ(panel.top(), 52) << direction;
    // Removed before the next round so that the two popovers never share the window.
    delete pop;
  }
}

TEST_F(MenuFixture, ASelectListsItsOptionsAndReportsTheChoice) {
  std::vector<int> chosen;
  // Value 2 appears twice on purpose: the trigger shows the label of the first match, while both
  // entries are marked as selected. The third option is disabled.
  AppSelect<int>::Config config{.value = 2,
                                .options = {{1, "16:9"}, {2, "4:3"}, {3, "1:1", false}, {2, "4:3 again"}},
                                .onChanged = [&](const int& v) { chosen.push_back(v); },
                                .label = "Canvas",
                                .emptyLabel = "No match"};
  auto* select = new AppSelect<int>(std::move(config), window.get());
  select->setGeometry(20, 20, 90, 28);
  show();
  EXPECT_EQ(select->triggerText(), "4:3");
  QTest::mouseClick(select->dropdown()->trigger(), Qt::LeftButton);
  settle();
  AnchoredMenu* menu = select->dropdown()->menu();
  ASSERT_TRUE(menu && menu->isOpen());
  // The menu is wider than its 90 wide trigger, as it has a minimum of its own.
  EXPECT_GE(menu->width(), 128);
  EXPECT_TRUE(entry(menu, "4:3")->config().selected.value());
  EXPECT_TRUE(entry(menu, "4:3 again")->config().selected.value());
  QTest::mouseClick(entry(menu, "1:1"), Qt::LeftButton);  // disabled
  settle();
  EXPECT_TRUE(chosen.empty());
  QTest::mouseClick(entry(menu, "16:9"), Qt::LeftButton);
  settle();
  EXPECT_EQ(chosen, (std::vector<int>{1}));
  EXPECT_FALSE(select->dropdown()->isOpen());
}

TEST_F(MenuFixture, ASelectWithoutOptionsOrActionStaysInert) {
  auto* empty = new AppSelect<int>(
      {.value = 0, .options = {}, .onChanged = [](const int&) {}, .label = "Language", .emptyLabel = "No match"},
      window.get());
  empty->setGeometry(20, 20, 90, 28);
  auto* off = new AppSelect<int>(
      {.value = 0, .options = {{0, "Off"}}, .onChanged = {}, .label = "Mode", .emptyLabel = "No match"}, window.get());
  off->setGeometry(20, 80, 90, 28);
  show();
  QTest::mouseClick(empty->dropdown()->trigger(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(empty->dropdown()->isOpen());
  // The column may sit in a scroll area: only its one label counts.
  const auto widgets = empty->dropdown()->menu()->content()->findChildren<QWidget*>();
  EXPECT_EQ(std::count_if(widgets.begin(), widgets.end(),
                          [](QWidget* w) { return dynamic_cast<AppMenuLabel*>(w) != nullptr; }),
            1);
  EXPECT_EQ(QApplication::focusWidget(), empty->dropdown()->menu());  // nothing focusable inside
  // Closes the first menu, so that the later click on the other select is not a press outside an
  // open one.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();

  auto* effect = dynamic_cast<QGraphicsOpacityEffect*>(off->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->opacity(), 0.5);
  QTest::mouseClick(off->dropdown()->trigger(), Qt::LeftButton);
  settle();
  // This select has an option but no onChanged, so its menu stays shut. The one above had a
  // callback but no options, and still opened to show its empty label.
  EXPECT_FALSE(off->dropdown()->isOpen());
}

// The functions work on plain numbers, so no fixture is needed. The width leaves 32 of the window
// free: 200 gives 168, 31 would be negative and becomes 0, and 1000 is capped at the wanted 300.
// The height leaves 96 free: 500 gives 404, and 80 ends at 0. The end offset is the full panel
// width, negative from left to right and positive from right to left.
TEST(UiPopoverGeometry, PanelSizeFollowsTheWindow) {
  EXPECT_EQ(popoverPanelWidth(300, 200), 168);
  EXPECT_EQ(popoverPanelWidth(300, 31), 0);
  EXPECT_EQ(popoverPanelWidth(300, 1000), 300);
  EXPECT_EQ(popoverContentMaxHeight(480, 500), 404);
  EXPECT_EQ(popoverContentMaxHeight(480, 80), 0);
  EXPECT_EQ(popoverEndOffset(240, Qt::LeftToRight), -240);
  EXPECT_EQ(popoverEndOffset(240, Qt::RightToLeft), 240);
}

}  // namespace
}  // namespace velmor::ui
