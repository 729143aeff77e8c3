#pragma once
// The pages the router shows until the editing page is registered in its place: the editing
// page's desktop frame around the workspace shell with empty cards and the settings content, bound
// to the desktop content state and the workspace view settings as the editing page binds them; and
// a plain settings page that shows which tab it was opened at, for routers of their own.

#include <velmor/app/desktop_content.hpp>
#include <velmor/features/settings/settings_content.hpp>

#include <velmor_providers/providers.hpp>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QStackedWidget;

namespace velmor::native {
class EditorWindowChrome;
}

namespace velmor::app {

class AppRouter;
class DesktopWindowFrame;
class DesktopWorkspaceShell;

class StandInEditingPage final : public QWidget {
 public:
  explicit StandInEditingPage(providers::ProviderContainer& container, QWidget* parent = nullptr);
  ~StandInEditingPage() override;

  // A window whose width less the rail is below 542 has no room for the sidebar.
  [[nodiscard]] static bool compact(double width) noexcept { return width - 46 < 542; }

  [[nodiscard]] DesktopWindowFrame* frame() const noexcept;
  [[nodiscard]] DesktopWorkspaceShell* shell() const noexcept;
  [[nodiscard]] DesktopWorkspaceController& controller() noexcept { return controller_; }
  [[nodiscard]] native::EditorWindowChrome* chrome() const noexcept { return chrome_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* buildFrame();
  void sync();
  void goHome();
  features::settings::SettingsContent::Config settingsConfig(const DesktopContentState& content);
  void buildSettingsSurface(const DesktopContentState& content);

  providers::ProviderContainer& container_;
  DesktopWorkspaceController controller_;
  providers::Subscription contentWatch_;
  providers::Subscription settingsWatch_;
  native::EditorWindowChrome* chrome_;
  QPointer<DesktopWindowFrame> frame_;
  QPointer<DesktopWorkspaceShell> shell_;
  QPointer<QStackedWidget> surfaces_;
  QPointer<QWidget> settingsSurface_;
  QPointer<features::settings::SettingsContent> settingsContent_;
  QPointer<QWidget> workflowSurface_;
};

class StandInSettingsPage final : public QWidget {
 public:
  StandInSettingsPage(int tab, AppRouter& router, QWidget* parent = nullptr);
  [[nodiscard]] int tab() const noexcept { return tab_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int tab_;
  native::EditorWindowChrome* chrome_;
};

}  // namespace velmor::app
