#pragma once
// What every background task card is built on: the compact row of the task list, the "Task
// details" dialog, the owner label, and the small texts and buttons the cards share.
//
// The row is painted in one pass (title, subtitle with its percentage, the determinate bar); only
// the trailing control, a download progress row and the indeterminate bar are child widgets. A
// new configuration repaints the row, and only when it differs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QString>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <velmor/workspace/background_tasks.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::ui {
class FrameClock;
}

namespace velmor::features::media::detail {

class IndeterminateProgressBar;

class TaskSummary final : public QWidget {
 public:
  static constexpr int kPadding = 10;
  static constexpr int kVerticalPadding = 8;
  static constexpr int kBarGap = 6;
  static constexpr int kBarHeight = 2;
  static constexpr double kRadius = 10;

  struct Config {
    QString title;
    QString subtitle;
    bool running = false;
    std::optional<double> progress;  // 0 … 1
    std::optional<ui::ResourceDownloadProgress::Config> downloadProgress;
    friend bool operator==(const Config&, const Config&);
  };

  explicit TaskSummary(Config config, QWidget* parent = nullptr);
  ~TaskSummary() override;

  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  // Placed at the row's end, vertically centred; the previous one is deleted.
  void setTrailing(QWidget* trailing);
  [[nodiscard]] QWidget* trailing() const noexcept { return trailing_; }
  std::function<void()> onTap;

  // The subtitle as painted: the subtitle, and " · N%" while running with a progress.
  [[nodiscard]] QString subtitleLine() const;
  [[nodiscard]] bool indeterminate() const noexcept;
  [[nodiscard]] ui::ResourceDownloadProgress* downloadRow() const noexcept { return download_; }
  // How many times a new configuration was painted; for the tests and the benchmark.
  [[nodiscard]] std::int64_t repaints() const noexcept { return repaints_; }
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void place();
  void syncChildren();
  [[nodiscard]] int textRight() const;

  Config config_;
  QWidget* trailing_ = nullptr;
  ui::ResourceDownloadProgress* download_ = nullptr;
  IndeterminateProgressBar* bar_ = nullptr;
  bool hovered_ = false;
  bool pressed_ = false;
  std::int64_t repaints_ = 0;
};

// Hidden now and deleted once control is back in the event loop: it may be running the handler
// that replaced it.
void retire(QWidget* widget);

// ⌊fraction × 100⌋ "%".
[[nodiscard]] QString percentText(double fraction);

// The owner's project name, " · " and its timeline name; the timeline name alone without a
// project name.
[[nodiscard]] QString ownerName(const workspace::BackgroundTaskSession& owner);

// The "Task details" dialog, 560 wide, with the content `builder` makes and "Close". With a
// session it holds a views lease on it while open, released when it closes (also when showing
// it failed). Completes when the dialog closed.
async::Task<void> showTaskDetails(QWidget* context, std::function<QWidget*(QWidget* parent)> builder,
                                  std::shared_ptr<workspace::EditorTimelineSession> session = nullptr);

// A compact text button of the cards; disabled without an action.
[[nodiscard]] ui::AppStyledButton* cardButton(const QString& label, std::function<void()> onPressed,
                                              const std::string& key, QWidget* parent);
// A plain-text label in a text style and colour, wrapping unless told otherwise.
[[nodiscard]] QLabel* cardLabel(const QString& text, const ui::TextStyle& style, ui::Argb color, QWidget* parent,
                                bool wrap = true);
// A row of buttons aligned to the end (they wrap onto further lines when they do not fit).
[[nodiscard]] QWidget* buttonRow(const std::vector<QWidget*>& buttons, QWidget* parent);

// A 3-pixel determinate bar, or an indeterminate one without a value.
class CardProgressBar final : public QWidget {
 public:
  explicit CardProgressBar(std::optional<double> value, QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override { return {100, 3}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<double> value_;
  IndeterminateProgressBar* indeterminate_ = nullptr;
};

// A 28-pixel spinning arc in the progress colour, turned on every frame of the frame clock while
// shown.
class CircularProgressIndicator final : public QWidget {
 public:
  static constexpr int kSize = 28;
  explicit CircularProgressIndicator(QWidget* parent = nullptr);
  ~CircularProgressIndicator() override;
  [[nodiscard]] QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void stop() noexcept;
  ui::FrameClock* clock_ = nullptr;
  std::uint64_t ticker_ = 0;
  double turn_ = 0;  // 0 up to 1
  std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace velmor::features::media::detail
