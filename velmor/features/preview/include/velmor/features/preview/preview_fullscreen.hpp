#pragma once
// Full-screen playback inside the main window: the operating system's window state is left alone
// and nothing is sent to the native side beyond the preview's own new bounds.
//
// `PreviewFullscreenHost` owns the state and moves the preview content between its place in the
// panel and a layer that covers the whole main window (a child of it, raised above the rest).
// The content moves with `setParent` inside `PreviewFullscreenScope`, so its widgets, controllers
// and listeners are kept; the native preview inside it reports its new bounds once shown there.
// The layer takes the keyboard focus and binds Escape to leave full screen. Views below the host
// learn whether full screen is on, and how to toggle it, from `PreviewFullscreenScope::of`.
//
// `PreviewFullscreenLayout` places the canvas region and the tool bar: the bar in a band at the
// bottom outside full screen, floating over the picture in full screen; either way the bar is an
// occlusion that the native preview window leaves uncovered. `FullscreenPlaybackBar` is the tool
// bar of full screen: go to start, frame steps, play and pause, exit, and a progress slider in
// ticks held as a real. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_providers/change_notifier.hpp>

class QShortcut;

namespace velmor::features::preview {

class PreviewFullscreenHost;

class PreviewFullscreenScope final : public QWidget {
 public:
  // Shows `content` filling the scope.
  explicit PreviewFullscreenScope(QWidget* content, QWidget* parent = nullptr);
  // Deletes the views within first: they stop listening to `changes` as they go.
  ~PreviewFullscreenScope() override;

  [[nodiscard]] bool fullscreen() const noexcept { return fullscreen_; }
  // Switches full screen on or off; empty while a toggle runs.
  [[nodiscard]] const std::function<void()>& toggle() const noexcept { return toggle_; }
  [[nodiscard]] QWidget* content() const noexcept { return content_; }
  // Told when full screen or the toggle's presence changes.
  [[nodiscard]] providers::ChangeNotifier& changes() noexcept { return changes_; }

  // The nearest scope on `widget` or above it, or null.
  [[nodiscard]] static PreviewFullscreenScope* of(const QWidget* widget) noexcept;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class PreviewFullscreenHost;
  void set(bool fullscreen, std::function<void()> toggle);

  QWidget* content_;
  bool fullscreen_ = false;
  std::function<void()> toggle_;
  providers::ChangeNotifier changes_;
};

class PreviewFullscreenHost final : public QWidget {
 public:
  // Takes `content` over; it lives in the host's scope from then on.
  explicit PreviewFullscreenHost(QWidget* content, QWidget* parent = nullptr);
  // The layer goes with the host; nothing else is restored.
  ~PreviewFullscreenHost() override;

  // Off to on or back; ignored while a toggle runs. A failure to show or hide the layer leaves
  // full screen off and is written to the debug log.
  void toggle();
  [[nodiscard]] bool fullscreen() const noexcept { return fullscreen_; }
  [[nodiscard]] bool toggling() const noexcept { return toggling_; }
  [[nodiscard]] PreviewFullscreenScope* scope() const noexcept { return scope_; }
  // The window-filling layer; null while full screen is off.
  [[nodiscard]] QWidget* layer() const noexcept;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Layer;
  void showLayer();
  void hideLayer() noexcept;
  void placeLayer();
  void publish();

  PreviewFullscreenScope* scope_;
  QPointer<Layer> layer_;
  QPointer<QWidget> watchedWindow_;
  bool fullscreen_ = false;
  bool toggling_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class PreviewFullscreenLayout final : public QWidget {
 public:
  static constexpr double kToolbarHeight = 32;
  static constexpr double kFloatingMaxWidth = 560;
  static constexpr double kFloatingSideMargin = 24;
  static constexpr double kFloatingBottomMargin = 64;

  // Takes both over.
  PreviewFullscreenLayout(QWidget* canvasRegion, QWidget* toolbar, QWidget* parent = nullptr);
  ~PreviewFullscreenLayout() override;

  [[nodiscard]] QWidget* canvasRegion() const noexcept { return canvasRegion_; }
  [[nodiscard]] QWidget* toolbar() const noexcept { return toolbar_; }
  // The occlusion around the tool bar (and its floating frame in full screen).
  [[nodiscard]] QWidget* toolbarOcclusion() const noexcept { return occlusion_; }
  [[nodiscard]] bool fullscreen() const noexcept { return fullscreen_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class Frame;
  void follow();
  void relayout();

  QWidget* canvasRegion_;
  QWidget* toolbar_;
  Frame* frame_;
  QWidget* occlusion_;
  QPointer<PreviewFullscreenScope> scope_;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  bool fullscreen_ = false;
};

class FullscreenPlaybackBar final : public QWidget {
 public:
  static constexpr int kHeight = 76;

  struct Config {
    std::int64_t position = 0;
    std::int64_t duration = 0;
    std::int64_t frameLength = 1;
    bool playing = false;
    std::function<void()> onTogglePlayback;
    std::function<void(std::int64_t)> onSeek;
    std::function<void()> onExit;
    std::function<void()> onScrubStart;
    std::function<void(std::int64_t)> onScrubUpdate;
    std::function<void(std::int64_t)> onScrubEnd;
  };

  explicit FullscreenPlaybackBar(Config config, QWidget* parent = nullptr);
  // Removed while a drag runs: one scrub end is scheduled right after the current work.
  ~FullscreenPlaybackBar() override;

  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  // A seek callback is given and the duration is above 0.
  [[nodiscard]] bool enabled() const noexcept { return config_.onSeek && config_.duration > 0; }
  // The drag value rounded to a tick while dragging, else the position; within 0 … the duration.
  [[nodiscard]] std::int64_t shownPosition() const noexcept;
  [[nodiscard]] const std::optional<double>& dragValue() const noexcept { return dragValue_; }
  [[nodiscard]] QSize sizeHint() const override;

  // The slider's drag, as the slider reports it (public for the slider).
  void dragStarted(double value);
  void dragMoved(double value);
  void dragEnded(double value);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Progress;
  class TimeLabel;
  void rebuildButtons();
  void refresh();
  void relayout();
  void step(int direction);

  Config config_;
  std::optional<double> dragValue_;
  QWidget* startButton_ = nullptr;
  QWidget* previousButton_ = nullptr;
  QWidget* playButton_ = nullptr;
  QWidget* nextButton_ = nullptr;
  QWidget* exitButton_ = nullptr;
  TimeLabel* positionLabel_;
  TimeLabel* remainingLabel_;
  Progress* progress_;
  struct Shown;
  std::unique_ptr<Shown> shown_;
  bool stale_ = false;
  // The catalogue and theme the buttons were made with.
  const void* madeTexts_ = nullptr;
  const void* madeTheme_ = nullptr;
};

}  // namespace velmor::features::preview
