#include <velmor/app/app_runtime.hpp>

#include "support/app_test_support.hpp"

#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/app/stand_in_pages.hpp>
#include <velmor/shared/provider_scope.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_native/velmor_native_plugin_c_api.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_ui/styled_button.hpp>

#include <gtest/gtest.h>

#include <QtTest/QTest>

namespace velmor::app {
namespace {

// The application in the real window plug-in's surroundings, on the Qt loop.
struct FrameFixture {
  testing::AppTestFolder folder;
  plugin_testing::PluginHost plugins;
  async_qt::QtExecutor executor;
  testing::TestAppHost host{plugins.appEnd(), plugins.viewWidget};
  std::unique_ptr<AppRuntime> runtime;

  FrameFixture() {
    VelmorNativePluginCApiRegisterWithRegistrar(&plugins);
    plugins.top.resize(1100, 700);
    plugins.viewWidget->resize(1100, 700);
    plugins.top.show();
    AppEntryOptions options;
    options.environment.systemAppearance = std::make_shared<FixedSystemAppearance>(false);
    options.environment.preferredLocales = [] { return std::vector<l10n::AppLocale>{l10n::AppLocale("en")}; };
    options.overrides = {folder.settingsDatabase()};
    runtime = std::make_unique<AppRuntime>(host, executor, std::move(options));
    runtime->start().detach();
    EXPECT_TRUE(plugin_testing::spinUntil([this] { return page() != nullptr && page()->chrome()->integrated(); }));
  }
  ~FrameFixture() {
    runtime.reset();
    plugins.destroyPlugins();
    plugins.settle();
  }

  StandInEditingPage* page() const {
    VelmorApp* root = runtime->root();
    return root == nullptr ? nullptr : root->findChild<StandInEditingPage*>(QStringLiteral("editing-page"));
  }
  template <class T = QWidget>
  T* find(const char* key) const {
    return runtime->root()->findChild<T*>(QString::fromLatin1(key));
  }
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
  ASSERT_TRUE(plugin_testing::spinUntil([&] { return view.loaded().isCompleted(); }));
  view.setSidebarCollapsed(true);
  view.setMode(workspace::WorkspaceMode::cut);
  f.settle();
  EXPECT_FALSE(f.find("desktop-chat-card")->isVisible());

  QTest::mouseClick(f.find("desktop-rail-settings"), Qt::LeftButton);
  EXPECT_EQ(f.container().read(desktopContentProvider).surface, DesktopContent::settings);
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
  ASSERT_TRUE(
      plugin_testing::spinUntil([&] { return !f.container().read(workspace::viewSettingsWritesProvider)->pending(); }));
}

}  // namespace
}  // namespace velmor::app
