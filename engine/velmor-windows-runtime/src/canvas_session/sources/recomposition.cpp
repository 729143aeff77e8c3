// The current frame composed again from the layer sources it was composed from.

#include "../session/worker_support.hpp"
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {

Sampled<void> recompose_current_frame(CanvasWorkerState& worker) {
  if (!worker.plan) return std::unexpected(no_plan_error());
  if (!worker.canvas || !worker.sources) return std::unexpected(canvas_worker_unavailable_error());
  const auto& plan = *worker.plan;
  if (!worker.has_layer_records) {
    // Only the shown frame's own time can rebuild its sources; nothing gives this wait up.
    detail::SessionDecodeWaiter waiter(worker, nullptr);
    auto prepared = worker.services.source->prepare_layer_sources(*worker.sources, plan, worker.displayed_time, nullptr,
                                                                  *worker.canvas, DecodeMode::seek, waiter);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    worker.displayed_sources = std::move(*prepared);
    worker.has_layer_records = true;
  }
  auto frame = detail::compose_frame_immediate(worker, *worker.canvas, worker.position, worker.displayed_sources);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return submit_presenter_frame(*worker.shared, std::move(*frame));
}

}  // namespace velmor::runtime
