/*
 * Drives a text combobox with simulated mouse and key events and checks what it lists, shows,
 * reports and passes on. make() puts one over the five language options into a KeyWindow, then
 * shows and settles it; the tests open its menu, type a query and read back the listed labels. A
 * choice reaches the caller through onChanged, recorded in chosen, while the label the field
 * returns to changes only when a config with a new value is set. Calls to settle() follow the
 * events, so that menus and focus are in place before the next check.
 */
#include <velmor_ui/combobox.hpp>

#include <string>
#include <vector>

#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "../src/widgets/select_parts.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace {

QApplication& comboboxApplication() {
  // Qt allows one application object per process, so one that exists already is used.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "velmor_ui_combobox_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

using Combo = AppCombobox<std::string>;

// Each row gives value, label, enabled flag and extra search terms. Nederlands is the disabled
// one, and two labels hold non-ASCII letters, which type() sends in its own way.
std::vector<AppSelectOption<std::string>> languageOptions() {
  return {{"en", "English", true, {"en", "English"}},
          {"de", "Deutsch", true, {"de", "German"}},
          {"nl", "Nederlands", false, {"nl", "Dutch"}},
          {"ne", "Nepālī", true, {"ne", "Nepali"}},
          {"ja", "日本語", true, {"ja", "Japanese"}}};
}

// A window that records the keys its children pass on.
class KeyWindow final : public ThemeScope {
 public:
  using ThemeScope::ThemeScope;
  std::vector<int> passedOn;

 protected:
  // The base class is not called: the key is recorded and goes no further. Children's keys arrive
  // here only if they were not accepted below.
  void keyPressEvent(QKeyEvent* event) override { passedOn.push_back(event->key()); }
};

class ComboboxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    comboboxApplication();
    window = std::make_unique<KeyWindow>(
        AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light)), executor);
    window->resize(420, 480);
    clock = std::make_unique<FrameClock>(widgetFrameSource(*window));
    FrameClock::installOn(*window, *clock);
  }
  void TearDown() override {
    window.reset();
    clock.reset();
  }
  // The combobox belongs to the window, which deletes it in TearDown(). With enabled false
  // onChanged stays empty, which is what disables the control.
  Combo* make(std::string value = "de", bool enabled = true) {
    Combo::Config config{.value = std::move(value),
                         .options = languageOptions(),
                         .onChanged = {},
                         .label = "Source language",
                         .emptyLabel = "No matching language",
                         .hintText = "Search languages"};
    if (enabled) config.onChanged = [this](const std::string& v) { chosen.push_back(v); };
    auto* combo = new Combo(std::move(config), window.get());
    combo->setGeometry(20, 20, 260, 36);
    window->show();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return the combobox.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
    return combo;
  }
  static void settle() {
    for (int i = 0; i < 10; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QTest::qWait(5);
    }
  }
  // The labels the open menu lists, "<empty>" for the empty-list entry.
  static std::vector<std::string> shownLabels(Combo* combo) {
    std::vector<std::string> labels;
    detail::SelectMenuList* list = combo->list();
    // No list gives an empty result, which differs from an open menu with no match, reported as
    // "<empty>".
    if (list == nullptr) return labels;
    if (list->emptyEntry()->isVisible()) labels.push_back("<empty>");
    for (const std::size_t row : list->listed()) {
      labels.push_back(dynamic_cast<AppMenuItem*>(list->entry(row))->config().label);
    }
    return labels;
  }
  // Finds the entry by its option's index. The menu list must exist, and the result is null for a
  // label not among the options.
  static AppMenuItem* entry(Combo* combo, const std::string& label) {
    const auto& options = combo->config().options;
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (options[i].label == label) return dynamic_cast<AppMenuItem*>(combo->list()->entry(i));
    }
    return nullptr;
  }
  // Key by key into the field.
  static void type(Combo* combo, const char* text) {
    for (const QChar c : QString::fromUtf8(text)) {
      // keyClick() takes plain ASCII characters; the rest go as events with text, one for each
      // UTF-16 unit, so 日本 makes two.
      if (c.unicode() < 0x80) {
        QTest::keyClick(combo->field(), c.toLatin1());
      } else {
        // Text an input method would commit: a key event carrying it.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(combo->field(), &press);
      }
    }
    settle();
  }

  async::ManualExecutor executor;
  std::unique_ptr<KeyWindow> window;
  std::unique_ptr<FrameClock> clock;
  std::vector<std::string> chosen;
};

TEST_F(ComboboxFixture, TypingFiltersCaseInsensitivelyOverLabelsAndTermsInOptionOrder) {
  Combo* combo = make();
  EXPECT_EQ(combo->field()->text(), "Deutsch");
  struct Case {
    const char* query;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases{
      {"E", {"English", "Deutsch", "Nederlands", "Nepālī", "日本語"}},  // Deutsch and Nederlands by their terms
      {"NE", {"Nederlands", "Nepālī", "日本語"}},                       // "Japanese" holds "ne"
      {"ne", {"Nederlands", "Nepālī", "日本語"}},
      {"DUTCH", {"Nederlands"}},  // disabled options stay listed
      {"日本", {"日本語"}},
      {"xyz", {"<empty>"}},
  };
  for (const Case& c : cases) {
    QTest::mouseClick(combo->field(), Qt::LeftButton);  // opens with the whole text selected
    settle();
    ASSERT_TRUE(combo->isOpen()) << c.query;
    // The first key replaces the selected label, so the field then holds the query alone.
    type(combo, c.query);
    EXPECT_EQ(combo->field()->text(), QString::fromUtf8(c.query));
    EXPECT_EQ(shownLabels(combo), c.shown) << c.query;
    QTest::keyClick(combo->field(), Qt::Key_Escape);
    settle();
  }
  EXPECT_TRUE(chosen.empty());
}

TEST_F(ComboboxFixture, NoMatchShowsOnlyTheEmptyLabelAndEnterLeavesTheMenuOpen) {
  Combo* combo = make();
  combo->field()->setFocus();
  // With the label selected, the first z replaces it instead of adding to Deutsch.
  combo->field()->selectAll();
  type(combo, "zz");  // typing opens the menu
  ASSERT_TRUE(combo->isOpen());
  EXPECT_EQ(shownLabels(combo), std::vector<std::string>{"<empty>"});
  const int heightWithNothing = combo->menu()->height();
  QTest::keyClick(combo->field(), Qt::Key_Return);
  settle();
  EXPECT_TRUE(combo->isOpen());
  EXPECT_EQ(combo->field()->text(), "zz");
  EXPECT_TRUE(chosen.empty());
  // Clearing the query lists every option again and the panel grows to hold them.
  QTest::keyClick(combo->field(), Qt::Key_Backspace);
  QTest::keyClick(combo->field(), Qt::Key_Backspace);
  settle();
  EXPECT_EQ(shownLabels(combo).size(), 5u);
  EXPECT_GT(combo->menu()->height(), heightWithNothing);
}

TEST_F(ComboboxFixture, ArrowDownOpensWithAllSelectedThenMovesIntoTheList) {
  Combo* combo = make();
  combo->field()->setFocus();
  settle();
  // The first Down only opens the menu; the second moves focus to the first entry, English, not to
  // the selected Deutsch.
  QTest::keyClick(combo->field(), Qt::Key_Down);
  settle();
  ASSERT_TRUE(combo->isOpen());
  EXPECT_EQ(combo->field()->selectedText(), "Deutsch");
  EXPECT_EQ(shownLabels(combo).size(), 5u);
  EXPECT_EQ(QApplication::focusWidget(), combo->field());  // hover and opening leave focus in the field
  QTest::keyClick(combo->field(), Qt::Key_Down);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), entry(combo, "English"));
  // The menu hangs 4 below the box, at least as wide as it.
  const QRect box(combo->mapTo(window.get(), QPoint(0, 0)), combo->size());
  // QRect::bottom() is the last row inside: with the box at 20 and 36 high it is 55, so 1 gives
  // the edge at 56 and 4 the gap, and the menu starts at 60.
  EXPECT_EQ(combo->menu()->y(), box.bottom() + 1 + 4);
  EXPECT_EQ(combo->menu()->x(), box.left());
  EXPECT_GE(combo->menu()->width(), 260);
  // Escape from the list closes the menu, restores the label and gives the field its focus back.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(combo->isOpen());
  EXPECT_EQ(combo->field()->text(), "Deutsch");
  EXPECT_EQ(QApplication::focusWidget(), combo->field());
}

TEST_F(ComboboxFixture, EscapeRestoresTheLabelWhenOpenAndIsPassedOnWhenClosed) {
  Combo* combo = make();
  QTest::mouseClick(combo->field(), Qt::LeftButton);
  settle();
  type(combo, "jap");
  // This Escape is used up by closing the menu; the next one has nothing to close and reaches the
  // window.
  QTest::keyClick(combo->field(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(combo->isOpen());
  EXPECT_EQ(combo->field()->text(), "Deutsch");
  EXPECT_TRUE(combo->query().isEmpty());
  EXPECT_TRUE(window->passedOn.empty());
  QTest::keyClick(combo->field(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(window->passedOn, std::vector<int>{Qt::Key_Escape});
}

TEST_F(ComboboxFixture, APointerChoiceClosesRestoresAndReportsOnce) {
  Combo* combo = make();
  QTest::mouseClick(combo->caret(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(combo->isOpen());
  EXPECT_TRUE(entry(combo, "Deutsch")->config().selected.value());
  EXPECT_FALSE(entry(combo, "English")->config().selected.value());
  QTest::mouseClick(entry(combo, "Nederlands"), Qt::LeftButton);  // disabled
  settle();
  EXPECT_TRUE(combo->isOpen());
  EXPECT_TRUE(chosen.empty());
  QTest::mouseClick(entry(combo, "English"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(combo->isOpen());
  EXPECT_EQ(chosen, std::vector<std::string>{"en"});
  EXPECT_EQ(combo->field()->text(), "Deutsch");  // until the caller passes the new value
  // A handler that passes it at once, from inside the chosen entry.
  auto config = combo->config();
  // The copied config still has the value de, so picking English reports again and chosen gets a
  // second en. The handler sets a new config while the entry's click is still being handled, which
  // the menu has to withstand.
  config.onChanged = [this, combo](const std::string& v) {
    chosen.push_back(v);
    auto next = combo->config();
    next.value = v;
    combo->setConfig(next);
  };
  combo->setConfig(config);
  QTest::mouseClick(combo->caret(), Qt::LeftButton);
  settle();
  QTest::mouseClick(entry(combo, "English"), Qt::LeftButton);
  settle();
  EXPECT_EQ(combo->field()->text(), "English");
  EXPECT_EQ(chosen, (std::vector<std::string>{"en", "en"}));
  // Back to a single entry, so the last check shows that opening and closing by the caret reports
  // nothing.
  chosen.clear();
  chosen.push_back("en");
  // The caret closes an open menu.
  QTest::mouseClick(combo->caret(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(combo->isOpen());
  QTest::mouseClick(combo->caret(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(combo->isOpen());
  EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(ComboboxFixture, EnterSkipsADisabledMatchAndAPressOutsideCloses) {
  Combo* combo = make();
  QTest::mouseClick(combo->field(), Qt::LeftButton);
  settle();
  type(combo, "du");  // only Nederlands, through "Dutch", and it is disabled
  EXPECT_EQ(shownLabels(combo), std::vector<std::string>{"Nederlands"});
  QTest::keyClick(combo->field(), Qt::Key_Return);
  settle();
  EXPECT_TRUE(combo->isOpen());
  EXPECT_TRUE(chosen.empty());
  // Selected again so that ne replaces du; added to it, the query would be dune and match nothing.
  combo->field()->selectAll();
  type(combo, "ne");  // Nederlands, Nepālī, 日本語
  // Nederlands is first in the list but disabled, so Enter picks the next match, Nepālī, with the
  // value ne.
  QTest::keyClick(combo->field(), Qt::Key_Enter);
  settle();
  EXPECT_FALSE(combo->isOpen());
  EXPECT_EQ(chosen, std::vector<std::string>{"ne"});

  QTest::mouseClick(combo->caret(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(combo->isOpen());
  type(combo, "x");
  // The far corner of the 420 × 480 window, clear of the combobox, which ends at x 280.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(400, 460));
  settle();
  EXPECT_FALSE(combo->isOpen());
  EXPECT_EQ(combo->field()->text(), "Deutsch");
}

TEST_F(ComboboxFixture, RebuildsKeepTypedTextOnlyWhileOpenWithTheSameValue) {
  Combo* combo = make();
  QTest::mouseClick(combo->field(), Qt::LeftButton);
  settle();
  type(combo, "ja");
  // A caller may rebuild with the same value at any time, so this must not disturb the query or
  // the menu.
  combo->setConfig(combo->config());  // same value, menu open
  EXPECT_EQ(combo->field()->text(), "ja");
  EXPECT_TRUE(combo->isOpen());
  EXPECT_EQ(shownLabels(combo), std::vector<std::string>{"日本語"});
  auto other = combo->config();
  other.value = "ja";
  combo->setConfig(other);  // a new value shows its label, open or not
  EXPECT_EQ(combo->field()->text(), "日本語");
  QTest::keyClick(combo->field(), Qt::Key_Escape);
  settle();
  auto missing = combo->config();
  // No option has the value xx, so there is no label to show and the hint appears in the empty
  // field.
  missing.value = "xx";
  combo->setConfig(missing);
  EXPECT_EQ(combo->field()->text(), "");
  EXPECT_EQ(combo->field()->placeholderText(), "Search languages");
}

TEST_F(ComboboxFixture, TheBoxFollowsTheDensity) {
  struct Case {
    const char* name;
    ThemeData theme;
    int height, paddingStart, paddingEnd;
    double shadowAlpha;
  };
  const ThemeData plain = AppTheme::forPalette(AppPalette::graphite, Brightness::light);
  const ThemeData desktop = AppTheme::desktopWorkspaceTheme(plain);
  const std::vector<Case> cases{
      {"desktop", desktop, 36, 12, 4, 0.05},
      {"compact inspector", AppTheme::propertiesPanelTheme(desktop), 24, 8, 0, 0.0},
      {"outside the desktop density", plain, 24, 12, 4, 0.05},
  };
  for (const Case& c : cases) {
    // Without animation the theme is applied within this call, so the combobox made next starts
    // with its final density.
    window->setTheme(c.theme, false);
    Combo* combo = make();
    auto* effect = dynamic_cast<detail::FieldEffect*>(combo->graphicsEffect());
    ASSERT_NE(effect, nullptr) << c.name;
    EXPECT_EQ(effect->shadowAlpha(), c.shadowAlpha) << c.name;
    // Read from the size hint, since make() forces a height of 36 whatever the theme.
    EXPECT_EQ(combo->sizeHint().height(), c.height) << c.name;
    const QMargins margins = combo->field()->parentWidget()->layout()->contentsMargins();
    EXPECT_EQ(margins.left(), c.paddingStart) << c.name;
    EXPECT_EQ(margins.right(), c.paddingEnd) << c.name;
    // Removed by hand so the next case does not stack a second combobox on the same spot.
    delete combo;
  }
}

TEST_F(ComboboxFixture, ABrightnessSwitchRestylesTheText) {
  Combo* combo = make();
  const QColor light = combo->field()->palette().color(QPalette::Text);
  window->setTheme(AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::dark)),
                   false);
  settle();
  const QColor dark = combo->field()->palette().color(QPalette::Text);
  // Lightness runs from 0 to 255, so 128 is the middle: dark text on the light theme, light text
  // on the dark one.
  EXPECT_LT(light.lightness(), 128);
  EXPECT_GT(dark.lightness(), 128);
}

TEST_F(ComboboxFixture, WithoutAnActionItIsHalfOpaqueAndNeverOpens) {
  Combo* combo = make("de", false);
  // A widget holds one graphics effect at a time, so here the opacity effect stands where the
  // enabled control has its FieldEffect.
  auto* effect = dynamic_cast<QGraphicsOpacityEffect*>(combo->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->opacity(), 0.5);
  EXPECT_FALSE(combo->field()->isEnabled());
  QTest::mouseClick(combo->caret(), Qt::LeftButton);
  QTest::mouseClick(combo->field(), Qt::LeftButton);
  QTest::keyClick(combo->caret(), Qt::Key_Down);
  settle();
  EXPECT_FALSE(combo->isOpen());
  EXPECT_EQ(combo->accessibleName(), "Source language");
  EXPECT_EQ(combo->sizeHint(), QSize(240, 36));  // unbounded: 240 wide, the desktop input height
}

}  // namespace
}  // namespace velmor::ui
