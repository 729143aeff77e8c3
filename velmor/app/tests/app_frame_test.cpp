/*
 * Starts the application in a plug-in host on the running Qt loop and checks its frame from
 * outside, by widget names, geometry and mouse clicks. The fixture registers the window plug-in,
 * starts the runtime and waits until the editing page has its shell, so a test begins with a
 * usable page. From there a click or a provider call changes which surface is shown, and the tests
 * read the outcome both from the provider state and from the widgets. Layout and messages need
 * several turns to come to rest, which is why settle() stands between an action and the checks on
 * geometry or visibility.
 */
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "support/app_test_support.hpp"
#include <velmor/app/app_router.hpp>
#include <velmor/app/app_runtime.hpp>
#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/features/projects/editing_page.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/shared/provider_scope.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_native/velmor_native_plugin_c_api.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::app {
namespace {

// The application in the real window plug-in's surroundings, on the Qt loop.
struct FrameFixture {
  // Members are built in this order and destroyed in reverse: host takes its messenger end and
  // view widget from plugins, so plugins has to come first and outlive it.
  testing::AppTestFolder folder;
  plugin_testing::PluginHost plugins;
  async_qt::QtExecutor executor;
  testing::TestAppHost host{plugins.appEnd(), plugins.viewWidget};
  std::unique_ptr<AppRuntime> runtime;

  // Off the desktop when `experience` says so; the window's chrome is then not waited for.
  explicit FrameFixture(
      integrations::platform::DeviceExperience experience = integrations::platform::DeviceExperience::desktop) {
    VelmorNativePluginCApiRegisterWithRegistrar(&plugins);
    // The expected rectangles in the first test are worked out from this 1100 by 700 size, so a
    // change here changes them too.
    plugins.top.resize(1100, 700);
    plugins.viewWidget->resize(1100, 700);
    plugins.top.show();
    AppEntryOptions options;
    // A fixed light appearance and a single English locale keep the results independent of the
    // machine's own settings.
    options.environment.systemAppearance = std::make_shared<FixedSystemAppearance>(false);
    options.environment.preferredLocales = [] { return std::vector<l10n::AppLocale>{l10n::AppLocale("en")}; };
    options.overrides = {folder.settingsDatabase()};
    const bool desktop = experience == integrations::platform::DeviceExperience::desktop;
    if (!desktop) {
      options.overrides.push_back(integrations::platform::deviceExperienceProvider().overrideWithValue(experience));
    }
    runtime = std::make_unique<AppRuntime>(host, executor, std::move(options));
    // The start task is detached instead of awaited; the waits below watch for its effects while
    // the Qt loop turns.
    runtime->start().detach();
    EXPECT_TRUE(plugin_testing::spinUntil(
        [this, desktop] { return page() != nullptr && (!desktop || page()->chrome()->integrated()); }));
    // The workspace follows the start-up view once the saved workspace is restored.
    EXPECT_TRUE(plugin_testing::spinUntil([this] { return page() != nullptr && page()->shell() != nullptr; }));
  }
  // The runtime goes while the plug-ins still exist, since it works over their messenger; the
  // final settle() lets what their destruction left behind run out.
  ~FrameFixture() {
    runtime.reset();
    plugins.destroyPlugins();
    plugins.settle();
  }

  // Gives null as long as there is no root or no page yet, so the constructor's waits can call it
  // from the first turn on.
  features::projects::EditingPage* page() const {
    VelmorApp* root = runtime->root();
    return root == nullptr ? nullptr
                           : root->findChild<features::projects::EditingPage*>(QStringLiteral("editing-page"));
  }
  // Looks a widget up by object name and gives null if none of type T has it. It uses the root
  // unchecked, so it may be called only once the root exists.
  template <class T = QWidget>
  T* find(const char* key) const {
    return runtime->root()->findChild<T*>(QString::fromLatin1(key));
  }
  // A pumped frame can send messages and a delivered message can ask for another frame, so the two
  // alternate for five rounds instead of running once.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      host.pumpFrame();
      plugins.settle();
    }
  }
  providers::ProviderContainer& container() const { return runtime->scope()->container(); }
};

TEST(DesktopWindowFrameTest, TheHeaderKeepsClearOfTheCaptionButtonsTheChromePublishes) {
  FrameFixture f;
  f.settle();
  auto* padding = f.find<native::WindowHeaderPadding>("desktop-window-header-padding");
  ASSERT_NE(padding, nullptr);
  EXPECT_EQ(padding->width(), 1100);
  EXPECT_EQ(padding->rightPadding(), native::EditorWindowChrome::captionWidth);
  QWidget* header = f.find("desktop-window-header");
  EXPECT_EQ(header->geometry(), QRect(0, 0, 1100, 44));
  // The rail fills what the 44 pixel header leaves: 700 - 44 = 656. The content below starts at x
  // = 46, 2 pixels right of the rail, and keeps 2 pixels free at the right and bottom: 1100 - 46 -
  // 2 = 1052 and 700 - 44 - 2 = 654.
  EXPECT_EQ(f.find("desktop-navigation-rail")->geometry(), QRect(0, 44, 44, 656));
  EXPECT_EQ(f.find("desktop-content-container")->geometry(), QRect(46, 44, 1052, 654));
  // The shell gets the content area; the window leaves room for its sidebar.
  auto* shell = f.page()->shell();
  EXPECT_EQ(shell->width(), 1052);
  EXPECT_EQ(shell->shellLayout().sidebarWidth, 240);
  EXPECT_TRUE(f.find("project-sidebar-resize")->isVisible());
}

TEST(DesktopWindowFrameTest, TheRailSwitchesSurfacesAndHomeReopensTheSidebar) {
  FrameFixture f;
  auto& view = f.container().notifier(workspace::workspaceViewSettingsProvider);
  // The changes below wait for the stored settings, so that a load still under way can't finish
  // after them.
  ASSERT_TRUE(plugin_testing::spinUntil([&] { return view.loaded().isCompleted(); }));
  // Both values are set away from what Home is expected to restore; otherwise the checks after the
  // Home click would hold without it doing anything.
  view.setSidebarCollapsed(true);
  view.setMode(workspace::WorkspaceMode::cut);
  f.settle();
  EXPECT_FALSE(f.find("desktop-chat-card")->isVisible());

  QTest::mouseClick(f.find("desktop-rail-settings"), Qt::LeftButton);
  EXPECT_EQ(f.container().read(desktopContentProvider).surface, DesktopContent::settings);
  // The fallbacks are the opposite of what is expected here and in the next line, so a button
  // whose selected state is unset fails the check.
  EXPECT_TRUE(f.find<ui::AppStyledButton>("desktop-rail-settings")->config().selected.value_or(false));
  EXPECT_FALSE(f.find<ui::AppStyledButton>("desktop-rail-home")->config().selected.value_or(true));
  EXPECT_TRUE(f.find("desktop-settings-surface")->isVisible());

  QTest::mouseClick(f.find("desktop-rail-workflow"), Qt::LeftButton);
  EXPECT_EQ(f.container().read(desktopContentProvider).surface, DesktopContent::workflow);
  EXPECT_TRUE(f.find<ui::AppStyledButton>("desktop-rail-workflow")->config().selected.value_or(false));

  QTest::mouseClick(f.find("desktop-rail-home"), Qt::LeftButton);
  EXPECT_EQ(f.container().read(desktopContentProvider).surface, DesktopContent::workspace);
  EXPECT_FALSE(view.current().sidebarCollapsed);
  EXPECT_EQ(view.current().mode, workspace::WorkspaceMode::agent);
  EXPECT_TRUE(f.find("desktop-chat-card")->isVisible());
  // The clicks changed settings that are written in the background; the test waits for those
  // writes before the fixture takes the runtime down.
  ASSERT_TRUE(
      plugin_testing::spinUntil([&] { return !f.container().read(workspace::viewSettingsWritesProvider)->pending(); }));
}

using features::settings::kAgentTab;
using features::settings::kMcpTab;
using features::settings::SettingsContent;

TEST(DesktopSettingsSurfaceTest, HoldsTheSettingsAtTheAskedTabAndItsBackClosesThem) {
  FrameFixture f;
  f.settle();
  auto surface = [&f] { return f.container().read(desktopContentProvider).surface; };
  // Gives the settings only while their surface is visible, so a non-null result proves that they
  // are shown and not merely built.
  auto shownContent = [&f]() -> SettingsContent* {
    QWidget* surface = f.find("desktop-settings-surface");
    if (surface == nullptr || !surface->isVisible()) return nullptr;
    return surface->findChild<SettingsContent*>(QStringLiteral("desktop-settings-workspace"));
  };
  showSettingsPage(f.container(), kMcpTab);
  f.settle();
  EXPECT_EQ(surface(), DesktopContent::settings);
  SettingsContent* settings = shownContent();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->currentTab(), kMcpTab);
  ASSERT_NE(settings->tab(kMcpTab), nullptr);
  EXPECT_TRUE(settings->tab(kMcpTab)->isVisible());
  EXPECT_NE(settings->findChild<QWidget*>(QStringLiteral("settings-navigation-card")), nullptr) << "shown as cards";

  // The user's choice stays over the rail's plain reopening; a new ask for a tab wins.
  QTest::mouseClick(settings->navigation()->entry(kAgentTab), Qt::LeftButton);
  EXPECT_EQ(settings->currentTab(), kAgentTab);
  QTest::mouseClick(f.find("desktop-rail-home"), Qt::LeftButton);
  EXPECT_EQ(surface(), DesktopContent::workspace);
  QTest::mouseClick(f.find("desktop-rail-settings"), Qt::LeftButton);
  ASSERT_EQ(shownContent(), settings) << "built once and kept";
  EXPECT_EQ(settings->currentTab(), kAgentTab);
  showSettingsPage(f.container(), kMcpTab);
  EXPECT_EQ(settings->currentTab(), kMcpTab) << "asked again for the tab it was last asked for";

  QWidget* back = settings->findChild<QWidget*>(QStringLiteral("settings-sidebar-back"));
  ASSERT_NE(back, nullptr);
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(surface(), DesktopContent::workspace);
  EXPECT_TRUE(f.page()->shell()->isVisible());
}

TEST(RoutedSettingsPageTest, OffTheDesktopTheRouteShowsTheSettingsPageAndItsBackReturnsToEditing) {
  FrameFixture f(integrations::platform::DeviceExperience::phone);
  f.settle();
  const auto router = f.container().read(appRouterProvider);
  // The query's tab number is an index: 2 has to arrive at the same tab as kMcpTab.
  router->go("/settings?tab=2");
  f.settle();
  auto* page = f.find<features::settings::SettingsPage>("settings-page");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->isVisible());
  EXPECT_EQ(page->content()->currentTab(), kMcpTab);
  EXPECT_TRUE(page->content()->tab(kMcpTab)->isVisible());
  auto* back = page->findChild<ui::AppStyledButton*>(QStringLiteral("settings-page-back"));
  ASSERT_NE(back, nullptr);

  // QPointer turns null when its widget is destroyed, so the wait below proves that the page is
  // gone, not just hidden.
  QPointer<QWidget> shown = page;
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_TRUE(plugin_testing::spinUntil([&] { return shown == nullptr; }));
  EXPECT_EQ(router->location().text, "/");
  // Back must leave the editing route alone on the stack; pushing it again over the settings would
  // give the same location but a stack of more than one.
  EXPECT_EQ(router->stack().size(), 1u);
  EXPECT_TRUE(f.page()->isVisible());
}

}  // namespace
}  // namespace velmor::app
