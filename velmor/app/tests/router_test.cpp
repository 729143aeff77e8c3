/*
 * Drives the application's router through a real window: a click on a page's button changes the
 * location, the router's stack grows or shrinks, and the view shows the page on top. The fixture
 * registers the editing, settings and error pages before it creates the view, and counts how often
 * the editing page is built. The remaining cases check location parsing directly, without widgets.
 */
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include "support/app_test_support.hpp"
#include <velmor/app/app_router.hpp>
#include <velmor/app/stand_in_pages.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::app {
namespace {

// A root page with one button per location to go to, and the router's view under a text scope.
struct RouterFixture {
  // Declared before the window because members are initialised in order and a QWidget needs an
  // existing application.
  testing::ApplicationFirst applicationFirst;
  std::shared_ptr<AppRouter> router = std::make_shared<AppRouter>();
  QWidget window;
  RouterView* view = nullptr;
  int rootPagesBuilt = 0;

  explicit RouterFixture(std::vector<std::string> locations) {
    testing::ensureApplication();
    // The list is copied into the builder, since the constructor's parameter is gone if the page
    // is built later. Capturing this for the counter ties the builder to the fixture's address.
    router->setPage(AppRouter::kEditingPath, [this, locations](const AppLocation&, AppRouter& r) -> QWidget* {
      ++rootPagesBuilt;
      auto* page = new QWidget;
      page->setObjectName(QStringLiteral("root-page"));
      int y = 0;
      for (const std::string& location : locations) {
        auto* button = new QPushButton(QString::fromStdString(location), page);
        button->setObjectName(QString::fromStdString("go " + location));
        button->setGeometry(0, y, 200, 20);
        // Buttons 20 high sit 24 apart, so they do not overlap and a click at a button's centre
        // reaches that button.
        y += 24;
        QObject::connect(button, &QPushButton::clicked, [&r, location] { r.go(location); });
      }
      return page;
    });
    router->setPage(AppRouter::kSettingsPath, [](const AppLocation& location, AppRouter& r) -> QWidget* {
      return new StandInSettingsPage(settingsTabOf(location), r);
    });
    router->setErrorPage([](const AppLocation&, AppRouter& r) -> QWidget* { return new RouterErrorPage(r); });
    // The English locale is what the label check on the error page relies on.
    new l10n::LocalizationScope(&window, l10n::AppLocale("en"));
    view = new RouterView(router, &window);
    window.resize(600, 400);
    view->resize(600, 400);
    window.show();
  }
  // The root page must be on top before each call. A failed ASSERT leaves only this function, so
  // the calling test carries on after it.
  void click(const std::string& location) {
    auto* button = view->findChild<QPushButton*>(QString::fromStdString("go " + location));
    ASSERT_NE(button, nullptr) << location;
    ASSERT_TRUE(button->isVisible()) << location << ": the root page is not the current one";
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::processEvents();  // pages finish building once placed
  }
  // Searches only the page on top, so the result is null unless that page holds a back control.
  QWidget* settingsBack() const { return view->currentPage()->findChild<QWidget*>(QStringLiteral("settings-back")); }
};

TEST(AppRouterTest, TheSettingsTabIsParsedAndClamped) {
  const std::vector<std::string> locations{"/settings?tab=2", "/settings?tab=9", "/settings?tab=-4", "/settings?tab=x",
                                           "/settings"};
  // Expected tabs by position: 9 is clamped to 3 and -4 to 0, while x and a missing parameter both
  // fall back to 0.
  const int tabs[] = {2, 3, 0, 0, 0};
  RouterFixture f(locations);
  QWidget* root = f.view->currentPage();
  for (std::size_t i = 0; i < locations.size(); ++i) {
    f.click(locations[i]);
    auto* settings = dynamic_cast<StandInSettingsPage*>(f.view->currentPage());
    ASSERT_NE(settings, nullptr) << locations[i];
    EXPECT_EQ(settings->tab(), tabs[i]) << locations[i];
    ASSERT_EQ(f.view->pages().size(), 2u);
    EXPECT_EQ(f.view->pages().front(), root) << "the editing page stays built below the settings";
    f.router->pop();
    EXPECT_EQ(f.view->currentPage(), root);
  }
  // Five visits to the settings and back must reuse the first editing page, not rebuild it.
  EXPECT_EQ(f.rootPagesBuilt, 1);
}

TEST(AppRouterTest, ALocationWithoutARouteShowsOneButtonBackToEditing) {
  RouterFixture f({"/nowhere"});
  f.click("/nowhere");
  QWidget* error = f.view->currentPage();
  ASSERT_EQ(error->objectName(), QStringLiteral("router-error-page"));
  const auto buttons = error->findChildren<QAbstractButton*>();
  ASSERT_EQ(buttons.size(), 1);
  auto* back = dynamic_cast<ui::AppStyledButton*>(buttons.front());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->config().text, "Back to editing");
  // QRect::center rounds down: a button 100 wide at x 250 in a 600 wide page has its centre at
  // 299, not 300, hence the tolerance.
  EXPECT_LT(std::abs(back->geometry().center().x() - error->width() / 2), 2) << "centred";
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(f.router->location().path, "/");
  EXPECT_EQ(f.view->currentPage()->objectName(), QStringLiteral("root-page"));
}

TEST(AppRouterTest, TheSettingsBackActionReturnsOrGoesToTheEditingPage) {
  RouterFixture f({"/settings?tab=1"});
  f.click("/settings?tab=1");
  QTest::mouseClick(f.settingsBack(), Qt::LeftButton);
  EXPECT_EQ(f.router->stack().size(), 1u);
  EXPECT_EQ(f.router->location().path, "/");
  EXPECT_EQ(f.view->currentPage()->objectName(), QStringLiteral("root-page"));

  // Starting directly at the settings must still put two entries on the stack, so that going back
  // has somewhere to land.
  auto lone = std::make_shared<AppRouter>("/settings?tab=2");
  EXPECT_EQ(lone->stack().size(), 2u) << "the settings always lie on the editing page";
}

TEST(AppLocationTest, ParsesPathAndQuery) {
  // %32 is the percent-encoded digit 2, so this covers decoding, a repeated key and an empty value
  // at once. The empty value must come back as an empty string, distinct from an absent parameter.
  const AppLocation location = AppLocation::parse("/settings?tab=%32&x=&tab=3#top");
  EXPECT_EQ(location.path, "/settings");
  EXPECT_EQ(location.parameter("tab"), std::optional<std::string>("2")) << "the first value counts";
  EXPECT_EQ(location.parameter("x"), std::optional<std::string>(""));
  EXPECT_EQ(settingsTabOf(location), 2);
  EXPECT_EQ(AppLocation::parse("").path, "/");
  EXPECT_EQ(AppLocation::parse("settings").path, "/settings");
  EXPECT_EQ(settingsTabOf(AppLocation::parse("/settings?tab=+1")), 1);
  // A number too large to parse counts as invalid and gives 0, unlike 9 above, which parses and is
  // clamped to 3.
  EXPECT_EQ(settingsTabOf(AppLocation::parse("/settings?tab=99999999999999999999")), 0) << "not a 64-bit integer";
  EXPECT_EQ(settingsTabOf(AppLocation::parse("/settings?tab=2.5")), 0);
  // A known path followed by a further segment is no match.
  EXPECT_FALSE(AppRouter::matches(AppLocation::parse("/settings/more")));
}

}  // namespace
}  // namespace velmor::app
