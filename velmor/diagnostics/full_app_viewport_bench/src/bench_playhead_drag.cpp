/*
 * Drags the timeline playhead with synthetic pointer events and checks after each step that the
 * controller followed. begin() must succeed first, since it presses the pointer and sets the
 * anchor from which moveTo() measures. A drag finishes with end(), which verifies the release, or
 * with cancel(), which only lets go of the pointer. Mismatches are thrown as BenchStateError.
 */
#include <velmor/diagnostics/benches/bench_playhead_drag.hpp>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor/diagnostics/benches/viewport_bench_workload.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::diagnostics::benches {

// Distance from the start frame in whole physical pixels. Three frames at 4 pixels each and a
// device pixel ratio of 1.5 give 18.
std::int64_t BenchDragGeometry::delta(std::int64_t frame) const {
  return std::llround(static_cast<double>(frame - startFrame) * pixelsPerFrame() * devicePixelRatio);
}

// The frame that the rounded pixel distance really stands for, which can differ from the one
// requested. At 0.3 pixels per frame and a ratio of 1, two frames make 0.6, rounded to 1 pixel,
// and 1 / 0.3 rounds to 3 frames.
std::int64_t BenchDragGeometry::target(std::int64_t frame) const {
  return startFrame + std::llround(static_cast<double>(delta(frame)) / (pixelsPerFrame() * devicePixelRatio));
}

BenchPlayheadDrag::BenchPlayheadDrag(timeline_ui::TimelineViewController& controller, QWidget& ruler,
                                     timeline::layout::TimelineViewportRect viewport, double devicePixelRatio,
                                     const BenchStopwatch& clock, std::int64_t pointer, std::int64_t startFrame,
                                     std::int64_t fps, timeline::layout::TimelineCamera camera,
                                     BenchPointerInput& input)
    : controller_(controller),
      ruler_(&ruler),
      viewport_(viewport),
      camera_(camera),
      devicePixelRatio_(devicePixelRatio),
      clock_(clock),
      pointer_(pointer),
      startFrame_(startFrame),
      fps_(fps),
      input_(input),
      geometry_{camera.pixelsPerTick(), benchFrameTicks(1, fps), devicePixelRatio, startFrame} {}

std::int64_t BenchPlayheadDrag::tick(std::int64_t frames) const { return benchFrameTicks(frames, fps_); }

void BenchPlayheadDrag::send(BenchPointerPhase phase, QPointF delta) {
  BenchPointerEvent event{phase, kDevice, pointer_, position_, delta, std::nullopt};
  if (phase != BenchPointerPhase::added && phase != BenchPointerPhase::removed) event.timestampUs = clock_.elapsedUs();
  input_.send(event);
}

async::Task<void> BenchPlayheadDrag::begin() {
  if (ruler_.isNull()) throw BenchStateError("Playhead drag warmup failed");
  const double x = camera_.screenXForTick(tick(startFrame_), viewport_);
  const QPointF global = ruler_->mapToGlobal(QPointF(x, ruler_->height() / 2.0));
  // Snaps the press to a physical pixel, so that the whole-pixel steps added later also land on
  // pixels. At a ratio of 1.5, 100.5 becomes 151 / 1.5.
  position_ = QPointF(std::round(global.x() * devicePixelRatio_) / devicePixelRatio_,
                      std::round(global.y() * devicePixelRatio_) / devicePixelRatio_);
  send(BenchPointerPhase::added);
  send(BenchPointerPhase::down);
  // Set before the checks below can throw, so that cancel() still releases the pointer after a
  // failed warmup.
  active_ = true;
  move(position_ + QPointF(40, 0));
  co_await async::Delay(clock_.executor(), std::chrono::milliseconds(20));
  // The 40-pixel move must have started the scrub yet left the playhead on the start frame. Only
  // then does the current position stand for that frame and serve as the anchor.
  if (!controller_.scrubbing() || controller_.playheadTick() != tick(startFrame_)) {
    throw BenchStateError("Playhead drag warmup failed");
  }
  anchor_ = position_;
}

void BenchPlayheadDrag::moveTo(std::int64_t frame) {
  // Measured from the anchor and not from the previous point, so rounding errors do not add up.
  // The check below relies on the input being delivered before move() returns.
  move(anchor_ + QPointF(static_cast<double>(geometry_.delta(frame)) / devicePixelRatio_, 0));
  if (!controller_.scrubbing() || controller_.playheadTick() != tick(geometry_.target(frame))) {
    throw BenchStateError(fmt::format("Real playhead mismatch at input frame {}", frame));
  }
}

void BenchPlayheadDrag::move(QPointF point) {
  const QPointF delta = point - position_;
  position_ = point;
  send(BenchPointerPhase::move, delta);
}

void BenchPlayheadDrag::end() {
  send(BenchPointerPhase::up);
  remove();
  // The camera must equal the one given at construction, so a drag that scrolled or zoomed the
  // timeline fails. The pointer is already removed by now, which makes a later cancel() do
  // nothing.
  if (controller_.scrubbing() || !(controller_.camera() == camera_)) throw BenchStateError("Release/camera failure");
}

void BenchPlayheadDrag::cancel() {
  if (!active_) return;
  send(BenchPointerPhase::cancel);
  remove();
}

void BenchPlayheadDrag::remove() {
  send(BenchPointerPhase::removed);
  active_ = false;
}

}  // namespace velmor::diagnostics::benches
