#pragma once
// The root view. It turns the appearance, palette and language settings into the application's
// themes and locale, keeps the MCP connection and the update lifecycle watched for the run, and
// shows the router's pages inside the one notice host.
//
// Theme mode: `system` follows the operating system (`SystemAppearance`), `penLight` and `penDark`
// force the light or dark theme; a setting still loading or failed counts as `system`, a palette
// as graphite, a language as the system's. A new theme is reached over 200 ms, linearly; the first
// one is shown at once.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/app/system_appearance.hpp>
#include <velmor/l10n/app_locale.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::shared {
class ErrorNotificationHost;
class NoticeClipboard;
}  // namespace velmor::shared

namespace velmor::ui {
class ThemeScope;
}

namespace velmor::l10n {
class LocalizationScope;
}

namespace velmor::app {

class RouterView;

struct AppEnvironment {
  std::shared_ptr<SystemAppearance> systemAppearance;              // the desktop's when empty
  std::function<std::vector<l10n::AppLocale>()> preferredLocales;  // the environment's when empty
  std::shared_ptr<shared::NoticeClipboard> clipboard;              // the system's when empty
};

class VelmorApp final : public QWidget {
 public:
  static constexpr const char* kTitle = "Velmor";

  VelmorApp(providers::ProviderContainer& container, AppEnvironment environment, QWidget* parent = nullptr);
  ~VelmorApp() override;

  [[nodiscard]] ui::ThemeScope& themeScope() const noexcept { return *themeScope_; }
  [[nodiscard]] shared::ErrorNotificationHost& notices() const noexcept { return *notices_; }
  [[nodiscard]] RouterView& routerView() const noexcept { return *router_; }
  // The theme the root moves to (or shows), and whether it is the dark one.
  [[nodiscard]] const ui::ThemeData& targetTheme() const noexcept { return target_; }
  [[nodiscard]] bool dark() const noexcept { return dark_; }
  [[nodiscard]] const l10n::AppLocale& locale() const noexcept { return locale_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild(bool animate);

  providers::ProviderContainer& container_;
  AppEnvironment environment_;
  std::vector<providers::Subscription> watches_;
  providers::ChangeNotifier::ListenerId appearanceListener_ = 0;
  ui::ThemeScope* themeScope_ = nullptr;
  shared::ErrorNotificationHost* notices_ = nullptr;
  RouterView* router_ = nullptr;
  l10n::LocalizationScope* localization_ = nullptr;
  ui::ThemeData target_;
  bool dark_ = false;
  l10n::AppLocale locale_;
};

}  // namespace velmor::app
