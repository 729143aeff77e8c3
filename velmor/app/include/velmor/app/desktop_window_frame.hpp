#pragma once
// The desktop frame of the editing page: a header strip across the top that carries the project
// tabs bar and keeps clear of the window's caption buttons, a narrow navigation rail on the left
// (Home, Workflow, Settings), and the content area. Everything inside uses the desktop variant of
// the theme above it.
//
//   header "desktop-window-header"        44 high; its row is laid out at least 240 wide and
//                                          scrolls across when the window is narrower; 8 inset
//   rail "desktop-navigation-rail"        44 wide, 10 above and below: Home, 8, Workflow, free
//                                          space, Settings (32 × 32 buttons, 20 icons); at least as
//                                          tall as the rail, scrolling when the window is too low
//   content "desktop-content-container"   inset 2 left, right and bottom; tells its views the
//                                          title-bar area moved by (46, 44); at least 200 wide,
//                                          scrolling across below that

#include <functional>

#include <QtWidgets/QWidget>

#include <velmor_ui/view_context.hpp>

class QScrollArea;

namespace velmor::ui {
class AppStyledButton;
}

namespace velmor::app {

class DesktopWindowFrame final : public ui::ThemeScope {
 public:
  static constexpr int kHeaderHeight = 44;
  static constexpr int kRailWidth = 44;
  static constexpr int kContentInset = 2;
  static constexpr int kMinimumHeaderWidth = 240;
  static constexpr int kMinimumContentWidth = 200;

  struct Config {
    bool settingsSelected = false;
    bool workflowSelected = false;
    std::function<void()> onHome;
    std::function<void()> onWorkflow;
    std::function<void()> onSettings;
  };

  // The frame's background: the scheme's surface-container colour, or its surface colour.
  [[nodiscard]] static ui::Argb backgroundOf(const ui::ThemeData& theme) noexcept {
    return theme.scheme.surfaceContainerOr();
  }

  // Takes `header` (the project tabs bar) and `content` (the page's surface stack).
  DesktopWindowFrame(Config config, QWidget* header, QWidget* content, QWidget* parent = nullptr);

  void setConfig(Config config);
  void setHeader(QWidget* header);
  [[nodiscard]] QWidget* header() const noexcept { return header_; }
  [[nodiscard]] QWidget* content() const noexcept { return content_; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Rail;
  void place();

  Config config_;
  QWidget* headerStrip_;
  QScrollArea* headerScroll_;
  QWidget* headerRow_;
  QWidget* header_ = nullptr;
  QScrollArea* railScroll_;
  Rail* rail_;
  QWidget* contentContainer_;
  QScrollArea* contentScroll_;
  QWidget* content_;
};

}  // namespace velmor::app
