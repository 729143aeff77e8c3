/*
 * Exercises the select control from its option value type up to real clicks and key presses in a
 * shown window. The option and icon font tests stand alone; the widget tests run in a fixture that
 * provides a themed window, a frame clock and an executor moved by hand. A test creates a select
 * as a child of that window, shows it, sends input through QTest and lets the event queue drain
 * before looking at the result. Qt's events run in real time, whereas theme animations wait for
 * the executor to be advanced.
 */
#include <velmor_ui/select.hpp>

#include <map>
#include <unordered_set>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include "../src/widgets/select_parts.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

// Configurations below name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::ui {
namespace {

// Returns the one QApplication a process may have, creating it if no test has done so yet. Qt
// keeps using argc and argv after the constructor, so they are static and outlive this call.
QApplication& selectApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "velmor_ui_select_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

TEST(UiSelectOption, EqualityHashAndTextAreDeep) {
  using Terms = std::vector<std::string>;
  const AppSelectOption<int> a(2, "4:3", true, {"standard"});
  EXPECT_EQ(a, AppSelectOption<int>(2, "4:3", true, {"standard"}));
  EXPECT_EQ(a.hash(), AppSelectOption<int>(2, "4:3", true, {"standard"}).hash());
  // Each field takes part in both equality and hash.
  for (const auto& other :
       {AppSelectOption<int>(3, "4:3", true, {"standard"}), AppSelectOption<int>(2, "4:3 ", true, {"standard"}),
        AppSelectOption<int>(2, "4:3", false, {"standard"}), AppSelectOption<int>(2, "4:3", true, {"standard", ""}),
        AppSelectOption<int>(2, "4:3", true, {})}) {
    EXPECT_NE(a, other) << other.toString();
    // Unequal objects may in general share a hash; this holds for the fixed values listed here.
    // They include near misses: a trailing space in the label and an extra empty search term both
    // count.
    EXPECT_NE(a.hash(), other.hash()) << other.toString();
  }
  // Container values compare and hash element by element.
  using Pair = std::map<std::string, std::vector<int>>;
  const AppSelectOption<Pair> m1(Pair{{"a", {1, 2}}}, "m"), m2(Pair{{"a", {1, 2}}}, "m"), m3(Pair{{"a", {2, 1}}}, "m");
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(std::hash<AppSelectOption<Pair>>{}(m1), std::hash<AppSelectOption<Pair>>{}(m2));
  EXPECT_NE(m1, m3);
  EXPECT_NE(m1.hash(), m3.hash());
  // The same value, label and terms under another value type hash apart.
  EXPECT_NE(AppSelectOption<int>(1, "x").hash(), AppSelectOption<long>(1, "x").hash());
  // Two equal entries collapse into one, which needs std::hash and operator== to agree: three go
  // in, two remain.
  std::unordered_set<AppSelectOption<std::string>> set{{"en", "English"}, {"en", "English"}, {"de", "Deutsch"}};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_EQ(a.toString(), "AppSelectOption<int>(value: 2, label: 4:3, enabled: true, searchTerms: [standard])");
  EXPECT_EQ(AppSelectOption<std::string>("en", "English", false, Terms{"en", "Englisch"}).toString(),
            "AppSelectOption<std::string>(value: en, label: English, enabled: false, searchTerms: [en, Englisch])");
  EXPECT_EQ(AppSelectOption<AppPalette>(AppPalette::teal, "Teal").toString(),
            "AppSelectOption<velmor::ui::AppPalette>(value: AppPalette.teal, label: Teal, enabled: true, "
            "searchTerms: [])");
  EXPECT_EQ(AppSelectOption<bool>(true, "On").toString(),
            "AppSelectOption<bool>(value: true, label: On, enabled: true, searchTerms: [])");
}

TEST(UiIconFonts, TheBuildsPhosphorFacesAnswerToTheKitsFamilyNames) {
  // Qt's font database needs a QGuiApplication, so this comes before the registration.
  selectApplication();
  ASSERT_TRUE(registerIconFonts());
  EXPECT_TRUE(registerIconFonts());  // once is enough
  for (const auto& [face, family] :
       {std::pair{IconFace::regular, "Phosphor"}, std::pair{IconFace::fill, "Phosphor-Fill"}}) {
    const QFont font = iconFont(face, 16);
    // QFontInfo reports the family that was matched, whereas QFont::family() would just repeat the
    // requested name and hide a fallback to another font.
    EXPECT_EQ(QFontInfo(font).family(), family);
    const QFontMetrics metrics(font);
    EXPECT_TRUE(metrics.inFontUcs4(IconGlyph::caretDown));
    EXPECT_TRUE(metrics.inFontUcs4(IconGlyph::check));
  }
}

// Hosts the select under test in a 400 by 420 window with the light graphite desktop theme. Tests
// create widgets with plain new and this window as parent, which then owns and deletes them.
class SelectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    selectApplication();
    window = std::make_unique<ThemeScope>(desktop(), executor);
    window->resize(400, 420);
    clock = std::make_unique<FrameClock>(widgetFrameSource(*window));
    FrameClock::installOn(*window, *clock);
  }
  void TearDown() override {
    // The window goes first, so the widgets in it are destroyed while the clock installed on it
    // still exists.
    window.reset();
    clock.reset();
  }
  static ThemeData desktop() {
    return AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light));
  }
  void show() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
  }
  // Runs ten rounds of event handling with a 5 ms wait in each, at least 50 ms in total, so that
  // events set off by other events get their turn too. It does not advance the executor.
  static void settle() {
    for (int i = 0; i < 10; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QTest::qWait(5);
    }
  }
  // Declared before the window, which is constructed with it, and therefore destroyed after it.
  async::ManualExecutor executor;
  std::unique_ptr<ThemeScope> window;
  std::unique_ptr<FrameClock> clock;
};

TEST_F(SelectFixture, SearchableSelectIsACombobox) {
  std::vector<int> chosen;
  auto* select = new AppSelect<int>({.value = 1,
                                     .options = {{1, "English", true, {"en"}}, {2, "Deutsch", true, {"de", "German"}}},
                                     .onChanged = [&](const int& v) { chosen.push_back(v); },
                                     .label = "Language",
                                     .emptyLabel = "No match",
                                     .filled = true,
                                     .searchable = true,
                                     .searchHint = "Search"},
                                    window.get());
  select->setGeometry(20, 20, 220, 36);
  show();
  ASSERT_EQ(select->dropdown(), nullptr);
  detail::ComboboxBase* combo = select->combobox();
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->geometry(), QRect(0, 0, 220, 36));
  EXPECT_EQ(combo->field()->text(), "English");
  EXPECT_EQ(combo->field()->placeholderText(), "Search");
  QTest::mouseClick(combo->field(), Qt::LeftButton);
  settle();
  // "Deutsch" does not contain this text; the entry is found through its search term "German",
  // regardless of case.
  QTest::keyClicks(combo->field(), "GERM");
  settle();
  QTest::keyClick(combo->field(), Qt::Key_Return);
  settle();
  EXPECT_EQ(chosen, std::vector<int>{2});
  // The handler above merely records the value, so the test plays the owner's part and passes the
  // choice back in.
  auto config = select->config();
  config.value = 2;
  select->setConfig(config);
  EXPECT_EQ(select->combobox(), combo);  // the same field, now showing the new choice
  EXPECT_EQ(combo->field()->text(), "Deutsch");
}

TEST_F(SelectFixture, AHandlerThatRebuildsTheSelectWithTheChoiceShowsItsLabel) {
  // The handler captures this variable by reference, because the select does not exist yet when
  // its configuration is written. It is assigned before the first click can reach the handler.
  AppSelect<int>* select = nullptr;
  int calls = 0;
  AppSelect<int>::Config config{.value = 1,
                                .options = {{1, "16:9"}, {2, "4:3"}},
                                .onChanged =
                                    [&](const int& v) {
                                      ++calls;
                                      auto next = select->config();
                                      next.value = v;
                                      select->setConfig(next);  // from inside the chosen entry
                                    },
                                .label = "Canvas",
                                .emptyLabel = "No match"};
  select = new AppSelect<int>(config, window.get());
  select->setGeometry(20, 20, 120, 28);
  show();
  for (const auto& [label, value] : {std::pair{"4:3", 2}, std::pair{"16:9", 1}}) {
    QTest::mouseClick(select->dropdown()->trigger(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(select->dropdown()->isOpen());
    // The list is the third parent above the focused entry. An extra container in between would
    // make the cast yield null, and the next line would end the test.
    auto* list = dynamic_cast<detail::SelectMenuList*>(
        QApplication::focusWidget()->parentWidget()->parentWidget()->parentWidget());
    ASSERT_NE(list, nullptr);
    // Values start at 1 and entries at 0, so "4:3" with value 2 is entry 1.
    QTest::mouseClick(list->entry(static_cast<std::size_t>(value - 1)), Qt::LeftButton);
    settle();
    EXPECT_EQ(select->triggerText(), label);
    EXPECT_FALSE(select->dropdown()->isOpen());
  }
  // One call per click: the setConfig inside the handler does not report a change of its own.
  EXPECT_EQ(calls, 2);
  // Rebuilt while open, the old menu closes with its form.
  QTest::mouseClick(select->dropdown()->trigger(), Qt::LeftButton);
  settle();
  // The configuration is unchanged, so it is the call itself and not a new value that ends the
  // open menu.
  select->setConfig(select->config());
  settle();
  EXPECT_TRUE(OverlayLayer::of(window.get()).openMenus().empty());
}

TEST_F(SelectFixture, AFilledTriggerCastsItsShadowAndAnimatesRadiusAndShadowOnADensitySwitch) {
  window->setTheme(AppTheme::propertiesPanelTheme(desktop()), false);  // the compact inspector density
  auto* select = new AppSelect<int>(
      {.value = 1, .options = {{1, "Rec. 709"}}, .onChanged = [](const int&) {}, .label = "Colour", .filled = true},
      window.get());
  select->setGeometry(20, 20, 160, 28);
  auto* plain = new AppSelect<int>(
      {.value = 1, .options = {{1, "Rec. 709"}}, .onChanged = [](const int&) {}, .label = "Colour", .filled = false},
      window.get());
  plain->setGeometry(20, 100, 160, 28);
  show();
  EXPECT_EQ(select->shownRadius(), 5);
  EXPECT_EQ(select->shownShadowAlpha(), 0);

  window->setTheme(desktop(), false);
  settle();
  // settle() took real time yet moved no animation, so progress starts from zero here. At 48 of
  // 100 ms the radius is 5 + 0.48 * (6 - 5) = 5.48 and the shadow alpha 0.05 * 0.48 = 0.024.
  executor.advance(std::chrono::milliseconds(48));
  EXPECT_NEAR(select->shownRadius(), 5.48, 1e-9);  // linear: 48 of 100 ms
  EXPECT_NEAR(select->shownShadowAlpha(), 0.05 * 0.48, 1e-9);
  // The total is now 112 ms, past the end, so the final values can be compared exactly.
  executor.advance(std::chrono::milliseconds(64));
  EXPECT_EQ(select->shownRadius(), 6);
  EXPECT_EQ(select->shownShadowAlpha(), 0.05);
  EXPECT_EQ(plain->shownShadowAlpha(), 0);  // only the filled look has a shadow
  settle();

  // The shadow darkens the row just under the box; nothing shows under the unfilled one.
  const QImage shot = window->grab().toImage();
  // bottom() is the last row inside the box. For the select at y 20 with height 28 that is 47, so
  // the sample lies at 49; x + 80 is the middle of its width. Image and widget coordinates
  // coincide at a device pixel ratio of 1.
  const auto under = [&](const QWidget* w) { return QColor(shot.pixel(w->x() + 80, w->geometry().bottom() + 2)); };
  const QColor page = QColor(shot.pixel(300, 300));
  EXPECT_LT(under(select).lightness(), page.lightness());
  EXPECT_EQ(under(plain), page);
}

TEST_F(SelectFixture, ALongListScrollsInsideTheMenuAndKeepsTheFocusedEntryInView) {
  std::vector<AppSelectOption<int>> options;
  for (int i = 0; i < 100; ++i) options.emplace_back(i, "Language " + std::to_string(i));
  std::vector<int> chosen;
  auto* select = new AppSelect<int>({.value = 0,
                                     .options = options,
                                     .onChanged = [&](const int& v) { chosen.push_back(v); },
                                     .label = "Language",
                                     .emptyLabel = "No match"},
                                    window.get());
  select->setGeometry(20, 20, 120, 28);
  show();
  QTest::mouseClick(select->dropdown()->trigger(), Qt::LeftButton);
  settle();
  AnchoredMenu* menu = select->dropdown()->menu();
  ASSERT_TRUE(menu != nullptr && menu->isOpen());
  EXPECT_EQ(menu->height(), 320);
  QWidget* start = QApplication::focusWidget();
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(dynamic_cast<AppMenuItem*>(start)->config().label, "Language 0");
  // focusWidget() is asked anew for each key, since the focus moves on with the presses. Starting
  // at the chosen entry 0, forty steps end at 40.
  for (int i = 0; i < 40; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  settle();
  auto* focused = dynamic_cast<AppMenuItem*>(QApplication::focusWidget());
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->config().label, "Language 40");
  // An entry's own geometry is relative to its parent, so it is mapped into the menu before
  // checking that it lies fully inside.
  const QRect inMenu(focused->mapTo(menu, QPoint(0, 0)), focused->size());
  EXPECT_TRUE(menu->rect().contains(inMenu)) << inMenu.y();

  // Scrolled to the end, the last row is there to be clicked.
  auto* list = dynamic_cast<detail::SelectMenuList*>(focused->parentWidget()->parentWidget()->parentWidget());
  ASSERT_NE(list, nullptr);
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  settle();
  QWidget* last = list->entry(99);
  ASSERT_TRUE(last->isVisible());
  EXPECT_TRUE(menu->rect().contains(QRect(last->mapTo(menu, QPoint(0, 0)), last->size())));
  QTest::mouseClick(last, Qt::LeftButton);
  settle();
  // A single value shows that the forty arrow keys moved the focus without choosing anything.
  EXPECT_EQ(chosen, std::vector<int>{99});
  EXPECT_FALSE(select->dropdown()->isOpen());
}

}  // namespace
}  // namespace velmor::ui
