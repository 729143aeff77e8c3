/*
 * Checks the settings content as a whole: the sidebar and its breakpoint, switching of tabs, the
 * routed page around it, and the appearance fields with their saving. Most tests build the content
 * through `openContent`, click by object name, and compare the current tab or the visible widgets.
 * The field tests put gated repositories into the container, whose loads and saves wait until the
 * test opens them, so that a state which normally passes at once can be inspected. Gates and
 * failure flags are read when a repository is created and must be set before the page opens.
 */
#include <velmor/features/settings/settings_content.hpp>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "support/gated_repository.hpp"
#include "support/settings_page_fixture.hpp"
#include <velmor/features/settings/setting_fields.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor_ui/colors.hpp>

namespace velmor::features::settings {
namespace {

using testing::GatedSettingRepository;
using testing::SettingsPageFixture;
using testing::spinSettingsUntil;

using GatedPalette = GatedSettingRepository<persistence::PaletteSettingsRepository,
                                            persistence::DatabasePaletteSettingsRepository, ui::AppPalette>;
using GatedAppearance =
    GatedSettingRepository<persistence::AppearanceSettingsRepository, persistence::DatabaseAppearanceSettingsRepository,
                           velmor::settings::AppAppearance>;

// The content becomes a child of the fixture's root, so the returned pointer is not to be deleted
// by the caller.
SettingsContent* openContent(SettingsPageFixture& f, SettingsContent::Config config, QSize size = {1280, 720}) {
  auto* content = new SettingsContent(*f.container, std::move(config), f.root.get());
  f.show(content, size);
  return content;
}

TEST(SettingsContentLayout, TheSidebarIsNarrowAndWithoutIconsBelow600Pixels) {
  struct Case {
    int width;
    bool card;
    int sidebar;
    bool compact;
  };
  // The widths 599 and 600 lie on either side of the breakpoint. Below it page and card share a
  // sidebar of 96; from 600 on the page has 220 and the card 240.
  for (const Case c : {Case{599, false, 96, true}, Case{599, true, 96, true}, Case{600, false, 220, false},
                       Case{600, true, 240, false}}) {
    SettingsPageFixture f;
    SettingsContent* content = openContent(f, {.card = c.card}, {c.width, 500});
    const std::string name = std::to_string(c.width) + (c.card ? " card" : " page");
    EXPECT_EQ(content->sidebarWidth(), c.sidebar) << name;
    EXPECT_EQ(content->navigation()->compact(), c.compact) << name;
    // The two forms separate the sidebar in different ways: a card leaves a gap 2 pixels wide, a
    // page draws a divider of 1 pixel.
    const QString between = c.card ? "settings-card-gap" : "settings-sidebar-divider";
    ASSERT_NE(f.find(between), nullptr) << name;
    EXPECT_EQ(f.find(between)->width(), c.card ? 2 : 1) << name;
    EXPECT_EQ(f.find("settings-navigation-card") != nullptr, c.card) << name;
  }
}

TEST(SettingsContentLayout, TheSidebarListsGeneralAppearanceAgentMcpAndMarksTheCurrentTab) {
  SettingsPageFixture f;
  SettingsContent* content = openContent(f, {.initialTab = kGeneralTab});
  // Pairs each label with its height on screen. Sorting by that gives the order the user sees,
  // which differs from the ids: General 0, Appearance 3, Agent 1, MCP 2.
  std::vector<std::pair<int, QString>> shown;
  for (int tab : {0, 1, 2, 3}) {
    QAbstractButton* entry = content->navigation()->entry(tab);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->objectName(), QStringLiteral("settings-navigation-%1").arg(tab));
    shown.emplace_back(entry->mapTo(f.root.get(), QPoint()).y(), entry->text());
  }
  std::sort(shown.begin(), shown.end());
  QStringList order;
  for (const auto& [y, label] : shown) order << label;
  EXPECT_EQ(order, (QStringList{"General", "Appearance", "Agent", "MCP"}));

  // The current entry lies on the foreground colour at 7.8 % over the sidebar; the others do not.
  const QImage image = f.root->grab().toImage();
  const ui::ThemeData& theme = ui::AppTheme::of(content->navigation());
  const QColor sidebar = ui::toQColor(ui::AppTheme::settingsSidebarBackground(theme));
  const QColor foreground = ui::toQColor(theme.scheme.onSurface);
  // Samples 8 pixels from the right edge at half height, to hit the background and not the label.
  // The grabbed image is in device pixels, so the point is scaled: at a ratio of 2, (100, 50)
  // becomes (200, 100).
  auto pixelRightOf = [&](int tab) {
    QAbstractButton* entry = content->navigation()->entry(tab);
    const QPoint at = entry->mapTo(f.root.get(), QPoint(entry->width() - 8, entry->height() / 2));
    return image.pixelColor(at * image.devicePixelRatio());
  };
  // Allows 2 steps per channel, as blending and rounding need not give the exact computed value.
  auto near = [](const QColor& a, double r, double g, double b) {
    return std::abs(a.red() - r) <= 2 && std::abs(a.green() - g) <= 2 && std::abs(a.blue() - b) <= 2;
  };
  // Each channel moves this share of the way from sidebar to foreground. With a sidebar value of
  // 240 and a foreground of 20 that is 240 - 220 * 0.078, about 222.8.
  const double alpha = 0.078;
  const QColor selected = pixelRightOf(kGeneralTab);
  EXPECT_TRUE(near(selected, sidebar.red() + (foreground.red() - sidebar.red()) * alpha,
                   sidebar.green() + (foreground.green() - sidebar.green()) * alpha,
                   sidebar.blue() + (foreground.blue() - sidebar.blue()) * alpha))
      << selected.name().toStdString();
  EXPECT_TRUE(near(pixelRightOf(kMcpTab), sidebar.red(), sidebar.green(), sidebar.blue()));
}

TEST(SettingsContentTabs, AnEntrySwitchesTheTabAndOnlyANewTabOrRequestOfTheOpenerMovesIt) {
  SettingsPageFixture f;
  SettingsContent* content = openContent(f, {.initialTab = kMcpTab, .request = 1, .card = true});
  EXPECT_EQ(content->currentTab(), kMcpTab);
  ASSERT_TRUE(f.click("settings-navigation-3"));
  EXPECT_EQ(content->currentTab(), kAppearanceTab);
  EXPECT_TRUE(content->tab(kAppearanceTab)->isVisible());
  for (int hidden : {0, 1, 2}) {
    EXPECT_FALSE(content->tab(hidden)->isVisible()) << hidden;
    // `isVisibleTo` ignores whether the window itself is shown, so a false result means that the
    // tab was hidden within the content.
    EXPECT_FALSE(content->tab(hidden)->isVisibleTo(content)) << "a hidden tab takes no focus";
  }
  // Repeats the first configuration after the user has moved on. An opener may send the same
  // values again, and that must not pull the user back.
  content->setConfig({.initialTab = kMcpTab, .request = 1, .card = true});
  EXPECT_EQ(content->currentTab(), kAppearanceTab) << "the same inputs keep the user's choice";
  // The tab is the same as before, so the changed request number alone has to bring it back.
  content->setConfig({.initialTab = kMcpTab, .request = 2, .card = true});
  EXPECT_EQ(content->currentTab(), kMcpTab) << "a new request shows the tab again";
  // The opposite case: the request stays at 2 and the changed tab alone is enough.
  content->setConfig({.initialTab = kAgentTab, .request = 2, .card = true});
  EXPECT_EQ(content->currentTab(), kAgentTab);
}

TEST(SettingsContentTabs, TheCardsSidebarBackButtonReturnsAndOffTheDesktopAppearanceHasNoRulerField) {
  {
    // The inner scope ends the first fixture before the second, which is set up off the desktop,
    // is built.
    SettingsPageFixture f;
    int backs = 0;
    openContent(f, {.initialTab = kGeneralTab, .card = true, .onBack = [&backs] { ++backs; }});
    ASSERT_TRUE(f.click("settings-sidebar-back"));
    EXPECT_EQ(backs, 1);
  }
  SettingsPageFixture f({}, /*dark=*/false, /*desktop=*/false);
  SettingsContent* content = openContent(f, {.initialTab = kAppearanceTab});
  int fields = 0;
  // Walks the whole subtree and counts by type, so an extra field would be noticed whatever its
  // object name.
  for (QWidget* child : content->tab(kAppearanceTab)->findChildren<QWidget*>()) {
    if (dynamic_cast<SettingChoiceField*>(child) != nullptr) ++fields;
  }
  EXPECT_EQ(fields, 2) << "palette and theme only";
  EXPECT_EQ(f.find("settings-timeline-ruler-style"), nullptr);
}

TEST(SettingsContentTabs, ContentBuiltApartTakesTheThemeOfThePlaceItIsShownIn) {
  SettingsPageFixture f({}, /*dark=*/true);
  // Built with no parent and so with no place to take a theme from. The tabs do not exist until
  // `show` puts the content into the dark root, which is why the next check expects null.
  auto* content = new SettingsContent(*f.container, {.initialTab = kGeneralTab});
  EXPECT_EQ(content->tab(kGeneralTab), nullptr);
  f.show(content, {1280, 720});
  ASSERT_NE(content->tab(kGeneralTab), nullptr);
  auto* title = content->tab(kGeneralTab)->findChild<QLabel*>(QStringLiteral("settings-section-title"));
  ASSERT_NE(title, nullptr);
  const ui::ThemeData& theme = ui::AppTheme::of(title);
  // Makes sure that the root's dark theme has arrived; without this the colour check could pass
  // with a light theme on both sides.
  ASSERT_TRUE(theme.scheme.isDark());
  EXPECT_EQ(title->palette().color(QPalette::WindowText), ui::toQColor(theme.scheme.onSurface));
}

TEST(SettingsContentTabs, TheRoutedPageOpensAtItsTabClampedAndGoesBack) {
  // An id in range is kept, while 9 falls to the last tab, id 3, and -1 rises to the first, id 0.
  for (const auto& [asked, shown] : {std::pair{2, kMcpTab}, std::pair{9, kAppearanceTab}, std::pair{-1, kGeneralTab}}) {
    SettingsPageFixture f;
    int backs = 0;
    auto* page = new SettingsPage(*f.container, asked, [&backs] { ++backs; }, /*desktop=*/false, f.root.get());
    f.show(page, {1280, 720});
    EXPECT_EQ(page->content()->currentTab(), shown) << asked;
    ASSERT_TRUE(f.click("settings-page-back"));
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(f.find("settings-sidebar-back"), nullptr) << "off the desktop the sidebar has no back button";
  }
}

// ---- the one-of-a-list fields ----

struct AppearanceFieldsFixture {
  // The overrides run when the page first reads the providers, and they copy the flags and gates
  // at that point. Settings made after `open` would not reach the repositories.
  AppearanceFieldsFixture()
      : f({persistence::paletteSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
             palette = std::make_shared<GatedPalette>(*ref.watch(persistence::appDatabaseProvider));
             if (holdPaletteLoad) palette->loadGate.emplace();
             // The repository gets a copy of the gate, and tests open the fixture's own one, so
             // copies have to share their state for a save to be released.
             palette->saveGate = paletteSave;
             return std::shared_ptr<persistence::PaletteSettingsRepository>(palette);
           }),
           persistence::appearanceSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
             appearance = std::make_shared<GatedAppearance>(*ref.watch(persistence::appDatabaseProvider));
             appearance->saveGate = appearanceSave;
             appearance->failSaves = failAppearance;
             return std::shared_ptr<persistence::AppearanceSettingsRepository>(appearance);
           })}) {}
  void open() {
    content = openContent(f, {.initialTab = kAppearanceTab});
    std::vector<SettingChoiceField*> fields;
    for (QWidget* child : content->tab(kAppearanceTab)->findChildren<QWidget*>()) {
      if (auto* field = dynamic_cast<SettingChoiceField*>(child)) fields.push_back(field);
    }
    // The fields are told apart by their position in this list, so the count is checked here, and
    // the first one's object name below, before the pointers are used.
    ASSERT_EQ(fields.size(), 3) << "palette, theme and (on the desktop) the ruler";
    paletteField = fields[0];
    themeField = fields[1];
    ASSERT_EQ(paletteField->objectName(), QStringLiteral("settings-color-palette"));
  }
  // These members stand before `f`, so they are initialised before the container that holds the
  // overrides, and outlive it.
  bool holdPaletteLoad = false;
  bool failAppearance = false;
  std::optional<testing::SettingGate> paletteSave, appearanceSave;
  std::shared_ptr<GatedPalette> palette;
  std::shared_ptr<GatedAppearance> appearance;
  SettingsPageFixture f;
  SettingsContent* content = nullptr;
  SettingChoiceField* paletteField = nullptr;
  SettingChoiceField* themeField = nullptr;
};

TEST(SettingsAppearanceFields, WhileThePaletteLoadsItShowsGraphiteDisabled) {
  AppearanceFieldsFixture a;
  // Must come before `open`, as the load gate is created together with the repository.
  a.holdPaletteLoad = true;
  ASSERT_NO_FATAL_FAILURE(a.open());
  EXPECT_EQ(SettingsPageFixture::triggerText(a.paletteField->select()), QStringLiteral("Graphite · Blue"));
  // Trying to open the list is the test for disabled: while the load is held it must refuse.
  EXPECT_FALSE(a.f.opens(a.paletteField->select()));
  // The gate belongs to the repository, which exists by now because opening the page has read the
  // provider.
  a.palette->loadGate->open();
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.opens(a.paletteField->select()); }));
  EXPECT_NE(a.f.find("settings-timeline-ruler-style"), nullptr) << "the desktop theme shows the ruler field";
}

TEST(SettingsAppearanceFields, AThemeWhileThePaletteSavesIsAllowedButNotASecondTheme) {
  AppearanceFieldsFixture a;
  a.paletteSave.emplace();
  a.appearanceSave.emplace();
  ASSERT_NO_FATAL_FAILURE(a.open());
  // Both lists must open first, which shows that loading is over. A refusal further down then
  // comes from a running save.
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.opens(a.paletteField->select()); }));
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.opens(a.themeField->select()); }));
  ASSERT_TRUE(a.f.choose(a.paletteField->select(), QStringLiteral("Soft gray · Violet")));
  // The count shows that the palette save has reached the repository, where the gate holds it
  // during the checks that follow.
  ASSERT_TRUE(spinSettingsUntil([&] { return a.palette->saves == 1; }));
  EXPECT_FALSE(a.f.opens(a.paletteField->select()));
  // Each field is blocked by its own save alone, so a slow palette save does not stop the user
  // from picking a theme.
  EXPECT_TRUE(a.f.opens(a.themeField->select())) << "another operation";
  ASSERT_TRUE(a.f.choose(a.themeField->select(), QStringLiteral("Dark")));
  ASSERT_TRUE(spinSettingsUntil([&] { return a.appearance->saves == 1; }));
  EXPECT_FALSE(a.f.opens(a.themeField->select())) << "the same operation is running";
  a.paletteSave->open();
  a.appearanceSave->open();
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.opens(a.themeField->select()); }));
  EXPECT_EQ(SettingsPageFixture::triggerText(a.themeField->select()), QStringLiteral("Dark"));
  EXPECT_EQ(SettingsPageFixture::triggerText(a.paletteField->select()), QStringLiteral("Soft gray · Violet"));
  auto& database = *a.f.container->read(persistence::appDatabaseProvider);
  // New repositories on the same database go past the gated ones and the provider state, so these
  // values were really written.
  persistence::DatabasePaletteSettingsRepository palette(database);
  persistence::DatabaseAppearanceSettingsRepository appearance(database);
  EXPECT_EQ(testing::awaitSettings(palette.load()), ui::AppPalette::violet);
  EXPECT_EQ(testing::awaitSettings(appearance.load()), velmor::settings::AppAppearance::penDark);
}

TEST(SettingsAppearanceFields, AFailedSaveShowsTheSaveTextAndKeepsTheValue) {
  AppearanceFieldsFixture a;
  // Copied into the repository when the page opens, so it has to be set first.
  a.failAppearance = true;
  ASSERT_NO_FATAL_FAILURE(a.open());
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.opens(a.themeField->select()); }));
  ASSERT_TRUE(a.f.choose(a.themeField->select(), QStringLiteral("Light")));
  ASSERT_TRUE(a.f.waitForText(QStringLiteral("Could not save appearance. Please try again."), a.themeField));
  // The trigger shows the value from before the choice, not the "Light" that could not be saved.
  EXPECT_EQ(SettingsPageFixture::triggerText(a.themeField->select()), QStringLiteral("System default"));
  // The message belongs to the field whose save failed and must not appear under its neighbour.
  EXPECT_FALSE(a.f.texts(a.paletteField).contains(QStringLiteral("Could not save appearance. Please try again.")));
}

}  // namespace
}  // namespace velmor::features::settings
