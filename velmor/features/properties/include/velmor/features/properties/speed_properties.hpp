#pragma once
// SpeedProperties: the speed section of one clip: a uniform speed from 0.1× to 100× on a
// logarithmic slider (0.1× at 0, 1× at a third, 100× at 1) with a live preview on the timeline, a
// reset to 1× that also makes a segmented clip uniform, the custom speed switch that shows the
// clip's speed curve on the timeline, and the split of the speed segment under the playhead.
//
// A slider drag prepares one speed change at each step and shows its layout on the timeline; the
// release commits it as one "setSpeed" edit. A change published elsewhere during the drag makes
// the release change nothing. Every failure shows once as a failure notification of the nearest
// notification host; a drag whose preview failed commits nothing at its release and reports that
// failure to the edit diagnostics without preparing the same speed again.
//
// The section updates only when what it selects changes (the clip's record, custom speed, whether
// a split is allowed, whether the session is open and the view idle, whether a drag still holds;
// `updates` counts them). Nothing is enabled while the view is busy with a drag, trim or incoming
// clip. The desktop arrangement only. UI thread only.

#include <memory>

#include <QtWidgets/QWidget>

#include <velmor_timeline/model/identifier.hpp>

namespace velmor::workspace {
class EditorTimelineSession;
}  // namespace velmor::workspace

namespace velmor::features::properties {

class SpeedProperties final : public QWidget {
 public:
  struct Config {
    workspace::EditorTimelineSession* session = nullptr;  // required
    timeline::SequenceId sequence;
    timeline::ElementId clip;
  };

  // The slider's position of a speed, and the speed of a position (two decimals).
  [[nodiscard]] static double positionOf(double speed) noexcept;
  [[nodiscard]] static double speedAt(double position) noexcept;
  // "1.00×".
  [[nodiscard]] static QString speedText(double speed);

  explicit SpeedProperties(Config config, QWidget* parent = nullptr);
  ~SpeedProperties() override;
  // Another clip, sequence or session discards the preview and the drag.
  void setConfig(Config config);
  void refreshNow();

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] int updates() const noexcept;
  [[nodiscard]] bool previewing() const noexcept;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  bool event(QEvent* event) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  Config config_;
};

}  // namespace velmor::features::properties
