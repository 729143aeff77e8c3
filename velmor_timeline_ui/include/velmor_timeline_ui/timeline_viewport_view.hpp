#pragma once
// TimelineViewport: frames the timeline surface. It splits its space into a leading gutter, the
// ruler row and the clip area, tells the controller the viewport's size and vertical extent, and
// stacks the ruler, the camera scrollbars around the surface, the playhead overlay and a draggable
// playhead handle with edge scrolling. A timeline view inside it leaves the playhead to the overlay.

#include <chrono>
#include <cstdint>
#include <optional>

#include <QtWidgets/QWidget>

#include <velmor_timeline_ui/timeline_ruler.hpp>
#include <velmor_timeline_ui/timeline_scrollbars.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::timeline_ui {

class TimelineViewport final : public QWidget {
 public:
  // The child (the timeline surface) goes into the clip area; the viewport owns it.
  TimelineViewport(TimelineViewController& controller, QWidget* child, TimelineRulerStyle rulerStyle,
                   TimelineRulerTimecodeLayout timecodeLayout, double leadingInset = 16, QWidget* parent = nullptr);
  ~TimelineViewport() override;

  [[nodiscard]] TimelineRuler& ruler() noexcept { return *ruler_; }
  [[nodiscard]] TimelineScrollbars& scrollbars() noexcept { return *scrollbars_; }
  // The handle when present, in this widget's coordinates.
  [[nodiscard]] std::optional<QRectF> playheadHandle() const;
  [[nodiscard]] double clipWidth() const noexcept { return clipWidth_; }
  [[nodiscard]] double clipHeight() const noexcept { return clipHeight_; }
  [[nodiscard]] double rulerHeight() const noexcept { return rulerHeight_; }
  [[nodiscard]] double leadingInset() const noexcept { return inset_; }
  [[nodiscard]] bool playheadDragging() const noexcept { return dragging_; }

  // The playhead handle's drag, as its pointer drives it.
  void beginPlayheadDrag();
  void updatePlayheadDrag(double dx);
  void endPlayheadDrag();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Overlay;
  class Handle;

  void rebuild();
  void readBounds();
  void syncEdgeScroll();
  void stopEdgeScroll();
  void edgeTick(std::chrono::steady_clock::time_point now);

  TimelineViewController& controller_;
  TimelineRulerStyle rulerStyle_;
  double leadingInset_;
  TimelineRuler* ruler_;
  TimelineScrollbars* scrollbars_;
  Overlay* overlay_;
  Handle* handle_;
  double inset_ = 0;
  double clipWidth_ = 0;
  double clipHeight_ = 0;
  double rulerHeight_ = 0;
  double barExtent_ = 16;
  // Vertical content bounds, recomputed when the version, storyline or geometry change.
  std::optional<layout::LayoutVersion> boundsVersion_;
  std::optional<StorylineHandle> boundsStoryline_;
  std::optional<TimelineViewportGeometry> boundsGeometry_;
  bool hasBodies_ = false;
  double contentTop_ = 0;
  double contentBottom_ = 0;
  bool reconciliationPending_ = false;
  bool rebuilding_ = false;
  bool dragging_ = false;
  double dragX_ = 0;
  std::optional<TimelineViewportRect> dragViewport_;
  std::optional<ui::FrameClock::TickerId> ticker_;
  std::optional<std::chrono::steady_clock::time_point> tickerStart_;
  double previousElapsed_ = 0;
  providers::ChangeNotifier::ListenerId viewportListener_;
  providers::ChangeNotifier::ListenerId editingListener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::timeline_ui
