/*
 * Checks the button widgets on a window: how a command toolbar fits its commands or moves them to
 * an overflow menu, then segment groups, tab strips, workspace panels and the dropdown button's
 * style. A typical fixture test builds a themed ThemeScope with makeWindow(), adds widgets as its
 * children, sets their geometry and then calls show(), which waits until the window is exposed and
 * events have settled. Commands append their label to a list owned by the test, so a click can be
 * checked by what ran. Painted results are read back from a grab of the window.
 */
#include <velmor_ui/buttons.hpp>

#include <QtGui/QImage>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::ui {
namespace {

QApplication& buttonsApplication() {
  // Static because QApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "velmor_ui_buttons_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// A status control of a fixed size.
class StatusBox final : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return {24, 24}; }
};

ThemeData plainTheme() { return AppTheme::forPalette(AppPalette::graphite, Brightness::light); }
ThemeData desktopTheme() { return AppTheme::desktopWorkspaceTheme(plainTheme()); }
ThemeData compactTheme() { return AppTheme::propertiesPanelTheme(desktopTheme()); }

class ButtonsFixture : public ::testing::Test {
 protected:
  void SetUp() override { buttonsApplication(); }
  void TearDown() override {
    // The window goes before the clock that makeWindow() installed on it, so the clock outlives
    // the widgets it serves.
    window.reset();
    clock.reset();
  }
  ThemeScope& makeWindow(ThemeData theme, QSize size = {600, 300}) {
    window = std::make_unique<ThemeScope>(std::move(theme), executor);
    window->resize(size);
    clock = std::make_unique<FrameClock>(widgetFrameSource(*window));
    FrameClock::installOn(*window, *clock);
    return *window;
  }
  void show() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
  }
  static void settle() {
    // Several short rounds, since handling one event can post another, such as a layout followed
    // by a repaint; the waits alone come to 30 ms.
    for (int i = 0; i < 6; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QTest::qWait(5);
    }
  }
  QImage shot() { return window->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

  // Declared before the window, and so destroyed after it: the window holds a pointer to it and
  // may cancel a timer in its destructor.
  async::ManualExecutor executor;
  std::unique_ptr<ThemeScope> window;
  std::unique_ptr<FrameClock> clock;
};

// Builds a command that records its label in ran when pressed. A disabled one simply has no
// onPressed. ran is captured as a pointer, so the list must live as long as the command can be
// pressed.
AppToolbarCommand command(std::string label, std::vector<std::string>* ran, bool enabled = true) {
  AppToolbarCommand c;
  c.label = label;
  c.icon = 0xE000;
  c.key = "cmd-" + label;
  if (enabled) c.onPressed = [ran, label] { ran->push_back(label); };
  return c;
}

// Commands a to f in groups of two and four, with t trailing and a status box. The full width is 6
// × 32 + 16 for the one separator + 32 for t + 24 for the status = 264.
AppCommandToolbar::Config sixCommands(std::vector<std::string>* ran, bool lastDisabled = false) {
  AppCommandToolbar::Config config;
  config.groups = {{command("a", ran), command("b", ran)},
                   {command("c", ran), command("d", ran), command("e", ran), command("f", ran, !lastDisabled)}};
  config.trailing = {command("t", ran)};
  config.status = new StatusBox;
  return config;
}

// Collects the menu entries by cast from all child widgets, in the order Qt lists them, which the
// tests rely on to name the first and last.
std::vector<AppMenuItem*> overflowEntries(AppPopover* popover) {
  std::vector<AppMenuItem*> items;
  for (QWidget* w : popover->panel()->findChildren<QWidget*>()) {
    if (auto* item = dynamic_cast<AppMenuItem*>(w)) items.push_back(item);
  }
  return items;
}

TEST(ToolbarFitting, BudgetsThirtyTwoPerCommandAndSixteenPerSeparator) {
  struct Case {
    int leading, groups, trailing;
    bool status;
    double width;
    double full;
    int visible;
  };
  // One pixel short of 264 costs two commands, not one, because the overflow button needs a place
  // too: 263 - 32 - 24 - 32 - 16 = 159, which holds four commands of 32. With 95 for three
  // commands, 95 - 32 = 63 holds one.
  const Case cases[] = {
      {6, 2, 1, true, 264, 264, 6}, {6, 2, 1, true, 263, 264, 4}, {6, 2, 1, true, 20, 264, 0},
      {0, 0, 2, false, 10, 64, 0},  {3, 1, 0, false, 95, 96, 1},  {3, 1, 0, false, 1000, 96, 3},
  };
  for (const Case& c : cases) {
    const ToolbarFit fit = fitToolbar(c.leading, c.groups, c.trailing, c.status, c.width);
    EXPECT_EQ(fit.full, c.full) << c.leading << " in " << c.width;
    EXPECT_EQ(fit.visible, c.visible) << c.leading << " in " << c.width;
  }
}

TEST_F(ButtonsFixture, ToolbarShowsEverythingAtItsBudgetAndOverflowsOnePixelLess) {
  std::vector<std::string> ran;
  auto& root = makeWindow(desktopTheme());
  auto* toolbar = new AppCommandToolbar(sixCommands(&ran), &root);
  toolbar->setGeometry(0, 0, 264, 24);
  show();
  EXPECT_EQ(toolbar->visibleCount(), 6);
  EXPECT_EQ(toolbar->overflow(), nullptr);
  for (auto* b : toolbar->leadingButtons()) EXPECT_TRUE(b->isVisible());
  EXPECT_EQ(toolbar->visibleSeparators().size(), 1u);

  toolbar->setGeometry(0, 0, 263, 24);
  settle();
  const auto& lead = toolbar->leadingButtons();
  ASSERT_EQ(toolbar->visibleCount(), 4);
  // a, b, separator, c, d, then the overflow button.
  EXPECT_EQ(lead[0]->geometry().x(), 0);
  EXPECT_EQ(lead[1]->geometry().x(), 32);
  ASSERT_EQ(toolbar->visibleSeparators().size(), 1u);
  EXPECT_EQ(toolbar->visibleSeparators()[0]->geometry().x(), 64);
  // The separator moves the next button on by 17, from 64 to 81; two more steps of 32 give 113 and
  // then 145 for the overflow button.
  EXPECT_EQ(lead[2]->geometry().x(), 81);
  EXPECT_EQ(lead[3]->geometry().x(), 113);
  EXPECT_FALSE(lead[4]->isVisible());
  EXPECT_FALSE(lead[5]->isVisible());
  AppPopover* overflow = toolbar->overflow();
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->geometry().x(), 145);
  EXPECT_EQ(overflow->trigger()->objectName(), QStringLiteral("toolbar-overflow"));
  EXPECT_EQ(overflow->trigger()->toolTip(), QStringLiteral("More options"));
  // Trailing command then status at the far end.
  EXPECT_EQ(toolbar->trailingButtons()[0]->geometry().x(), 263 - 24 - 24);

  QTest::mouseClick(overflow->trigger(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(overflow->isOpen());
  EXPECT_EQ(overflow->panel()->width(), 240);
  const auto entries = overflowEntries(overflow);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->config().label, "e");
  EXPECT_EQ(entries[1]->config().label, "f");
  QTest::mouseClick(entries[0], Qt::LeftButton);
  settle();
  EXPECT_FALSE(overflow->isOpen());
  EXPECT_EQ(ran, std::vector<std::string>{"e"});
}

TEST_F(ButtonsFixture, ToolbarPaintsAHoveredCommandsHighlight) {
  std::vector<std::string> ran;
  auto& root = makeWindow(desktopTheme());
  auto* toolbar = new AppCommandToolbar(sixCommands(&ran), &root);
  toolbar->setGeometry(10, 10, 300, 24);
  show();
  AppStyledButton* b = toolbar->leadingButtons()[1];
  // Two pixels in from the button's left edge, where the resting button shows plain canvas, as the
  // next check confirms.
  const QPoint probe = b->mapTo(window.get(), QPoint(2, 12));
  const Argb canvas = root.theme().canvasColor;
  EXPECT_EQ(shot().pixel(probe), canvas);
  const QPointF at(4, 4);
  QEnterEvent enter(at, at, b->mapToGlobal(at));
  QApplication::sendEvent(b, &enter);
  settle();
  const Argb overlay = *b->resolvedOverlay();
  // A fully transparent overlay would let the colour check below pass with no highlight painted.
  ASSERT_NE(alphaOf(overlay), 0u);
  const QRgb hovered = shot().pixel(probe);
  const QRgb expected = compositeOver(overlay, canvas);
  EXPECT_LE(std::abs(qRed(hovered) - qRed(expected)) + std::abs(qBlue(hovered) - qBlue(expected)), 2);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
}

TEST_F(ButtonsFixture, ToolbarAtTinyWidthKeepsOnlyTheOverflowTrailingAndStatus) {
  std::vector<std::string> ran;
  auto& root = makeWindow(desktopTheme());
  auto config = sixCommands(&ran);
  QWidget* status = config.status;
  auto* toolbar = new AppCommandToolbar(std::move(config), &root);
  // 20 is less than a single command slot, yet the overflow button, t and the status stay visible;
  // only the leading commands give way.
  toolbar->setGeometry(0, 0, 20, 24);
  show();
  EXPECT_EQ(toolbar->visibleCount(), 0);
  for (auto* b : toolbar->leadingButtons()) EXPECT_FALSE(b->isVisible());
  EXPECT_TRUE(toolbar->visibleSeparators().empty());
  ASSERT_NE(toolbar->overflow(), nullptr);
  EXPECT_EQ(toolbar->overflow()->geometry().x(), 0);
  EXPECT_TRUE(toolbar->trailingButtons()[0]->isVisible());
  EXPECT_TRUE(status->isVisible());
}

TEST_F(ButtonsFixture, ToolbarWithoutGroupsHasNoSeparatorNorOverflow) {
  std::vector<std::string> ran;
  auto& root = makeWindow(desktopTheme());
  AppCommandToolbar::Config none;
  none.trailing = {command("t", &ran)};
  auto* empty = new AppCommandToolbar(std::move(none), &root);
  // 10 is too narrow even for t, but with no leading commands there is nothing to move into a
  // menu.
  empty->setGeometry(0, 0, 10, 24);
  AppCommandToolbar::Config one;
  one.groups = {{command("a", &ran), command("b", &ran)}};
  auto* single = new AppCommandToolbar(std::move(one), &root);
  // Two commands need 64, so 40 forces an overflow, while a single group leaves nothing to
  // separate.
  single->setGeometry(0, 40, 40, 24);
  show();
  EXPECT_TRUE(empty->visibleSeparators().empty());
  EXPECT_EQ(empty->overflow(), nullptr);
  EXPECT_TRUE(single->visibleSeparators().empty());
  EXPECT_NE(single->overflow(), nullptr);
}

TEST_F(ButtonsFixture, DisabledCommandIsDisabledInTheRowAndInTheOverflow) {
  std::vector<std::string> ran;
  auto& root = makeWindow(desktopTheme());
  auto* wide = new AppCommandToolbar(sixCommands(&ran, true), &root);
  wide->setGeometry(0, 0, 300, 24);
  auto* narrow = new AppCommandToolbar(sixCommands(&ran, true), &root);
  // 200 is below the full 264, so f, the last command, lands in the menu; the 300 wide toolbar
  // keeps it in the row.
  narrow->setGeometry(0, 40, 200, 24);
  show();
  EXPECT_FALSE(wide->leadingButtons()[5]->isEnabled());
  QTest::mouseClick(wide->leadingButtons()[5], Qt::LeftButton);
  EXPECT_TRUE(ran.empty());
  narrow->overflow()->toggle();
  settle();
  const auto entries = overflowEntries(narrow->overflow());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()->config().label, "f");
  EXPECT_FALSE(entries.back()->isEnabled());
}

TEST_F(ButtonsFixture, OneSegmentFillsTheGroupAndSelectedSegmentsTintOverTheInputFill) {
  auto& root = makeWindow(desktopTheme());
  auto segment = [](bool selected) {
    AppStyledButton::Config c;
    c.glyph = 0xE000;
    c.selected = selected;
    c.onPressed = [] {};
    c.tooltip = "Segment";
    return c;
  };
  auto* single = new AppButtonGroup({"Align", {segment(false)}}, &root);
  single->setGeometry(10, 10, 120, 36);
  auto* three = new AppButtonGroup({"Shape", {segment(false), segment(true), segment(false)}}, &root);
  three->setGeometry(10, 60, 301, 36);
  show();
  EXPECT_EQ(single->height(), static_cast<int>(AppButtonGroup::heightFor(root.theme())));
  EXPECT_EQ(single->segments()[0]->geometry(), QRect(0, 0, 120, single->height()));
  // 301 does not divide by three: the second segment runs from 101 to 201, a one-pixel gap
  // follows, and the third takes the remaining 99 up to 301.
  EXPECT_EQ(three->segments()[1]->geometry().x(), 101);
  EXPECT_EQ(three->segments()[1]->width(), 100);
  EXPECT_EQ(three->segments()[2]->geometry(), QRect(202, 0, 99, three->height()));

  const ThemeData& t = root.theme();
  const Argb fill = *t.input->fillColor;
  // The fill must be opaque, or what lies beneath it would show in the pixels compared below.
  ASSERT_EQ(alphaOf(fill), 0xFFu);
  AppStyledButton* selected = three->segments()[1];
  const QPoint probe = selected->mapTo(window.get(), QPoint(2, 2));
  EXPECT_EQ(shot().pixel(probe), compositeOver(t.scheme.onSurface, 0.05, fill));
  const QPointF at(4, 4);
  QEnterEvent enter(at, at, selected->mapToGlobal(at));
  QApplication::sendEvent(selected, &enter);
  settle();
  // Hovered: the 0.10 tint and the hover highlight over it.
  const Argb tinted = compositeOver(t.scheme.onSurface, 0.10, fill);
  EXPECT_EQ(*selected->resolvedBackground(), tinted);
  // 0.06 of 255 is 15.3, so the expected alpha goes through alphaByte() to match the whole byte a
  // colour can hold.
  EXPECT_EQ(shot().pixel(probe), compositeOver(t.scheme.onSurface, alphaByte(0.06) / 255.0, tinted) | 0);
  // An unselected segment shows the fill itself.
  EXPECT_EQ(shot().pixel(three->segments()[0]->mapTo(window.get(), QPoint(20, 2))), fill);
}

TEST_F(ButtonsFixture, TabStripHeightsFollowTheDensity) {
  const std::pair<ThemeData, int> cases[] = {{compactTheme(), 40}, {desktopTheme(), 36}, {plainTheme(), 40}};
  for (const auto& [theme, height] : cases) {
    auto& root = makeWindow(theme);
    CompactPanelTabs<int>::Config c{{1},
                                    1,
                                    [](const int&) { return std::string("Picture"); },
                                    [](const int&) {},
                                    [](const int& i) { return "tab-" + std::to_string(i); }};
    auto* tabs = new CompactPanelTabs<int>(std::move(c), &root);
    EXPECT_EQ(tabs->height(), height);
    tabs->setGeometry(0, 0, 300, tabs->height());
    show();
    // One tab, no trailing gap: the strip's content is exactly the tab.
    ASSERT_EQ(tabs->tabs().size(), 1u);
    EXPECT_EQ(tabs->tabs()[0]->objectName(), QStringLiteral("tab-1"));
    EXPECT_TRUE(tabs->tabs()[0]->isChecked());
    // Ends this round's window and clock before the next theme's are made. The framework's own
    // call at the end is then harmless, since resetting an empty pointer does nothing.
    TearDown();
  }
}

TEST_F(ButtonsFixture, FullTabStripScrollsSidewaysWithTheWheelAndPressSelects) {
  auto& root = makeWindow(desktopTheme());
  std::vector<int> chosen;
  CompactPanelTabs<int>::Config c{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                  2,
                                  [](const int& i) { return "Category " + std::to_string(i); },
                                  [&chosen](const int& i) { chosen.push_back(i); },
                                  {}};
  auto* tabs = new CompactPanelTabs<int>(std::move(c), &root);
  tabs->setGeometry(0, 0, 200, tabs->height());
  show();
  const int before = tabs->tabs()[0]->mapTo(tabs, QPoint(0, 0)).x();
  EXPECT_EQ(before, 8);  // desktop padding 8 left and right
  const QPointF at(50, 10);
  // One notch down on an ordinary vertical wheel, -120, must move the strip sideways, since the
  // ten tabs do not fit in 200.
  QWheelEvent wheel(at, tabs->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(tabs, &wheel);
  settle();
  EXPECT_GT(tabs->scrollOffset(), 0);
  EXPECT_EQ(tabs->tabs()[0]->mapTo(tabs, QPoint(0, 0)).x(), before - tabs->scrollOffset());
  QTest::mouseClick(tabs->tabs()[1], Qt::LeftButton, {}, QPoint(4, 4));
  // The click only reports tab 1; tab 2 stays checked because the config still holds the value 2.
  EXPECT_EQ(chosen, std::vector<int>{1});
  EXPECT_TRUE(tabs->tabs()[2]->isChecked());
  EXPECT_FALSE(tabs->tabs()[1]->isChecked());
}

TEST_F(ButtonsFixture, WorkspacePanelWithoutHeaderHeightAndWithOnlyTrailing) {
  auto& root = makeWindow(desktopTheme());
  auto* body = new QWidget;
  auto* hidden =
      new WorkspacePanel({.title = "Media", .trailing = new StatusBox, .body = body, .headerHeight = 0.0}, &root);
  hidden->setGeometry(0, 0, 300, 200);
  auto* trailing = new StatusBox;
  auto* body2 = new QWidget;
  auto* panel = new WorkspacePanel({.trailing = trailing, .body = body2, .showDivider = true, .filled = true}, &root);
  panel->setGeometry(300, 0, 300, 200);
  show();
  // A header height of zero leaves the body the whole 300 × 200, even though a title and a
  // trailing widget are given.
  EXPECT_EQ(body->geometry(), QRect(0, 0, 300, 200));
  EXPECT_TRUE(hidden->titleRect().isEmpty());
  EXPECT_EQ(panel->headerHeight(), 36);
  // QRect::right() is the last pixel inside, so 299 means the trailing widget touches the panel's
  // right edge at 300.
  EXPECT_EQ(trailing->geometry().right(), 299);
  // 36 for the header and 1 for the divider.
  EXPECT_EQ(body2->geometry().top(), 37);
}

TEST_F(ButtonsFixture, DropdownToolbarButtonIsFlatWithAFaintHover) {
  auto& root = makeWindow(desktopTheme());
  const ButtonStyle s = AppToolbarDropdownButton::styleFor(root.theme(), std::nullopt);
  const Argb onSurface = root.theme().scheme.onSurface;
  EXPECT_EQ(*s.background->resolve(State::hovered), kTransparent);
  EXPECT_EQ(*s.overlay->resolve(State::hovered), atAlpha(onSurface, 0.05));
  // Disabled wins over hover: the highlight goes away when both states are set.
  EXPECT_EQ(*s.overlay->resolve(State::hovered | State::disabled), kTransparent);
  EXPECT_EQ(*s.overlay->resolve({}), kTransparent);
  EXPECT_EQ(s.minimumSize->height, 28);
  ButtonStyle own;
  own.padding = Insets::all(2);
  EXPECT_EQ(AppToolbarDropdownButton::styleFor(root.theme(), own).padding, Insets::all(2));
}

}  // namespace
}  // namespace velmor::ui
