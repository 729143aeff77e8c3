#pragma once
// One synthetic drag of the timeline viewport's playhead handle: pressed half-way down the ruler at
// the start frame's x, moved 40 logical pixels to be recognised, then moved so that the pointer
// sits a whole number of physical pixels from the recognition point. After every move the
// controller must be scrubbing with its playhead on the frame that pixel maps to (`target`).
// Pointer events are mouse events of device 42 with the drag's pointer id.

#include <cstdint>

#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/diagnostics/benches/bench_input.hpp>
#include <velmor/diagnostics/benches/bench_stopwatch.hpp>
#include <velmor_async/task.hpp>
#include <velmor_timeline/layout/layout_camera.hpp>

namespace velmor::timeline_ui {
class TimelineViewController;
}

namespace velmor::diagnostics::benches {

// The pixel arithmetic of a drag: P pixels per tick, T ticks a frame, r physical pixels a logical
// one. Rounding is half away from zero.
struct BenchDragGeometry {
  double pixelsPerTick = 0;
  std::int64_t frameTicks = 0;
  double devicePixelRatio = 1;
  std::int64_t startFrame = 0;

  [[nodiscard]] double pixelsPerFrame() const noexcept { return pixelsPerTick * static_cast<double>(frameTicks); }
  // Whole physical pixels from the start frame to `frame`.
  [[nodiscard]] std::int64_t delta(std::int64_t frame) const;
  // The frame that the playhead shows with the pointer at `delta(frame)`.
  [[nodiscard]] std::int64_t target(std::int64_t frame) const;
};

class BenchPlayheadDrag {
 public:
  static constexpr std::int64_t kDevice = 42;

  BenchPlayheadDrag(timeline_ui::TimelineViewController& controller, QWidget& ruler,
                    timeline::layout::TimelineViewportRect viewport, double devicePixelRatio,
                    const BenchStopwatch& clock, std::int64_t pointer, std::int64_t startFrame, std::int64_t fps,
                    timeline::layout::TimelineCamera camera, BenchPointerInput& input = windowSystemPointerInput());

  [[nodiscard]] async::Task<void> begin();
  void moveTo(std::int64_t frame);
  void end();
  void cancel();

  [[nodiscard]] std::int64_t target(std::int64_t frame) const { return geometry_.target(frame); }
  [[nodiscard]] std::int64_t tick(std::int64_t frames) const;
  [[nodiscard]] bool active() const noexcept { return active_; }
  [[nodiscard]] QPointF position() const noexcept { return position_; }

 private:
  void send(BenchPointerPhase phase, QPointF delta = {});
  void move(QPointF point);
  void remove();

  timeline_ui::TimelineViewController& controller_;
  QPointer<QWidget> ruler_;
  timeline::layout::TimelineViewportRect viewport_;
  timeline::layout::TimelineCamera camera_;
  double devicePixelRatio_;
  const BenchStopwatch& clock_;
  std::int64_t pointer_;
  std::int64_t startFrame_;
  std::int64_t fps_;
  BenchPointerInput& input_;
  BenchDragGeometry geometry_;
  QPointF position_;
  QPointF anchor_;
  bool active_ = false;
};

}  // namespace velmor::diagnostics::benches
