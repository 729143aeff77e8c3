#pragma once
// Value controls and small feedback controls: the slider, the switch, the drag-to-scrub label, the
// delayed loading indicator, download progress with its byte formatter, and the scroll edge fade.
// Timers run on the executor of the view context (ThemeScope); the fade's deferred update runs
// after the frame (FrameClock).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_async/executor.hpp>
#include <velmor_ui/theme.hpp>

class QAbstractScrollArea;
class QCheckBox;
class QScrollBar;

namespace velmor::ui {

// A continuous slider over 0..1. Without `onChanged` it is disabled.
class AppSlider final : public QWidget {
 public:
  struct Config {
    double value = 0;
    std::function<void(double)> onChanged;
    std::function<void(double)> onChangeStart;
    std::function<void(double)> onChangeEnd;
    std::function<std::string(double)> semanticFormatter;
  };
  explicit AppSlider(Config config, QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override;
  // The value under a horizontal position.
  [[nodiscard]] double valueAt(double x) const noexcept;
  [[nodiscard]] QRectF trackRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Config config_;
  double shown_;  // the value drawn while a drag runs, before the owner answers
  bool pressed_ = false;
};

class AppSwitch final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kAnimation{100};
  struct Config {
    bool value = false;
    std::function<void(bool)> onChanged;  // absent: disabled
    std::string semanticLabel;
  };
  explicit AppSwitch(Config config, QWidget* parent = nullptr);
  ~AppSwitch() override;
  // A new configuration; a changed value moves the thumb over 100 ms.
  void setConfig(Config config);
  [[nodiscard]] bool focused() const noexcept { return focused_; }
  [[nodiscard]] QCheckBox* control() const noexcept { return control_; }
  [[nodiscard]] QRect trackRect() const;
  [[nodiscard]] double thumbPosition() const noexcept { return position_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void step();
  void stopAnimation() noexcept;
  Config config_;
  QCheckBox* control_;
  bool focused_ = false;
  double position_;  // 0 off .. 1 on
  double from_ = 0;
  async::Executor* executor_ = nullptr;
  async::Executor::TimePoint start_{};
  async::TimerId timer_ = 0;
};

// The label of a number input that changes the value when dragged sideways.
class AppScrubLabel final : public QWidget {
 public:
  struct Config {
    std::string label;
    Insets padding;
    Qt::Alignment alignment = Qt::AlignLeading | Qt::AlignVCenter;
    std::optional<TextStyle> style;
    std::optional<char32_t> icon;
    // Clockwise quarter turns of the drawn label; an odd count swaps its width and height.
    int quarterTurns = 0;
    bool enabled = true;
    std::function<bool()> onScrubStart;
    std::function<void(double)> onScrubUpdate;
    std::function<void()> onScrubEnd;
    std::function<void()> onScrubCancel;
  };
  explicit AppScrubLabel(Config config, QWidget* parent = nullptr);
  ~AppScrubLabel() override;
  // A new configuration; turning it off during a scrub cancels right after the current task.
  void setConfig(Config config);
  [[nodiscard]] bool scrubbing() const noexcept { return scrubbing_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void update(QPointF global);
  void cancel();
  void deferCancel();
  Config config_;
  bool scrubbing_ = false;
  bool tracking_ = false;  // a press that may still become a drag
  bool refused_ = false;   // the drag was not accepted; ignore its events
  std::optional<QPointF> origin_;
};

// Shows its child only once it has been shown for 200 ms.
class DelayedLoadingIndicator final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kDelay{200};
  explicit DelayedLoadingIndicator(QWidget* child, QWidget* parent = nullptr);
  ~DelayedLoadingIndicator() override;
  // A new child does not restart the delay.
  void setChild(QWidget* child);
  [[nodiscard]] bool childVisible() const noexcept { return visible_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* child_;
  bool visible_ = false;
  bool started_ = false;
  async::Executor* executor_ = nullptr;
  async::TimerId timer_ = 0;
};

// Byte counts in powers of 1000: "999 B", "1.3 KB", "123 KB", "5.4 GB"; an exact half rounds up.
[[nodiscard]] std::string formatResourceBytes(std::int64_t bytes);

class ResourceDownloadProgress final : public QWidget {
 public:
  struct Config {
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    std::string status;
    bool paused = false;
    std::int64_t bytesPerSecond = 0;
  };
  explicit ResourceDownloadProgress(Config config, QWidget* parent = nullptr);
  [[nodiscard]] static std::string text(const Config& config);
  [[nodiscard]] static double fraction(const Config& config) noexcept;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Config config_;
};

// The scroll position of one scroll view (the first attached, when there are several).
class ScrollController {
 public:
  ScrollController();
  ScrollController(const ScrollController&) = delete;
  ScrollController& operator=(const ScrollController&) = delete;
  ~ScrollController();

  void attach(QAbstractScrollArea* view);
  void detach(QAbstractScrollArea* view);
  [[nodiscard]] QAbstractScrollArea* view() const noexcept;
  [[nodiscard]] QScrollBar* bar(Qt::Orientation axis) const;
  // Called on every change of the scroll offset.
  int addListener(std::function<void()> listener);
  void removeListener(int id) noexcept;
  // Expires with the controller, so a fade that outlives it lets it be.
  [[nodiscard]] std::weak_ptr<const bool> lifetime() const noexcept { return alive_; }

 private:
  struct Attached;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  void notify();
  std::vector<std::unique_ptr<Attached>> views_;
  std::map<int, std::function<void()>> listeners_;
  int next_ = 1;
};

class ScrollEdgeFade final : public QWidget {
 public:
  static constexpr double kFadeLength = 24;
  struct Config {
    ScrollController* controller = nullptr;
    QWidget* child = nullptr;  // taken over
    Qt::Orientation axis = Qt::Vertical;
    double bottomInset = 0;
  };
  struct Stop {
    double at;
    Argb color;
    bool operator==(const Stop&) const = default;
  };
  explicit ScrollEdgeFade(Config config, QWidget* parent = nullptr);
  ~ScrollEdgeFade() override;
  void setConfig(Config config);

  [[nodiscard]] double startFade() const noexcept { return startFade_; }
  [[nodiscard]] double endFade() const noexcept { return endFade_; }
  [[nodiscard]] bool updateScheduled() const noexcept { return scheduled_; }
  // The mask's gradient for a box `length` long along the axis.
  [[nodiscard]] std::vector<Stop> gradientStops(double length) const;
  [[nodiscard]] std::vector<Stop> gradientStops() const;
  // Times the child was drawn through the mask.
  [[nodiscard]] int maskedPaints() const noexcept { return maskedPaints_; }
  [[nodiscard]] int fadeRedraws() const noexcept { return redraws_; }

 protected:
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class FadeEffect;
  void updateFade();
  void scheduleFadeUpdate();
  void listen();
  void unlisten();
  Config config_;
  double startFade_ = 0;
  double endFade_ = 0;
  bool scheduled_ = false;
  bool shownOnce_ = false;
  int listener_ = 0;
  std::weak_ptr<const bool> controllerAlive_;
  QPointer<QAbstractScrollArea> watched_;
  std::vector<QMetaObject::Connection> connections_;
  int maskedPaints_ = 0;
  int redraws_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Owns a scroll controller for its whole life and fades the vertical scroll view it drives.
class ScrollEdgeFadeBuilder final : public QWidget {
 public:
  explicit ScrollEdgeFadeBuilder(std::function<QWidget*(ScrollController&)> builder, QWidget* parent = nullptr);
  ~ScrollEdgeFadeBuilder() override;
  [[nodiscard]] ScrollEdgeFade* fade() const noexcept { return fade_; }
  [[nodiscard]] ScrollController& controller() noexcept { return *controller_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::unique_ptr<ScrollController> controller_;
  ScrollEdgeFade* fade_;
};

}  // namespace velmor::ui
