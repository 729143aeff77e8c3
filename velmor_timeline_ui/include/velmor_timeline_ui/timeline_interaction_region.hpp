#pragma once
// TimelineInteractionRegion: turns pointer, wheel, trackpad and key input over the timeline into
// calls on its controller. It holds no timeline data; every effect goes through the controller,
// whose notifications repaint the views. Its child takes no input of its own, so events reach the
// region by propagation. Over the clip area it selects, drags, trims, drags keyframes,
// marquee-selects, pans, zooms, seeks and edge-scrolls; in the ruler (scrubOnly) it only scrubs and
// pans across.
//
// Nothing is thrown out of its handlers: a failure of the controller ends the gesture and goes to
// the uncaught-error hook.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline_ui/timeline_gesture_tracker.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/frame_clock.hpp>

class QNativeGestureEvent;
class QTouchEvent;

namespace velmor::timeline_ui {

// The one edge-scroll law: d·|d|·speed pixels per second for the depth d into a zone of
// min(extent / 2, zone) at either end; negative toward the start.
[[nodiscard]] double timelineEdgeVelocity(double position, double extent, double zone = 48, double speed = 600);

struct TimelineInteractionOptions {
  bool scrubOnly = false;
  bool keyframesEnabled = true;
  double edgeScrollZone = 48;
  double edgeScrollSpeed = 600;
};

class TimelineInteractionRegion : public QWidget {
 public:
  enum class Mode : std::uint8_t { idle, clip, marquee, navigate, scrub, ignored };

  // The child is laid out to fill the region; the region owns it.
  TimelineInteractionRegion(TimelineViewController& controller, QWidget* child, TimelineInteractionOptions options,
                            QWidget* parent = nullptr);
  ~TimelineInteractionRegion() override;

  [[nodiscard]] Mode mode() const noexcept { return mode_; }
  [[nodiscard]] const std::optional<TimelineRect>& marquee() const noexcept { return marquee_; }
  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  // Anything but the active state cancels the running gesture. Connected to the application's
  // state; tests call it themselves.
  void applicationStateChanged(Qt::ApplicationState state);
  // Whether the edge-scroll ticker runs.
  [[nodiscard]] bool edgeScrolling() const noexcept { return ticker_.has_value(); }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  class MarqueeBox;
  struct Snapshot {
    std::vector<TimelineIdentity> selection;
    TimelineCamera camera;
    TimelineViewportGeometry geometry;
    layout::LayoutVersion version;
  };

  // Raw pointers.
  void pointerDown(std::int64_t pointer, TimelinePoint position, TimelinePointerKind kind, int buttons);
  void pointerMove(std::int64_t pointer, TimelinePoint position);
  void pointerUp(std::int64_t pointer, TimelinePoint position);
  void pointerCancel(std::int64_t pointer);
  void touchEvent(QTouchEvent* event);
  void nativeGesture(QNativeGestureEvent* event);
  void hover(TimelinePoint position);
  // Gestures.
  void scaleStart(TimelinePoint focal, int pointers);
  void scaleUpdate(TimelinePoint focal, double scale);
  void scaleEnd();
  void tapUp(TimelinePoint position);
  // Steps.
  void navigate(TimelinePoint from, TimelinePoint to, double scale = 1, bool anchorToPlayhead = false);
  void seek(TimelinePoint position);
  void updateMarquee(TimelinePoint position);
  void endMarquee(bool restore, bool repaint = true);
  void controllerChanged();
  void queueTrim(TimelinePoint position);
  void cancelTrimFrame();
  void reset();
  void cancel();
  void syncEdgeScroll();
  void stopEdgeScroll();
  void edgeTick(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::pair<double, double> edgeVelocity() const;
  [[nodiscard]] bool trimRunning() const;
  void updateCursor();
  // Runs a step; a failure cancels the gesture and reaches the uncaught-error hook.
  void guarded(const std::function<void()>& step);

  TimelineViewController& controller_;
  QWidget* child_;
  MarqueeBox* marqueeBox_;
  TimelineInteractionOptions options_;
  GestureTracker tracker_;
  Mode mode_ = Mode::idle;
  std::set<std::int64_t> activePointers_;
  std::optional<TimelinePoint> downPosition_;
  std::optional<TimelinePoint> lastPosition_;
  std::optional<TimelinePoint> lastFocalPoint_;
  double lastScale_ = 1;
  bool middle_ = false;
  bool hand_ = false;
  bool multiPointer_ = false;
  bool zooming_ = false;
  bool spaceHeld_ = false;
  bool resizeCursor_ = false;
  std::optional<TimelineViewportRect> viewport_;
  std::optional<Snapshot> snapshot_;
  std::optional<TimelineRect> marquee_;
  std::optional<TimelinePoint> pendingTrim_;
  bool trimFramePending_ = false;
  std::uint64_t trimFrameGeneration_ = 0;
  std::optional<ui::FrameClock::TickerId> ticker_;
  std::optional<std::chrono::steady_clock::time_point> tickerStart_;
  double previousElapsed_ = 0;
  providers::ChangeNotifier::ListenerId listener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::timeline_ui
