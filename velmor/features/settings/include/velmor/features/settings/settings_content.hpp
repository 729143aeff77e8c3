#pragma once
// The settings screen: a sidebar of four tabs beside the content of the current one.
//
// Tabs by number (the number the route and `showSettingsPage` pass): 0 General, 1 Agent, 2 MCP,
// 3 Appearance; the sidebar lists them as General, Appearance, Agent, MCP. Every tab is built
// once and kept, so typed text and scroll positions survive switching; a tab that is not shown
// is hidden, so it takes no focus and paints (and animates) nothing.
//
// From 600 pixels wide the sidebar is 240 wide as a workspace card and 220 otherwise, with icons;
// below that it is 96 wide, without icons. Keys are object names: "settings-sidebar",
// "settings-navigation-<tab>", "settings-sidebar-back", "settings-card-gap" or
// "settings-sidebar-divider", "settings-navigation-card" and "settings-content-card",
// "settings-tab-<tab>".

#include <array>
#include <functional>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

class QAbstractButton;
class QStackedWidget;

namespace velmor::features::settings {

inline constexpr int kGeneralTab = 0;
inline constexpr int kAgentTab = 1;
inline constexpr int kMcpTab = 2;
inline constexpr int kAppearanceTab = 3;
inline constexpr std::array<int, 4> kSidebarOrder{kGeneralTab, kAppearanceTab, kAgentTab, kMcpTab};

// A large title, the heading row (the title again and an optional action), then the children in
// one rounded, bordered group with dividers between them; at most 728 wide, centred at the top.
class SettingsPageSection final : public QWidget {
 public:
  static constexpr int kMaximumWidth = 728;
  struct Config {
    QString title;
    std::vector<QWidget*> children;  // taken over
    QWidget* action = nullptr;       // taken over
  };
  explicit SettingsPageSection(Config config, QWidget* parent = nullptr);
  [[nodiscard]] QWidget* group() const noexcept { return group_; }

 private:
  QWidget* group_ = nullptr;
};

class SettingsNavigation final : public QWidget {
 public:
  struct Config {
    int selected = kGeneralTab;
    bool compact = false;
    std::function<void(int)> onSelected{};
    std::function<void()> onBack{};  // none: no back button
  };
  explicit SettingsNavigation(Config config, QWidget* parent = nullptr);

  void setSelected(int tab);
  void setCompact(bool compact);
  [[nodiscard]] int selected() const noexcept { return config_.selected; }
  [[nodiscard]] bool compact() const noexcept { return config_.compact; }
  [[nodiscard]] QAbstractButton* entry(int tab) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  Config config_;
  std::array<QAbstractButton*, 4> entries_{};  // by tab number
};

class SettingsContent final : public QWidget {
 public:
  static constexpr int kCompactWidth = 600;
  struct Config {
    int initialTab = kGeneralTab;
    int request = 0;  // raised by the opener to ask for `initialTab` again
    bool card = false;
    std::function<void()> onBack{};
  };
  // The tabs are built at once when `parent` is given, else when the content is first shown.
  SettingsContent(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);

  // The opener's new inputs: a different tab or request shows `initialTab`; otherwise the user's
  // choice stays.
  void setConfig(Config config);
  void selectTab(int tab);
  [[nodiscard]] int currentTab() const noexcept { return current_; }
  // Null until the tabs are built.
  [[nodiscard]] QWidget* tab(int tab) const;
  [[nodiscard]] SettingsNavigation* navigation() const noexcept { return navigation_; }
  [[nodiscard]] int sidebarWidth() const noexcept { return sidebarWidth_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void arrange();
  void buildTabs();

  providers::ProviderContainer& container_;
  Config config_;
  int current_;
  int sidebarWidth_ = 220;
  QWidget* theme_;  // the settings content theme over everything below
  QWidget* sidebar_ = nullptr;
  QWidget* separator_ = nullptr;
  QWidget* content_ = nullptr;
  SettingsNavigation* navigation_ = nullptr;
  QStackedWidget* stack_ = nullptr;
};

// The routed settings page (key "settings-page"): a header with the back button
// ("settings-page-back") and the title above `SettingsContent`. On the desktop the page lies in
// the window chrome with a 44-pixel header, its back button a title-bar control, and the sidebar
// gets the back action too.
class SettingsPage final : public QWidget {
 public:
  SettingsPage(providers::ProviderContainer& container, int tab, std::function<void()> onBack, bool desktop,
               QWidget* parent = nullptr);
  [[nodiscard]] SettingsContent* content() const noexcept { return content_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* body_ = nullptr;
  SettingsContent* content_ = nullptr;
};

}  // namespace velmor::features::settings
