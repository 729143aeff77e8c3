/*
 * Replaces the installed plan only once the canvas has accepted its successor. Both entry points
 * first build a complete candidate, one from a proposed plan and the other from a patch, and then
 * hand it to commit. An error from building or from the canvas comes back as a PlanInstallFailure.
 */
#include <velmor_playback_contract/session_plan.hpp>

namespace velmor::playback_contract {
namespace {

PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> commit(InstalledPlan& installed, PlaybackPlan&& plan,
                                                                     PlanCanvas& canvas,
                                                                     const PlanChange* change = nullptr) {
  auto accepted =
      change != nullptr ? canvas.canvas_install_patched_plan(plan, *change) : canvas.canvas_install_plan(plan);
  // The canvas is asked before the assignment below, so a refusal leaves the old plan in place.
  if (!accepted) return std::unexpected(PlanInstallFailure{std::move(accepted.error())});
  installed = std::move(plan);
  // The reference points into installed, so it must not be used after that plan is replaced or
  // destroyed.
  return std::cref(*installed);
}

}  // namespace

PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> session_install_plan(InstalledPlan& installed,
                                                                                   PlaybackPlan proposed,
                                                                                   PlanCanvas& canvas) {
  // Working on a copy keeps installed untouched if either install_playback_plan or the canvas
  // fails.
  InstalledPlan candidate = installed;
  if (auto stored = install_playback_plan(candidate, std::move(proposed)); !stored) {
    return std::unexpected(PlanInstallFailure{std::move(stored.error())});
  }
  return commit(installed, std::move(*candidate), canvas);
}

PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> session_apply_patch(InstalledPlan& installed,
                                                                                  PlaybackPatch&& patch,
                                                                                  PlanCanvas& canvas) {
  auto patched = patched_playback_plan(installed, std::move(patch));
  if (!patched) return std::unexpected(PlanInstallFailure{std::move(patched.error())});
  // Only the plan member is moved from; change stays valid because patched outlives the call.
  return commit(installed, std::move(patched->plan), canvas, &patched->change);
}

}  // namespace velmor::playback_contract
