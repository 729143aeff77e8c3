#pragma once
// The background tasks button of the editor's tool area: an icon button with a small badge dot
// while tasks run or a model download runs, whose press toggles a popover (384 wide, at most 480
// high) holding the task list.
//
// The button listens to the registry through a selection of whether its running count is above
// 0, and to the downloads through whether one runs, so it repaints only when one of the two
// answers changes, not on every change of every session. The task list is the media browser's
// (given as `content`); without it the popover holds an empty slot.

#include <functional>
#include <memory>

#include <QtWidgets/QWidget>

#include <velmor/workspace/background_tasks.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_ui/popover.hpp>

namespace velmor::integrations::runtime {
class ProcessingResourceRepository;
}

namespace velmor::shared {
template <class T>
class ListenableSelector;
}

namespace velmor::app {

class BackgroundTasksButton final : public QWidget {
 public:
  static constexpr double kPopoverWidth = 384;
  static constexpr double kPopoverMaxHeight = 480;
  static constexpr double kPopoverPadding = 6;
  static constexpr double kIconSize = 16;
  static constexpr int kButtonSize = 28;

  // Whether a model download runs, and the notifier that tells when that may have changed.
  struct Downloads {
    providers::ChangeNotifier* notifier = nullptr;
    std::function<bool()> running;
  };
  struct Config {
    std::shared_ptr<workspace::BackgroundTaskRegistry> registry;
    // The processing resources' downloads, when the repository is available.
    Downloads downloads{};
    // The popover hangs from the button's bottom end, else its bottom start.
    bool alignEnd = true;
    std::function<QWidget*()> content{};
  };

  // Build inside the theme the button is shown in.
  explicit BackgroundTasksButton(Config config, QWidget* parent = nullptr);
  ~BackgroundTasksButton() override;

  // The combined subtitle-model download, or any install downloading.
  [[nodiscard]] static Downloads downloadsOf(integrations::runtime::ProcessingResourceRepository& repository);

  [[nodiscard]] bool badgeVisible() const noexcept;
  [[nodiscard]] ui::AppPopover* popover() const noexcept { return popover_; }
  [[nodiscard]] QSize sizeHint() const override { return {kButtonSize, kButtonSize}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Badge;
  void showBadge();

  Config config_;
  ui::AppPopover* popover_ = nullptr;
  Badge* badge_ = nullptr;
  shared::ListenableSelector<bool>* running_ = nullptr;
  shared::ListenableSelector<bool>* downloading_ = nullptr;
};

}  // namespace velmor::app
