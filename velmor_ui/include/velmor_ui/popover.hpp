#pragma once
// An anchored floating panel of arbitrary content below a trigger. It closes on Escape, a press
// outside, the trigger's toggle, the activation of an entry placed in it, or when disabled.

#include <functional>
#include <memory>
#include <optional>

#include <velmor_ui/menu.hpp>

namespace velmor::ui {

class AppPopover final : public QWidget {
 public:
  using TriggerBuilder = std::function<QWidget*(QWidget* parent, std::function<void()> toggle)>;
  using ContentBuilder = std::function<QWidget*()>;
  struct Config {
    TriggerBuilder builder;
    ContentBuilder content;
    double width = 300;
    double maxHeight = 480;
    bool enabled = true;
    bool alignEnd = false;  // hang from the trigger's bottom-end corner
    std::optional<Argb> backgroundColor;
    double radius = 20;
    Insets padding = Insets::all(6);
    // The content keeps `maxHeight` in a low window instead of giving up 96 pixels to it (the
    // panel still stays inside the window).
    bool fixedMaxHeight = false;
    // From the trigger's bottom-start corner to the panel's top-start corner; replaces the
    // placement's own offset.
    std::optional<QPoint> offset;
    // Told each time the panel opens (true) or closes (false).
    std::function<void(bool open)> onOpenChanged;
  };
  explicit AppPopover(Config config, QWidget* parent = nullptr);
  ~AppPopover() override;

  void toggle();
  // A disabled popover closes and its toggle does nothing.
  void setEnabledPopover(bool enabled);
  [[nodiscard]] bool isOpen() const noexcept { return menu_ && menu_->isOpen(); }
  [[nodiscard]] AnchoredMenu* panel() const noexcept { return menu_; }
  [[nodiscard]] QWidget* trigger() const noexcept { return trigger_; }
  [[nodiscard]] QSize sizeHint() const override { return trigger_->sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent*) override { trigger_->setGeometry(rect()); }

 private:
  Config config_;
  QWidget* trigger_;
  QPointer<AnchoredMenu> menu_;
  std::unique_ptr<MenuTriggerFocus> triggerFocus_;
};

}  // namespace velmor::ui
