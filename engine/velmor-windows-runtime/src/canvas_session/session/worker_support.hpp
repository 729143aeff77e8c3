#pragma once
// What the command bodies of the canvas thread share: the session's decode wait and scene
// evaluation with the canvas's deferred completion switched for one call.

#include <functional>

#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::detail {

// The session's decode wait: 2 ms steps, woken early by each reply; the services' wait limit (30 s)
// or a closed session end it with "Canvas worker unavailable", a true `cancelled` with the
// superseded error. The caller drops the decodes then, which gives their requests up.
class SessionDecodeWaiter final : public DecodeWaiter {
 public:
  SessionDecodeWaiter(const CanvasWorkerState& worker, std::function<bool()> cancelled)
      : clock_(*worker.shared->clock),
        wake_(worker.closed),
        cancelled_(std::move(cancelled)),
        limit_(worker.services.decode_wait_limit) {}
  SessionDecodeWaiter(const CanvasWorkerState& worker, const std::atomic<bool>* cancel);

  Sampled<void> await(FrameDecodes& decodes) const override;

 private:
  SessionClock& clock_;
  std::shared_ptr<SessionWake> wake_;
  std::function<bool()> cancelled_;
  std::chrono::nanoseconds limit_;
};

[[nodiscard]] inline Instant now_of(const CanvasWorkerState& worker) { return worker.shared->clock->now(); }

// The playback preparations' give-up test: a control command is queued.
[[nodiscard]] inline std::function<bool()> control_pending(const CanvasWorkerState& worker) {
  return [pending = worker.pending_commands] { return pending->load(std::memory_order_acquire) != 0; };
}

// Evaluation with the canvas's deferred completion set to `deferred` for one call, restored after.
[[nodiscard]] Sampled<FrameHandle> evaluate_with_completion(const CanvasWorkerState& worker, Canvas& canvas, Time time,
                                                            std::vector<PreparedLayerSource>& sources,
                                                            std::span<const InteractiveTransform> overrides,
                                                            bool deferred);

// Seeks, installation and other single frames: complete when it returns.
[[nodiscard]] inline Sampled<FrameHandle> compose_frame_immediate(const CanvasWorkerState& worker, Canvas& canvas,
                                                                  Time time,
                                                                  std::vector<PreparedLayerSource>& sources) {
  return evaluate_with_completion(worker, canvas, time, sources, {}, false);
}

// Playback frames: completion deferred when the canvas has a fence.
[[nodiscard]] inline Sampled<FrameHandle> compose_frame_throttled(const CanvasWorkerState& worker, Canvas& canvas,
                                                                  Time time,
                                                                  std::vector<PreparedLayerSource>& sources) {
  return evaluate_with_completion(worker, canvas, time, sources, {}, canvas.fence != nullptr);
}

}  // namespace velmor::runtime::detail
