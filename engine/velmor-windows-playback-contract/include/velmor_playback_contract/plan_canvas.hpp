#pragma once
// What plan installation needs of a session's canvas: one blocking call that makes a validated
// plan the one the canvas previews. The canvas session implements it; the request side calls it
// only with plans that passed validation, and commits a plan to the session only after success.

#include <expected>

#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/plan_change.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::playback_contract {

class PlanCanvas {
 public:
  PlanCanvas() = default;
  PlanCanvas(const PlanCanvas&) = delete;
  PlanCanvas& operator=(const PlanCanvas&) = delete;
  virtual ~PlanCanvas() = default;

  // Installs `plan` (read only) on the canvas and waits for the canvas thread's answer: success,
  // or the canvas's error (also when the thread cannot be reached). What the canvas keeps after a
  // failure is the canvas's own affair; the caller's installed plan stays as it was.
  [[nodiscard]] virtual std::expected<void, RuntimeError> canvas_install_plan(const PlaybackPlan& plan) = 0;
  // The same for a plan a patch made of the canvas's installed plan: a canvas may check only what
  // `change` says the patch changed, with the same verdict.
  [[nodiscard]] virtual std::expected<void, RuntimeError> canvas_install_patched_plan(const PlaybackPlan& plan,
                                                                                      const PlanChange& change) {
    (void)change;
    return canvas_install_plan(plan);
  }
};

}  // namespace velmor::playback_contract
