#pragma once
// Action and framing controls: the segmented button group, the command toolbar that moves what
// does not fit into an overflow popover, the flat drop-down toolbar button, compact panel tabs
// and the titled workspace panel. None keeps state: each shows its configuration in the current
// theme, and the owner makes a new one when the configuration changes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_ui/popover.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::ui {

// Segments of equal width with a 1-wide gap, clipped to the input's rounded outline.
class AppButtonGroup final : public QWidget {
 public:
  struct Config {
    std::string semanticLabel;
    // One segment each: glyph, tooltip, action and selected state; the group gives the style.
    std::vector<AppStyledButton::Config> children;
  };
  explicit AppButtonGroup(Config config, QWidget* parent = nullptr);
  [[nodiscard]] static ButtonStyle segmentStyle(const ThemeData& theme);
  [[nodiscard]] static double heightFor(const ThemeData& theme) noexcept;
  [[nodiscard]] static double radiusFor(const ThemeData& theme) noexcept;
  [[nodiscard]] const std::vector<AppStyledButton*>& segments() const noexcept { return segments_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::vector<AppStyledButton*> segments_;
};

struct AppToolbarCommand {
  std::string label;
  char32_t icon = 0;
  std::function<void()> onPressed;  // absent: disabled
  std::string key;
  std::string semanticLabel;
};

// What fits in a toolbar W wide: the budget F of the full row and the number V of leading
// commands shown.
struct ToolbarFit {
  double full = 0;
  int visible = 0;
};
[[nodiscard]] ToolbarFit fitToolbar(int leading, int groups, int trailing, bool status, double width) noexcept;

class AppCommandToolbar final : public QWidget {
 public:
  static constexpr char32_t kOverflowGlyph = 0xE1FE;
  struct Config {
    std::vector<std::vector<AppToolbarCommand>> groups;
    std::vector<AppToolbarCommand> trailing;
    QWidget* status = nullptr;  // taken over
  };
  explicit AppCommandToolbar(Config config, QWidget* parent = nullptr);

  // Buttons of the leading commands in flattened order, the trailing ones, the separators shown.
  [[nodiscard]] const std::vector<AppStyledButton*>& leadingButtons() const noexcept { return leading_; }
  [[nodiscard]] const std::vector<AppStyledButton*>& trailingButtons() const noexcept { return trailing_; }
  [[nodiscard]] std::vector<QWidget*> visibleSeparators() const;
  // Null when nothing overflows.
  [[nodiscard]] AppPopover* overflow() const noexcept;
  [[nodiscard]] int visibleCount() const noexcept { return visible_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  AppStyledButton* button(const AppToolbarCommand& command, QWidget* parent) const;
  void relayout();
  Config config_;
  std::vector<const AppToolbarCommand*> flat_;
  std::vector<AppStyledButton*> leading_;
  std::vector<AppStyledButton*> trailing_;
  std::vector<QWidget*> separators_;  // one per group after the first
  AppPopover* overflow_ = nullptr;
  int visible_ = 0;
};

// A flat text button that opens a drop-down; opening it is the owner's business.
class AppToolbarDropdownButton final : public AppStyledButton {
 public:
  struct Config {
    std::string key;
    std::function<void()> onPressed;  // absent: disabled
    std::optional<ButtonStyle> style;
    QWidget* child = nullptr;  // the content, taken over
  };
  AppToolbarDropdownButton(Config config, QWidget* parent);
  [[nodiscard]] static ButtonStyle styleFor(const ThemeData& theme, const std::optional<ButtonStyle>& style);
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintContent(QPainter&, const QRect&, Argb) override {}

 private:
  QWidget* child_;
};

namespace detail {

// The untyped tab strip: labels, keys and the selected index.
class PanelTabsBase : public QWidget {
 public:
  struct Config {
    std::vector<std::string> labels;
    std::vector<std::string> keys;
    std::optional<std::size_t> selected;
    std::function<void(std::size_t)> onSelected;
    Insets padding = Insets::all(6);
  };
  PanelTabsBase(Config config, QWidget* parent);
  [[nodiscard]] const std::vector<AppStyledButton*>& tabs() const noexcept { return tabs_; }
  [[nodiscard]] int scrollOffset() const noexcept { return offset_; }
  [[nodiscard]] Insets padding() const noexcept;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] static double heightFor(const ThemeData& theme) noexcept;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void relayout();
  Config config_;
  QWidget* viewport_;
  QWidget* row_;
  std::vector<AppStyledButton*> tabs_;
  int offset_ = 0;
};

}  // namespace detail

template <typename T>
class CompactPanelTabs final : public detail::PanelTabsBase {
 public:
  struct Config {
    std::vector<T> items;
    T selected;
    std::function<std::string(const T&)> labelOf;
    std::function<void(const T&)> onSelected;
    std::function<std::string(const T&)> keyOf;
    Insets padding = Insets::all(6);
  };
  explicit CompactPanelTabs(Config config, QWidget* parent = nullptr)
      : PanelTabsBase(untyped(config), parent), items_(std::move(config.items)), onSelected_(config.onSelected) {}

 private:
  detail::PanelTabsBase::Config untyped(const Config& c) {
    detail::PanelTabsBase::Config u;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      u.labels.push_back(c.labelOf(c.items[i]));
      u.keys.push_back(c.keyOf ? c.keyOf(c.items[i]) : std::string());
      if (!u.selected && c.items[i] == c.selected) u.selected = i;
    }
    u.onSelected = [this](std::size_t i) {
      if (onSelected_) onSelected_(items_[i]);
    };
    u.padding = c.padding;
    return u;
  }
  std::vector<T> items_;
  std::function<void(const T&)> onSelected_;
};

class WorkspacePanel final : public QWidget {
 public:
  struct Config {
    std::optional<std::string> title;
    QWidget* header = nullptr;  // taken over, like the others
    QWidget* trailing = nullptr;
    QWidget* body = nullptr;
    std::optional<double> headerHeight;
    Insets headerPadding;
    bool showDivider = false;
    bool filled = false;
  };
  explicit WorkspacePanel(Config config, QWidget* parent = nullptr);
  [[nodiscard]] int headerHeight() const;
  // Where the title is painted (empty without one).
  [[nodiscard]] QRect titleRect() const noexcept { return titleRect_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void relayout();
  Config config_;
  QRect titleRect_;
  int dividerY_ = -1;
};

}  // namespace velmor::ui
