// Live layer transforms on the paused frame: its layer sources are prepared once per revision and
// time, and every update only recomposes them with the transforms laid over the plan's values.

#include <algorithm>
#include <set>

#include "worker_support.hpp"
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_runtime/layer_evaluation.hpp>

namespace velmor::runtime {

using playback_contract::runtime_error;

namespace {

// Lets layers be transformed live on a paused frame. Preparing decodes the layer sources for one
// revision and time and keeps them in the worker; beginning attaches a token to them, each update
// recomposes them with the given transforms and submits the frame to the presenter, and ending
// removes the token. A transform counts as active only while the token is set, so prepared sources
// can exist without one. Updates must carry the same token, and the plan must still have the
// revision the sources were prepared for.
bool active(const CanvasWorkerState& worker) { return worker.interactive && worker.interactive->token; }

}  // namespace

Sampled<void> prepare_interactive_frame(CanvasWorkerState& worker, std::uint64_t revision, Time time) {
  if (auto usable = ensure_preview_usable(worker); !usable) return usable;
  if (!worker.plan) return std::unexpected(no_plan_error());
  const auto& plan = *worker.plan;
  // The denominators are tested before the times are compared. The end is exclusive: in a
  // ten-second plan a time of exactly ten seconds is refused.
  const bool valid = worker.rate == 0.0F && !active(worker) && worker.suspension_reasons.empty() &&
                     revision == plan.revision && time.numerator >= 0 && time.denominator != 0 &&
                     !plan.visual_layers.empty() && plan.duration.denominator != 0 &&
                     compare_times(time, plan.duration) < 0;
  if (!valid)
    return std::unexpected(runtime_error("Interactive editing requires a valid time in the current paused revision"));
  // The same revision and time reuse the sources already held, so beginning right after preparing
  // does not decode again.
  if (const auto& state = worker.interactive;
      state && state->revision == revision && same_skim_time(state->time, time)) {
    return {};
  }
  if (!worker.canvas || !worker.sources) return std::unexpected(canvas_worker_unavailable_error());
  detail::SessionDecodeWaiter waiter(worker, nullptr);
  auto sources = worker.services.source->prepare_layer_sources(*worker.sources, plan, time, nullptr, *worker.canvas,
                                                               DecodeMode::seek, waiter);
  if (!sources) return std::unexpected(std::move(sources.error()));
  // The waiter holds the worker while decoding is awaited, so the canvas is tested again before it
  // is used.
  if (!worker.canvas) return std::unexpected(canvas_worker_unavailable_error());
  // Composed once unpublished, so the layers' effect caches are filled before the first update.
  if (auto frame = detail::compose_frame_immediate(worker, *worker.canvas, time, *sources); !frame) {
    return std::unexpected(std::move(frame.error()));
  }
  // Stored only after both decoding and composing have succeeded; a failure leaves the earlier
  // state in place.
  worker.interactive = InteractiveState{std::nullopt, std::move(*sources), revision, time};
  return {};
}

// Without a time the worker's current position is used. A second begin during an active transform
// is already refused by the preparation step.
Sampled<void> begin_interactive_transform(CanvasWorkerState& worker, std::string_view token, std::uint64_t revision,
                                          std::optional<Time> time) {
  if (token.empty()) return std::unexpected(runtime_error("Missing transform token"));
  if (auto prepared = prepare_interactive_frame(worker, revision, time.value_or(worker.position)); !prepared) {
    return prepared;
  }
  if (!worker.interactive || worker.interactive->token) {
    return std::unexpected(runtime_error("Interactive frame is not ready"));
  }
  // The view belongs to the caller, so the token is copied.
  worker.interactive->token = std::string(token);
  return {};
}

// All transforms are checked before anything is composed, so one bad entry rejects the whole
// update and the shown frame stays.
Sampled<void> update_interactive_transform(CanvasWorkerState& worker, std::string_view token,
                                           std::span<const InteractiveTransform> transforms) {
  if (!worker.plan) return std::unexpected(no_plan_error());
  const auto stale = [] { return std::unexpected(runtime_error("Stale interactive frame")); };
  if (worker.rate != 0.0F || worker.recovery_required) return stale();
  if (!active(worker) || *worker.interactive->token != token || worker.interactive->revision != worker.plan->revision) {
    return stale();
  }
  auto& state = *worker.interactive;
  std::set<std::string_view> seen;
  for (const auto& transform : transforms) {
    if (auto valid = validate_interactive_transform(transform); !valid) return valid;
    const bool known = std::ranges::any_of(state.sources, [&](const auto& s) { return s.key == transform.layer_id; });
    // The insert fails on a repeated id, so two entries for the same layer are refused even when
    // the layer is known.
    if (!seen.insert(transform.layer_id).second || !known) {
      return std::unexpected(runtime_error("Unknown or duplicate interactive layer"));
    }
  }
  if (!worker.canvas) return std::unexpected(canvas_worker_unavailable_error());
  // Composes at the prepared time from the stored sources, not at the worker's position.
  auto frame = detail::evaluate_with_completion(worker, *worker.canvas, state.time, state.sources, transforms, false);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return submit_presenter_frame(*worker.shared, std::move(*frame));
}

Sampled<void> end_interactive_transform(CanvasWorkerState& worker, std::string_view token) {
  // An unknown or already ended token counts as success, so ending twice does no harm.
  if (!active(worker) || *worker.interactive->token != token) return {};
  // Only the token goes. The sources stay, and a new transform at the same revision and time can
  // start without decoding.
  worker.interactive->token.reset();
  // With another plan installed meanwhile, the interactive frame no longer belongs to it and
  // nothing is recomposed.
  if (worker.plan && worker.plan->revision == worker.interactive->revision) return recompose_current_frame(worker);
  return {};
}

}  // namespace velmor::runtime
