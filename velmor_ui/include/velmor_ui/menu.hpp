#pragma once
// Menus and popovers. They are panels in one overlay layer per top-level window (never native
// pop-ups), so they stay inside the window; the layer lists the rectangles its panels cover.
//
// A menu chain is an anchored menu and the menus or popovers it was opened from. Focus nodes are
// widget focus; "after the frame" is a FrameClock callback, a microtask a queued call after the
// current event.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_async/executor.hpp>
#include <velmor_ui/menu_style.hpp>

namespace velmor::ui {

class AnchoredMenu;

// The layer that holds a window's open panels, above everything else in it.
class OverlayLayer final : public QWidget {
 public:
  // The layer of `widget`'s top-level window, made on first use.
  [[nodiscard]] static OverlayLayer& of(QWidget* widget);
  // The window rectangles the open panels cover.
  [[nodiscard]] std::vector<QRect> coveredRects() const;
  [[nodiscard]] std::vector<AnchoredMenu*> openMenus() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit OverlayLayer(QWidget* window);
  friend class AnchoredMenu;
};

// One anchored panel: placement below its anchor, Escape, presses outside, the chain.
class AnchoredMenu final : public QWidget {
 public:
  struct Options {
    QPoint offset{0, 4};
    bool alignEnd = false;  // hang from the anchor's bottom-end corner
    std::optional<double> width;
    std::optional<double> maxHeight;
    MenuPanelStyle style;
    bool drawPanel = true;
  };
  AnchoredMenu(QWidget* anchor, QWidget* content, Options options, AnchoredMenu* parentMenu);
  ~AnchoredMenu() override;

  void open();
  // Closes this menu only; focus returns to the anchor when it was inside the menu.
  void close();
  // Closes this menu and every menu or popover it was opened from.
  void closeChain();
  [[nodiscard]] bool isOpen() const noexcept { return open_; }
  [[nodiscard]] QWidget* content() const noexcept { return content_; }
  // The menu that shows `widget`, if any.
  [[nodiscard]] static AnchoredMenu* containing(const QWidget* widget) noexcept;

  std::function<void()> onOpened;
  std::function<void()> onClosed;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void place();
  QPointer<QWidget> anchor_;
  QWidget* content_;
  Options options_;
  QPointer<AnchoredMenu> parentMenu_;
  bool open_ = false;
};

// Decides where keyboard focus goes when a menu or popover closes: after keyboard use it stays on
// the trigger, after pointer use the trigger gives it up.
class MenuTriggerFocus final : public QObject {
 public:
  MenuTriggerFocus(QWidget* node, std::function<bool()> isOpen);
  ~MenuTriggerFocus() override;
  void onOpen();
  void onClose();
  void dispose();
  [[nodiscard]] bool keyboardMode() const noexcept { return keyboardMode_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void stopListening();
  QPointer<QWidget> node_;
  std::function<bool()> isOpen_;
  bool keyboardMode_ = false;
  std::shared_ptr<bool> disposed_ = std::make_shared<bool>(false);
  bool listening_ = false;
};

// Keys held now, other than modifiers, as seen by the application's event filter.
[[nodiscard]] bool anyNonModifierKeyHeld() noexcept;
void installKeyTracker();

class AppMenuItem final : public QWidget {
 public:
  struct Config {
    std::string label;
    std::optional<std::string> description;
    std::function<void()> onPressed;
    std::optional<char32_t> icon;
    std::optional<bool> selected;
    bool destructive = false;
    bool trailingCheck = false;
    bool requestFocusOnHover = true;
    bool closeOnActivate = true;
  };
  explicit AppMenuItem(Config config, QWidget* parent = nullptr);
  void activate();
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] QSize sizeHint() const override;
  // Where the painted label sits, for pixel tests.
  [[nodiscard]] QRect labelRect() const;
  // The entry's own colours for its current states.
  [[nodiscard]] States states() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Config config_;
  bool hovered_ = false;  // the focus came from the pointer
  bool pointerInside_ = false;
  bool pressed_ = false;
};

class AppMenuLabel final : public QWidget {
 public:
  explicit AppMenuLabel(std::string label, QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string label_;
};

class AppMenuSeparator final : public QWidget {
 public:
  explicit AppMenuSeparator(QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override { return {16, 9}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Gives focus to the first focusable entry of `menu` after the current frame.
void focusMenu(AnchoredMenu* menu);

// A drop-down menu opening from a trigger that `builder` makes from the toggle action (absent when
// disabled). Entries are made at each opening.
class AppDropdownMenu final : public QWidget {
 public:
  using Entries = std::function<std::vector<QWidget*>()>;
  using TriggerBuilder = std::function<QWidget*(QWidget* parent, std::function<void()> toggle)>;
  struct Config {
    Entries items;
    TriggerBuilder builder;
    bool enabled = true;
    double minWidth = AppMenuStyle::kDefaultMinWidth;
    // The panel is at most this high; its entries scroll inside it.
    std::optional<double> maxHeight;
    std::optional<MenuPanelStyle> style;
  };
  explicit AppDropdownMenu(Config config, QWidget* parent = nullptr);
  ~AppDropdownMenu() override;
  void toggle();
  [[nodiscard]] bool isOpen() const noexcept { return menu_ && menu_->isOpen(); }
  [[nodiscard]] AnchoredMenu* menu() const noexcept { return menu_; }
  [[nodiscard]] QWidget* trigger() const noexcept { return trigger_; }
  [[nodiscard]] QSize sizeHint() const override;
  // Takes effect at the next opening.
  void setMinWidth(double minWidth) noexcept { config_.minWidth = minWidth; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  Config config_;
  QWidget* trigger_ = nullptr;
  QPointer<AnchoredMenu> menu_;
  std::unique_ptr<MenuTriggerFocus> triggerFocus_;
};

// Opens a menu on a secondary click, a long press, the context-menu key or Shift+F10.
class AppContextMenu final : public QWidget {
 public:
  using Entries = std::function<std::vector<QWidget*>()>;
  AppContextMenu(Entries menuBuilder, QWidget* child, QWidget* parent = nullptr);
  ~AppContextMenu() override;
  [[nodiscard]] AnchoredMenu* menu() const noexcept { return menu_; }
  [[nodiscard]] bool isOpen() const noexcept { return menu_ && menu_->isOpen(); }
  // Opens at `position` inside the region.
  void openAt(QPoint position, bool keyboard);

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Entries menuBuilder_;
  QWidget* child_;
  QPointer<AnchoredMenu> menu_;
  QWidget* anchor_;
  bool openedByKeyboard_ = false;
  bool opening_ = false;
  async::TimerId longPress_ = 0;
};

// The seam for a native context menu; this platform has none.
[[nodiscard]] bool showNativeContextMenu(const std::vector<QWidget*>& entries, QPoint globalPosition);

// Where a popover's panel may be: its width and its content's height in a window.
[[nodiscard]] double popoverPanelWidth(double width, double windowWidth) noexcept;
[[nodiscard]] double popoverContentMaxHeight(double maxHeight, double windowHeight) noexcept;
// The horizontal offset of a panel hanging from the trigger's bottom-end corner.
[[nodiscard]] double popoverEndOffset(double panelWidth, Qt::LayoutDirection direction) noexcept;

}  // namespace velmor::ui
