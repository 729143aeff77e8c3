#pragma once
// PropertyLayerRow: one row of a reorderable layer list of the inspector (an effect of a clip's
// effect stack, a stroke of its stroke stack). From left to right: a drag handle (shown while the
// pointer is over the row), a settings button with the layer's icon and summary that opens the
// layer's parameter editor in a popover beside the inspector, a visibility toggle and a remove
// button. The row changes nothing itself: every action calls back into the list that owns it.
//
// Keys: kind + "-drag-", "-settings-", "-enabled-", "-remove-", "-editor-" and "-editor-close-",
// each followed by the layer id. While the list is not editable the popover still opens (the
// editor's own controls follow the editor's enabling); the handle, the toggle and the remove
// button do nothing.
//
// The popover is 240 wide and hangs beside the inspector: its right edge stands 8 pixels left of
// the inspector section that holds the row, its top level with the row. Its editor scrolls in an
// area at most the window's height less 120 high, kept within 80 to 600. The list updates the row
// in place (`setConfig`), so an open popover stays open and shows the current values; the row owns
// the editor widget and keeps it across opening and closing. An editor can also be made only when
// the popover first opens (`makeEditor`): a list of many layers then builds none up front.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QScrollArea;

namespace velmor::ui {
class AppPopover;
class AppStyledButton;
}  // namespace velmor::ui

namespace velmor::features::properties {

class PropertyLayerRow final : public QWidget {
 public:
  static constexpr int kHeight = 28;
  static constexpr int kPopoverWidth = 240;
  // Between the popover's right edge and the inspector section's left edge.
  static constexpr int kPopoverGap = 8;

  struct Config {
    std::string layerId;
    std::string kind;  // "effect" or "stroke"
    std::string label;
    std::string menuTooltip;  // the popover menu's trigger (the list's title)
    int index = 0;
    bool editable = true;
    bool layerEnabled = true;
    std::function<void()> onToggle;
    std::function<void()> onRemove;
    // A drag on the handle began: the list reorders from the row at `index`.
    std::function<void(int index)> onDragStart;
    // The popover menu's entries (move up, move down), made at each opening.
    std::function<std::vector<QWidget*>()> menuItems;
    // The layer's parameter editor; taken over. A different one replaces (and deletes) the old.
    QWidget* editor = nullptr;
    // Makes the editor when the popover first opens without one; the row keeps what it made.
    // Made with the row as parent, so it takes the row's theme; the popover then takes it in.
    std::function<QWidget*(QWidget* parent)> makeEditor;
    // The row's leading icon, taken over (the stroke list gives a colour swatch); a layer glyph when none.
    QWidget* icon = nullptr;
    std::optional<std::string> title;  // the popover's title; the label when none
  };

  explicit PropertyLayerRow(Config config, QWidget* parent = nullptr);
  ~PropertyLayerRow() override;
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  // The editor area's maximum height in a window of that height.
  [[nodiscard]] static int editorScrollHeight(int windowHeight) noexcept;
  [[nodiscard]] bool hovered() const noexcept { return hovered_; }
  [[nodiscard]] bool popoverOpen() const;
  void togglePopover();
  [[nodiscard]] ui::AppPopover* popover() const noexcept { return popover_; }
  // The popover's content while open, else null.
  [[nodiscard]] QWidget* popoverContent() const noexcept { return content_; }
  [[nodiscard]] QScrollArea* editorScrollArea() const noexcept;
  // The editor given or made so far, else null.
  [[nodiscard]] QWidget* editor() const noexcept { return editor_; }
  [[nodiscard]] QWidget* settingsButton() const noexcept;
  [[nodiscard]] QWidget* dragHandle() const noexcept;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Handle;
  class SettingsButton;
  [[nodiscard]] ui::AppPopover* makePopover();
  [[nodiscard]] QWidget* makeContent();
  void rebuildButtons();
  void parkEditor();
  void applyHover(bool hovered);

  Config config_;
  Handle* handle_;
  ui::AppPopover* popover_;
  ui::AppStyledButton* toggle_ = nullptr;
  ui::AppStyledButton* remove_ = nullptr;
  QPointer<QWidget> editor_;
  QPointer<QWidget> content_;
  QPointer<QScrollArea> scroll_;
  bool hovered_ = false;
};

}  // namespace velmor::features::properties
