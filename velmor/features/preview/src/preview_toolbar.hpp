#pragma once
// The preview panel's tool bar: the time read-out, frame steps, play and pause, and on the right
// retry, the canvas aspect ratio and full screen; in full screen the full-screen playback bar.
//
// Every value is read from the source controller when there is one, else from the timeline
// controller, else from a fallback (0, 0, the 30 fps frame, not playing, cannot play). The
// read-out follows the clock (the source controller, or the timeline controller with its position
// notifier) and repaints only when its text changed; the buttons are made again only when what
// they show changed. Seeks land within the timeline, on the start of the last frame at most; a
// failed seek becomes an error notice when a notice host is above the tool bar. UI thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "preview_surfaces.hpp"
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_preview/source_preview_controller.hpp>
#include <velmor_providers/change_notifier.hpp>

class QScrollArea;

namespace velmor::features::preview {
class FullscreenPlaybackBar;
class PreviewFullscreenScope;
}  // namespace velmor::features::preview

namespace velmor::features::preview::detail {

class TabularLabel;

// The canvas presets of the aspect-ratio control, in their order.
struct CanvasPreset {
  const char* label;
  double width;
  double height;
};
inline constexpr std::array<CanvasPreset, 4> kCanvasPresets{{
    {"16:9", 1920, 1080},
    {"4:3", 1440, 1080},
    {"1:1", 1080, 1080},
    {"9:16", 1080, 1920},
}};
// The preset of that size, or -1.
[[nodiscard]] int canvasPresetIndex(const execution::ProjectCanvas& canvas) noexcept;

class PreviewToolbar final : public QWidget {
 public:
  static constexpr int kHeight = 32;
  static constexpr int kPaddingX = 16;
  static constexpr int kMinimumRowWidth = 240;

  struct Config {
    // At most one of the two.
    std::shared_ptr<velmor::preview::PreviewController> timeline;
    std::shared_ptr<velmor::preview::SourcePreviewController> source;
    // The timeline's session: its active sequence and that sequence's view.
    std::shared_ptr<workspace::EditorTimelineSession> session;
  };

  explicit PreviewToolbar(Config config, QWidget* parent = nullptr);
  ~PreviewToolbar() override;

  // Follows other controllers; everything shown is made again.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  [[nodiscard]] std::int64_t position() const;
  [[nodiscard]] std::int64_t duration() const;
  [[nodiscard]] timeline::RationalTime frameDuration() const;
  [[nodiscard]] bool playing() const;
  [[nodiscard]] bool canPlay() const;
  [[nodiscard]] std::int64_t frameLength() const;

  // `_seek`: to the tick, held within 0 … the last frame's start.
  void seek(std::int64_t tick);
  // The tool bar's frame step: one frame length from the position.
  void stepFrame(int direction);

  [[nodiscard]] TabularLabel* readout() const noexcept { return readout_; }
  [[nodiscard]] FullscreenPlaybackBar* playbackBar() const noexcept { return bar_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Controls;
  struct Group;
  void listen();
  void unlisten();
  void followScope();
  void onClock();
  void refreshControls(bool force = false);
  void refreshGroup(bool force = false);
  void refreshBar();
  void relayout();
  void togglePlayback();
  void scrubStart();
  void scrubUpdate(std::int64_t tick);
  void scrubEnd(std::int64_t tick);
  void showFailure(std::exception_ptr failure);
  void chooseCanvas(int preset);
  [[nodiscard]] timeline_ui::TimelineViewController* activeView() const;

  Config config_;
  QScrollArea* scroller_;
  QWidget* row_;
  TabularLabel* readout_;
  QWidget* previous_ = nullptr;
  QWidget* play_ = nullptr;
  QWidget* next_ = nullptr;
  QWidget* group_;
  std::vector<QWidget*> groupItems_;
  FullscreenPlaybackBar* bar_ = nullptr;
  std::unique_ptr<Controls> controls_;
  std::unique_ptr<Group> shownGroup_;
  ContextStamp controlsStamp_;
  ContextStamp groupStamp_;
  QPointer<PreviewFullscreenScope> scope_;
  providers::ChangeNotifier::ListenerId scopeListener_ = 0;
  std::vector<std::pair<providers::ChangeNotifier*, providers::ChangeNotifier::ListenerId>> listening_;
  bool stale_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::preview::detail
